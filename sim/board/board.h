// One PIC32MX470F512H board: the SFR bus with its peripheral models, and the
// devices wired to it (SX1276 on SPI1, NSS = RD4, NRESET = RD7).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "board/pic32mx470_regs.h"
#include "sim/base/diagnostics.h"
#include "sim/base/scheduler.h"
#include "sim/bus/serial.h"
#include "sim/devices/mpl3115a2.h"
#include "sim/devices/sx1276.h"
#include "sim/devices/terminal.h"
#include "sim/pic32/i2c.h"
#include "sim/pic32/ports.h"
#include "sim/pic32/pps.h"
#include "sim/pic32/spi.h"
#include "sim/pic32/system.h"
#include "sim/pic32/uart.h"

namespace sim {

struct Clocks {
    std::uint32_t sysclk_hz = 80'000'000;
    std::uint32_t pbclk_hz = 10'000'000;
};

class Board {
public:
    static constexpr Pin RADIO_NSS{'D', 4};
    static constexpr Pin RADIO_NRESET{'D', 7};

    explicit Board(Clocks clocks = {}, std::string name = "board");  // owns its Scheduler
    Board(Scheduler& shared, Clocks clocks, std::string name);       // several boards, one clock
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    Scheduler& scheduler() { return clock_; }
    Diagnostics& diagnostics() { return diag_; }
    const Clocks& clocks() const { return clocks_; }
    const std::string& name() const { return name_; }

    // The SFR bus, physical addresses 0x1F800000..0x1F8FFFFF, 32-bit accesses.
    // SET/CLR/INV twins are done here as a read-modify-write through the
    // model's write handler. Unmodelled addresses read 0, ignore writes and
    // report a ModelGap naming the address. The bus itself takes no time.
    std::uint32_t read(std::uint32_t phys);
    void write(std::uint32_t phys, std::uint32_t value);

    Pic32Ports& ports() { return ports_; }
    Pic32Pps& pps() { return pps_; }
    Pic32Spi& spi1() { return spi1_; }
    Sx1276& radio() { return radio_; }
    // I2C1 on its fixed pins SCL1 = RD10, SDA1 = RD9, and the MPL3115A2 on it.
    Pic32I2c& i2c1() { return i2c1_; }
    Mpl3115a2& altimeter() { return altimeter_; }
    Pic32System& system() { return system_; }
    std::uint32_t intcon() const { return intc_.intcon(); }
    Pic32Uart& uart1() { return uart1_; }
    Pic32Uart& uart2() { return uart2_; }
    // The terminal on UART1's transmit pin (RF0).
    Terminal& console() { return console_; }
    // What drives UART2's receive pin (RB9, the GPS receiver's output), and
    // UART1's (RF1, the terminal's keyboard side).
    SerialSource& gps_line() { return gps_line_; }
    SerialSource& console_input() { return console_input_; }

    // Fires when the firmware completes a software reset (unlock, RSWRST.SWRST
    // = 1, read RSWRST). Whoever runs the core resets it and calls
    // software_reset() for the SFRs.
    std::function<void()> on_software_reset;

    // Power-on reset: every peripheral and device model back to its reset
    // table, their pending events cancelled.
    void reset();
    // What a PIC32 software reset does to the SFR models (RCON.SWR recorded);
    // the devices on the board are separate chips and keep their state.
    void software_reset();

private:
    void wire();
    void map_model(SfrModel& model);
    void reset_mcu(bool power_on);

    Board(std::unique_ptr<Scheduler> own, Scheduler* shared, Clocks clocks, std::string name);

    std::unique_ptr<Scheduler> own_clock_;
    Scheduler& clock_;
    Clocks clocks_;
    std::string name_;
    Diagnostics diag_;
    std::uint64_t bus_accesses_ = 0;
    Pic32Ports ports_;
    Pic32Pps pps_;
    Pic32Intc intc_;
    Pic32System system_;
    Pic32Spi spi1_;
    Sx1276 radio_;
    Pic32I2c i2c1_;
    Mpl3115a2 altimeter_;
    Pic32Uart uart1_;
    Pic32Uart uart2_;
    Terminal console_;
    SerialSource gps_line_;
    SerialSource console_input_;

    struct Entry {
        SfrModel* model;
        pic32::Addr kseg1;
        const char* name;
        bool twins;
    };
    std::unordered_map<std::uint32_t, Entry> map_;  // by physical address
};

}  // namespace sim
