#include "sim/board/board.h"

#include <cstdio>
#include <initializer_list>
#include <string>

namespace sim {
namespace {

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

bool in_sfr_block(std::uint32_t phys) {
    return phys >= pic32::SFR_PHYS && phys - pic32::SFR_PHYS < pic32::SFR_SIZE;
}

}  // namespace

Board::Board(Clocks clocks, std::string name)
    : Board(std::make_unique<Scheduler>(), nullptr, clocks, std::move(name)) {}

Board::Board(Scheduler& shared, Clocks clocks, std::string name)
    : Board(nullptr, &shared, clocks, std::move(name)) {}

Board::Board(std::unique_ptr<Scheduler> own, Scheduler* shared, Clocks clocks, std::string name)
    : own_clock_(std::move(own)),
      clock_(shared != nullptr ? *shared : *own_clock_),
      clocks_(clocks),
      name_(std::move(name)),
      diag_(clock_, name_),
      ports_(clock_, diag_),
      pps_(diag_),
      system_(diag_, bus_accesses_),
      spi1_(clock_, diag_, ports_, pps_, clocks_.pbclk_hz),
      radio_(clock_, diag_, ports_, RADIO_NSS, RADIO_NRESET, name_),
      i2c1_(clock_, diag_, clocks_.pbclk_hz),
      altimeter_(clock_, diag_),
      uart1_(clock_, diag_, ports_, pps_, clocks_.pbclk_hz, Pic32Uart::UART1),
      uart2_(clock_, diag_, ports_, pps_, clocks_.pbclk_hz, Pic32Uart::UART2),
      console_(clock_, diag_, "CONSOLE"),
      gps_line_(clock_, &uart2_),
      console_input_(clock_, &uart1_) {
    wire();
}

void Board::wire() {
    // The radio's NSS and NRESET lines idle high when the PIC32 leaves them undriven.
    ports_.set_idle_level(RADIO_NSS, true);
    ports_.set_idle_level(RADIO_NRESET, true);
    spi1_.attach(&radio_);
    system_.on_io_lock = [this](bool locked) { pps_.set_io_locked(locked); };
    system_.on_software_reset = [this] {
        if (on_software_reset) {
            on_software_reset();
        } else {
            diag_.report(Channel::ModelGap, "SYSTEM",
                         "software reset requested (RSWRST read), but no core is attached to perform it");
        }
    };
    for (SfrModel* m : std::initializer_list<SfrModel*>{&ports_, &pps_, &intc_, &system_, &spi1_}) {
        map_model(*m);
    }
    map_model(uart1_);
    map_model(uart2_);
    uart1_.attach_tx(&console_);
    // The bus pull-ups hold SCL1 and SDA1 high when nothing drives them.
    ports_.set_idle_level(Pic32I2c::SCL1_PIN, true);
    ports_.set_idle_level(Pic32I2c::SDA1_PIN, true);
    map_model(i2c1_);
    i2c1_.attach(&altimeter_);
    radio_.power_on_reset();
}

void Board::map_model(SfrModel& model) {
    for (const SfrRegister& r : model.sfr_registers()) {
        map_.emplace(pic32::PHYS(r.kseg1), Entry{&model, r.kseg1, r.name, r.twins});
    }
}

std::uint32_t Board::read(std::uint32_t phys) {
    ++bus_accesses_;
    if (auto it = map_.find(phys); it != map_.end()) return it->second.model->sfr_read(it->second.kseg1);
    const std::uint32_t offset = phys & 0xF;
    if (auto it = map_.find(phys & ~0xFu);
        offset && it != map_.end() && it->second.twins && (offset & 3) == 0) {
        diag_.report(Channel::ModelGap, "BUS",
                     "read of " + std::string(it->second.name) +
                         (offset == pic32::SCI_CLR   ? "CLR"
                          : offset == pic32::SCI_SET ? "SET"
                                                     : "INV") +
                         " at " + hex32(phys) + ": what the twins read is not modelled, 0 returned");
        return 0;
    }
    diag_.report(Channel::ModelGap, "BUS",
                 "read of " + hex32(phys) +
                     (in_sfr_block(phys) ? ": no register modelled there, 0 returned"
                                         : ": outside the SFR block, 0 returned"));
    return 0;
}

void Board::write(std::uint32_t phys, std::uint32_t value) {
    ++bus_accesses_;
    if (auto it = map_.find(phys); it != map_.end()) {
        it->second.model->sfr_write(it->second.kseg1, value);
        return;
    }
    const std::uint32_t offset = phys & 0xF;
    if (auto it = map_.find(phys & ~0xFu); it != map_.end() && it->second.twins) {
        const Entry& e = it->second;
        const std::uint32_t current = e.model->sfr_peek(e.kseg1);
        switch (offset) {
            case pic32::SCI_CLR:
                e.model->sfr_write(e.kseg1, current & ~value);
                return;
            case pic32::SCI_SET:
                e.model->sfr_write(e.kseg1, current | value);
                return;
            case pic32::SCI_INV:
                e.model->sfr_write(e.kseg1, current ^ value);
                return;
            default:
                break;
        }
    }
    diag_.report(Channel::ModelGap, "BUS",
                 "write of " + hex32(value) + " to " + hex32(phys) +
                     (in_sfr_block(phys) ? ": no register modelled there, ignored"
                                         : ": outside the SFR block, ignored"));
}

void Board::reset_mcu(bool power_on) {
    spi1_.reset();
    i2c1_.reset();
    uart1_.reset();
    uart2_.reset();
    intc_.reset();
    pps_.reset();
    // Last: the pins fall back to inputs and the devices see it.
    if (power_on) {
        ports_.power_on_reset();
    } else {
        ports_.reset();
    }
}

void Board::reset() {
    reset_mcu(true);
    system_.power_on_reset();
    radio_.power_on_reset();
    altimeter_.power_on_reset();
}

void Board::software_reset() {
    reset_mcu(false);
    system_.software_reset();
}

}  // namespace sim
