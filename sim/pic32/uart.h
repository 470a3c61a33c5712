// UART1 / UART2 of the PIC32MX470F512H, one class for both instances.
//
// Modelled: ON, BRGH and BRG (bit rate PBCLK / (4 x (BRG + 1)) or
// PBCLK / (16 x (BRG + 1))), PDSEL (8N1, 8E1, 8O1, 9N1), STSEL (1 or 2 stop
// bits), UTXEN, URXEN, the 8-deep transmit and receive FIFOs with UTXBF,
// TRMT, URXDA, RIDLE, OERR, FERR and PERR, and the pins through pin select:
// the transmitter reaches its pin only while the pin's output select picks
// it, the receiver hears its pin only while the input select picks it and
// the pin is digital. Routing is decided at each start bit. The receiver
// follows a far end whose rate is off by up to +-2.6 % (8N1) with BRGH = 1,
// where it finds the start edge only to a quarter bit, and +-4.6 % with
// BRGH = 0 (16 clocks a bit); beyond that every character is a framing error.
//
// Decisions where the chip's behaviour is not pinned down:
// - A write with the shift register empty goes straight into it, so nine
//   bytes are taken before UTXBF = 1 (shift register + 8 FIFO slots).
// - Bytes written while UTXEN = 0 wait in the FIFO and go out once UTXEN is
//   set; clearing UTXEN cuts the character being sent and empties the FIFO.
// - Clearing URXEN loses the character being received; the FIFO stays.
// - A character arriving with the receive FIFO full sets OERR and is lost;
//   the receiver takes nothing more until OERR is written 0, and that
//   1 -> 0 write empties the receive FIFO (the family's documented
//   behaviour, not confirmed for this part).
// - ON = 0 stops both halves, empties both FIFOs and clears OERR, FERR and
//   PERR; UTXEN and URXEN keep what was written. Whether the switch-off
//   clears OERR on the silicon is not confirmed: set_off_clears_errors(false)
//   keeps it set, for firmware that must not rely on it.
// - Not modelled (ModelGap, once per enable; while selected the UART sends
//   and takes nothing): UEN other than 00, IREN, LPBACK, ABAUD, RXINV,
//   UTXINV, UTXBRK, ADDEN / ADM_EN. WAKE, SIDL, RTSMD and the interrupt
//   selections are stored and have no effect here.
// - Only the board's own pins are routed: UART1 TX on RF0 (RPF0R = 3) and
//   RX from RF1 (U1RXR = 4), UART2 TX on RE5 (RPE5R = 1) and RX from RB9
//   (U2RXR = 5). Another code takes the signal off those pins.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/base/diagnostics.h"
#include "sim/base/fifo.h"
#include "sim/base/scheduler.h"
#include "sim/bus/serial.h"
#include "sim/bus/wire_probe.h"
#include "sim/pic32/ports.h"
#include "sim/pic32/pps.h"
#include "sim/pic32/sfr.h"

namespace sim {

struct UartWiring {
    int number;  // 1 or 2
    pic32::Addr base;
    Pin tx_pin;
    pic32::Addr tx_select;  // the pin's output-select register
    std::uint32_t tx_code;  // the code that puts UxTX on it
    Pin rx_pin;
    pic32::Addr rx_select;  // UxRXR
    std::uint32_t rx_code;  // the code that picks the pin
};

class Pic32Uart : public SfrModel, public SerialDevice, private EventTarget {
public:
    static constexpr int FIFO_DEPTH = 8;
    static constexpr std::uint32_t STA_RESET = pic32::UxSTA_TRMT_MASK | pic32::UxSTA_RIDLE_MASK;  // 0x110
    static const UartWiring UART1;
    static const UartWiring UART2;

    Pic32Uart(Scheduler& clock, Diagnostics& diag, const Pic32Ports& ports, const Pic32Pps& pps,
              std::uint32_t pbclk_hz, const UartWiring& wiring);

    // The device on the transmit pin (nullptr: nothing connected).
    void attach_tx(SerialDevice* device) { tx_device_ = device; }

    bool on() const { return mode_ & pic32::UxMODE_ON_MASK; }
    double baud() const;  // bit rate from BRGH and BRG
    SerialFormat format() const;
    Time character_time() const;  // one frame at the current settings
    std::size_t tx_fifo_level() const { return tx_fifo_.size(); }
    bool transmitting() const { return tsr_.has_value(); }  // a character in the shift register
    std::size_t rx_fifo_level() const { return rx_fifo_.size(); }
    bool tx_routed() const;
    bool rx_routed() const;

    void reset();
    // What a run changes, for a model built the same way (StateError: the
    // stream is not this model's).
    void save_state(StateWriter& out) const;
    void load_state(StateReader& in);
    void set_off_clears_errors(bool clears) { off_clears_errors_ = clears; }
    // Edges of the transmit pin (while UxTX is routed to it) and of the
    // receive pin (whatever the receiver does with them); null: none.
    void set_probe(WireProbe* probe) { probe_ = probe; }

    // SerialDevice: a character on the receive pin.
    void on_char(const SerialChar& c) override;
    void on_abort(Time when) override {
        if (probe_) probe_->cut(rx_wire(), true, when);
        receiver_.abort_sender(when);
    }

    // SfrModel
    std::vector<SfrRegister> sfr_registers() const override;
    std::uint32_t sfr_peek(pic32::Addr kseg1) const override;
    std::uint32_t sfr_read(pic32::Addr kseg1) override;
    void sfr_write(pic32::Addr kseg1, std::uint32_t value) override;

private:
    struct RxEntry {
        std::uint16_t value = 0;
        bool ferr = false, perr = false;
    };
    enum Reg { MODE, STA, TXREG, RXREG, BRG };
    std::optional<Reg> reg_of(pic32::Addr kseg1) const;
    std::uint32_t sta() const;
    void write_mode(std::uint32_t value);
    void write_sta(std::uint32_t value);
    void write_txreg(std::uint32_t value);
    void turn_off();
    void stop_transmitter();
    bool unsupported_setup();
    void start_next_char();
    void end_char();
    void on_event(std::uint32_t, std::uint64_t) override { end_char(); }  // the frame is out
    void received(const Framed& f);
    const char* name(Reg r) const;
    Wire tx_wire() const { return wiring_.number == 1 ? Wire::U1TX : Wire::U2TX; }
    Wire rx_wire() const { return wiring_.number == 1 ? Wire::U1RX : Wire::U2RX; }

    Scheduler& clock_;
    Reporter log_;
    const Pic32Ports& ports_;
    const Pic32Pps& pps_;
    std::uint32_t pbclk_hz_;
    UartWiring wiring_;
    SerialDevice* tx_device_ = nullptr;
    SerialReceiver receiver_;

    std::uint32_t mode_ = 0, sta_ = 0, brg_ = 0;  // sta_: the writable bits
    Fifo<std::uint16_t> tx_fifo_;
    std::optional<std::uint16_t> tsr_;  // the transmit shift register
    bool tsr_on_pin_ = false;           // the character in it went out on the pin
    bool tsr_probed_ = false;           // ... and its edges went to the probe
    WireProbe* probe_ = nullptr;
    EventId tx_event_ = 0;
    Fifo<RxEntry> rx_fifo_;
    bool oerr_ = false;
    bool off_clears_errors_ = true;
    bool gap_reported_ = false;
    bool unrouted_reported_ = false;
};

}  // namespace sim
