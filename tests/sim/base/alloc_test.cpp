// What the event paths cost in heap allocations once a run is under way: the
// scheduler, a serial line into a receiver, and a board's UARTs with the GPS
// receiver on one and the console on the other. This program counts every
// operator new of the thread that runs the case, from the end of a warm-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/devices/gps_receiver.h"
#include "support/firmware_bus.h"

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;

void* allocate(std::size_t n) {
    if (counting) ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace sim;
using namespace pic32;

// The board and what runs on it; `second` does one simulated second of the
// case's work.
struct World {
    Board board;
    simtest::FirmwareBus bus{board};
    std::unique_ptr<GpsReceiver> gps;
    std::unique_ptr<SerialSource> line;
    std::size_t bytes = 0;  // characters that went through in the measured seconds
    std::function<void(World&)> second;
};

struct AllocCase {
    const char* name;
    std::function<void(World&)> setup;
    std::function<void(World&)> second;
    double max_per_byte;  // allocations per character carried (0: none at all)
};
void PrintTo(const AllocCase& c, std::ostream* os) { *os << c.name; }

// The firmware's set-up of a UART: pins, 8N1, BRGH = 1, BRG, on, both halves on.
void uart_on(World& w, Addr mode, Addr sta, Addr brg, std::uint32_t brg_value) {
    auto& bus = w.bus;
    if (mode == U1MODE) {
        bus.wr(U1RXR, U1RXR_RPF1);
        bus.wr(RPF0R, RPF0R_U1TX);
    } else {
        bus.wr(U2RXR, U2RXR_RPB9);
        bus.wr(RPE5R, RPE5R_U2TX);
        bus.wr(ANSELB, 0);
    }
    bus.field(mode, UxMODE_BRGH_MASK, UxMODE_BRGH_MASK);
    bus.wr(brg, brg_value);
    bus.field(mode, UxMODE_ON_MASK, UxMODE_ON_MASK);
    bus.field(sta, UxSTA_UTXEN_MASK | UxSTA_URXEN_MASK, UxSTA_UTXEN_MASK | UxSTA_URXEN_MASK);
}

// Each millisecond: what UART2 holds is read, and what it was is echoed on
// UART1 to the console, a byte per read, as a firmware passing NMEA on does.
void echo_second(World& w) {
    Scheduler& s = w.board.scheduler();
    for (int ms = 0; ms < 1000; ++ms) {
        s.advance(MS);
        while (w.bus.rd(U2STA) & UxSTA_URXDA_MASK) {
            const std::uint32_t c = w.bus.rd(U2RXREG);
            if (!(w.bus.rd(U1STA) & UxSTA_UTXBF_MASK)) w.bus.wr(U1TXREG, c);
            ++w.bytes;
        }
    }
}

class Allocations : public ::testing::TestWithParam<AllocCase> {};

TEST_P(Allocations, StayWithinTheirBoundOnceRunning) {
    const AllocCase& c = GetParam();
    World w;
    c.setup(w);
    for (int k = 0; k < 3; ++k) c.second(w);  // every queue and table at its working size
    w.bytes = 0;
    allocations = 0;
    counting = true;
    constexpr int SECONDS = 10;
    for (int k = 0; k < SECONDS; ++k) c.second(w);
    counting = false;
    ASSERT_GT(w.bytes, 0u) << "the case carried nothing";
    EXPECT_LE(static_cast<double>(allocations), c.max_per_byte * static_cast<double>(w.bytes))
        << allocations << " allocations for " << w.bytes << " characters in " << SECONDS
        << " simulated seconds";
}

// The scheduler's own churn: events of every form scheduled, cancelled and run.
struct Tick : EventTarget {
    std::size_t* count;
    explicit Tick(std::size_t* c) : count(c) {}
    void on_event(std::uint32_t, std::uint64_t) override { ++*count; }
};

INSTANTIATE_TEST_SUITE_P(
    Paths, Allocations,
    ::testing::Values(AllocCase{"SchedulerChurn", [](World&) {},
                                [](World& w) {
                                    Scheduler& s = w.board.scheduler();
                                    static std::size_t ran = 0;
                                    static Tick tick(&ran);
                                    for (int i = 0; i < 10'000; ++i) {
                                        s.after(static_cast<Time>(i % 7) * US, tick, 1, i);
                                        const EventId gone = s.after(
                                            3 * US, [&w, i] { w.bytes += static_cast<std::size_t>(i); });
                                        s.after(2 * US, [&w] { ++w.bytes; });
                                        s.cancel(gone);
                                        s.advance(10 * US);
                                    }
                                    s.advance_to((s.now() / SEC + 1) * SEC);
                                },
                                0.0},
                      AllocCase{"TextIntoTheConsole",
                                [](World& w) {
                                    w.board.console().set_kept(256);
                                    w.line = std::make_unique<SerialSource>(w.board.scheduler(),
                                                                            &w.board.console());
                                },
                                [](World& w) {
                                    static const std::string text(5000,
                                                                  'x');  // a second's worth at 57,600 baud
                                    w.line->send(text, Terminal::DEFAULT_BAUD, w.board.scheduler().now());
                                    w.board.scheduler().advance(SEC);
                                    w.bytes += text.size();
                                },
                                0.0},
                      // The GPS receiver writes its sentences as text each second; the
                      // characters themselves must cost nothing.
                      AllocCase{"GpsThroughTheUartToTheConsole",
                                [](World& w) {
                                    w.board.console().set_kept(256);
                                    w.board.console().set_baud(9600);
                                    uart_on(w, U1MODE, U1STA, U1BRG, 259);  // 9,615 baud at 10 MHz
                                    uart_on(w, U2MODE, U2STA, U2BRG, 259);
                                    w.gps = std::make_unique<GpsReceiver>(
                                        w.board.scheduler(), w.board.gps_line(), GpsSource{},
                                        GpsReceiver::Options{}, &w.board.diagnostics());
                                },
                                echo_second, 0.5}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
