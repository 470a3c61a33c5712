// Test helper: drives I2C1 the way the firmware's I2C primitives do, one
// register access at a time through FirmwareBus, polling the hardware bits
// (jumping to the next event on the clock between polls).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/board/board.h"
#include "support/firmware_bus.h"

namespace simtest {

// Drives an I2C master by setting request bits in I2C1CON and polling until they clear or a status
// bit changes. Bursts chain start, address byte, register byte, data and stop, and drop the ACK
// result, so a test that needs it calls put itself. Call config first, since it switches the
// module on.
class I2cMaster {
public:
    I2cMaster(sim::Board& board, FirmwareBus& bus) : b_(board), bus_(bus) {}

    void config(std::uint32_t brg) {
        bus_.wr(I2C1BRG, brg);
        bus_.field(I2C1CON, I2CxCON_ON_MASK, I2CxCON_ON_MASK);
    }
    void start() { command(I2CxCON_SEN_MASK); }
    void rstart() { command(I2CxCON_RSEN_MASK); }
    void stop() { command(I2CxCON_PEN_MASK); }
    // Returns ACKSTAT: 0 = acknowledged.
    std::uint8_t put(std::uint8_t c) {
        bus_.wr(I2C1TRN, c);
        // TRSTAT covers the eight data bits and the ACK slot, so ACKSTAT is read only after it
        // clears.
        poll([&] { return (bus_.rd(I2C1STAT) & I2CxSTAT_TRSTAT_MASK) == 0; });
        return (bus_.rd(I2C1STAT) & I2CxSTAT_ACKSTAT_MASK) ? 1 : 0;
    }
    // Bit 0 of `c`: 1 = answer NACK.
    std::uint8_t get(std::uint8_t c) {
        wait_idle();
        bus_.field(I2C1CON, I2CxCON_RCEN_MASK, I2CxCON_RCEN_MASK);
        poll([&] { return (bus_.rd(I2C1STAT) & I2CxSTAT_RBF_MASK) != 0; });
        const auto r = static_cast<std::uint8_t>(bus_.rd(I2C1RCV));
        wait_idle();
        // ACKDT goes in before ACKEN, because ACKEN sends whatever level ACKDT holds.
        bus_.field(I2C1CON, I2CxCON_ACKDT_MASK, (c & 1) ? I2CxCON_ACKDT_MASK : 0);
        command(I2CxCON_ACKEN_MASK);
        return r;
    }

    // The two transaction shapes of the drivers, plus bursts.
    void write_reg(std::uint8_t addr7, std::uint8_t reg, std::uint8_t value) {
        write_burst(addr7, reg, {value});
    }
    void write_burst(std::uint8_t addr7, std::uint8_t reg, const std::vector<std::uint8_t>& values) {
        start();
        put(static_cast<std::uint8_t>(addr7 << 1));
        put(reg);
        for (std::uint8_t v : values) put(v);
        stop();
    }
    std::uint8_t read_reg(std::uint8_t addr7, std::uint8_t reg) { return read_burst(addr7, reg, 1)[0]; }
    std::vector<std::uint8_t> read_burst(std::uint8_t addr7, std::uint8_t reg, int n) {
        start();
        put(static_cast<std::uint8_t>(addr7 << 1));
        put(reg);
        rstart();
        // Bit 0 selects the direction: address 0x50 goes out as 0xA0 above and 0xA1 here.
        put(static_cast<std::uint8_t>(addr7 << 1 | 1));
        std::vector<std::uint8_t> out;
        // The NACK on the last byte makes the device release SDA so stop can follow; n = 3 passes
        // 0, 0, 1.
        for (int i = 0; i < n; ++i) out.push_back(get(i == n - 1 ? 1 : 0));
        stop();
        return out;
    }

private:
    void wait_idle() {
        poll([&] { return (bus_.rd(I2C1CON) & I2CxCON_EVENTS_MASK) == 0; });
    }
    void command(std::uint32_t mask) {
        bus_.field(I2C1CON, mask, mask);
        poll([&] { return (bus_.rd(I2C1CON) & mask) == 0; });
    }
    template <class Done>
    void poll(Done done) {
        // The condition is tested before the clock moves, so a finished operation costs no extra
        // event. Running out of passes records a non-fatal failure, and the caller carries on.
        for (int i = 0; i < 1000; ++i) {
            if (done()) return;
            if (auto t = b_.scheduler().next_event_time()) b_.scheduler().advance_to(*t);
        }
        ADD_FAILURE() << "I2C1 never completed the operation";
    }

    sim::Board& b_;
    FirmwareBus& bus_;
};

}  // namespace simtest
