// SPI1 of the PIC32MX470F512H: 8-bit master with the standard (one-byte)
// buffer, modelled exactly; enhanced buffer, 16/32-bit words, framed, slave
// and audio modes and the REFCLKO bit clock are reported as model gaps.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/base/diagnostics.h"
#include "sim/base/scheduler.h"
#include "sim/base/state.h"
#include "sim/bus/spi_slave.h"
#include "sim/bus/wire_probe.h"
#include "sim/pic32/ports.h"
#include "sim/pic32/pps.h"
#include "sim/pic32/sfr.h"

namespace sim {

class Pic32Spi : public SfrModel, private EventTarget {
public:
    static constexpr Pin SDI1_PIN{'D', 3};  // RPD3
    static constexpr Pin SDO1_PIN{'D', 5};  // RPD5

    Pic32Spi(Scheduler& clock, Diagnostics& diag, const Pic32Ports& ports, const Pic32Pps& pps,
             std::uint32_t pbclk_hz);

    void attach(SpiSlave* slave);  // bus wiring: every attached slave sees every frame
    void detach(SpiSlave* slave);

    bool on() const;
    double sck_hz() const;   // PBCLK / (2 x (BRG + 1))
    Time byte_time() const;  // 8 SCK periods = 16 x (BRG + 1) PBCLK periods
    SpiMode mode() const;    // from CKP/CKE
    bool shifting() const { return shifting_; }

    void reset();
    // What a run changes, for a model built the same way (StateError: the
    // stream is not this model's).
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);
    // SCK, MOSI and MISO at their edges, each byte given when it is done;
    // null: none.
    void set_probe(WireProbe* probe) { probe_ = probe; }
    // What MOSI and MISO hold since the last byte: its last bit (LSB).
    bool mosi_level() const { return last_mosi_ & 1; }
    bool miso_level() const { return last_miso_ & 1; }

    std::vector<SfrRegister> sfr_registers() const override;
    std::uint32_t sfr_peek(pic32::Addr kseg1) const override;
    std::uint32_t sfr_read(pic32::Addr kseg1) override;
    void sfr_write(pic32::Addr kseg1, std::uint32_t value) override;

private:
    std::uint32_t stat() const;
    void write_con(std::uint32_t value);
    void write_buf(std::uint32_t value);
    void turn_off();
    bool unsupported_setup();  // reports the first use of an unmodelled mode
    void start_frame(std::uint8_t byte);
    void end_frame();
    void on_event(std::uint32_t, std::uint64_t) override { end_frame(); }  // the eighth bit is in
    std::uint8_t mosi_on_the_wire(std::uint8_t byte) const;
    bool sdi_connected() const;
    void probe_frame(std::uint8_t mosi, std::uint8_t miso) const;

    Scheduler& clock_;
    Reporter log_;
    const Pic32Ports& ports_;
    const Pic32Pps& pps_;
    std::uint32_t pbclk_hz_;
    std::vector<SpiSlave*> slaves_;

    std::uint32_t con_ = 0, brg_ = 0, con2_ = 0;
    std::uint8_t rxb_ = 0;  // SPI1RXB
    bool rbf_ = false, rov_ = false;
    std::uint8_t txb_ = 0;  // SPI1TXB
    bool txb_full_ = false;
    bool shifting_ = false;  // SPI1SR busy
    std::uint8_t sr_byte_ = 0;
    Time frame_start_ = 0;
    SpiMode frame_mode_ = SpiMode::Mode0;
    double frame_sck_hz_ = 0;
    EventId frame_event_ = 0;
    bool gap_reported_ = false;
    WireProbe* probe_ = nullptr;
    std::uint8_t last_mosi_ = 0, last_miso_ = 0;
};

}  // namespace sim
