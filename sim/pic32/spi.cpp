#include "sim/pic32/spi.h"

#include <algorithm>
#include <string>

namespace sim {
namespace {

using namespace pic32;

// Implemented SPI1CON bits (FRZ, bit 14, exists only in debug mode and reads 0).
constexpr std::uint32_t CON_WRITABLE = 0xFF830000u | 0x0000BFFFu;
constexpr std::uint32_t CON2_SPISGNEXT = 0x8000, CON2_FRMERREN = 0x1000, CON2_SPIROVEN = 0x0800,
                        CON2_SPITUREN = 0x0400, CON2_IGNROV = 0x0200, CON2_IGNTUR = 0x0100,
                        CON2_AUDEN = 0x0080, CON2_AUDMONO = 0x0008, CON2_AUDMOD = 0x0003;
constexpr std::uint32_t CON2_WRITABLE = CON2_SPISGNEXT | CON2_FRMERREN | CON2_SPIROVEN | CON2_SPITUREN |
                                        CON2_IGNROV | CON2_IGNTUR | CON2_AUDEN | CON2_AUDMONO | CON2_AUDMOD;

}  // namespace

Pic32Spi::Pic32Spi(Scheduler& clock, Diagnostics& diag, const Pic32Ports& ports, const Pic32Pps& pps,
                   std::uint32_t pbclk_hz)
    : clock_(clock), log_(diag, "SPI1"), ports_(ports), pps_(pps), pbclk_hz_(pbclk_hz) {
    clock_.enroll(*this);
}

// The list holds plain pointers, so a slave must be detached before it is destroyed. A second
// attach of the same slave is ignored; otherwise it would be clocked twice in one frame.
void Pic32Spi::attach(SpiSlave* slave) {
    if (slave && std::find(slaves_.begin(), slaves_.end(), slave) == slaves_.end()) slaves_.push_back(slave);
}

void Pic32Spi::detach(SpiSlave* slave) {
    slaves_.erase(std::remove(slaves_.begin(), slaves_.end(), slave), slaves_.end());
}

bool Pic32Spi::on() const { return con_ & SPIxCON_ON_MASK; }

double Pic32Spi::sck_hz() const { return double(pbclk_hz_) / (2.0 * double(brg_ + 1)); }

Time Pic32Spi::byte_time() const {
    // 8 SCK periods, each 2 x (BRG + 1) PBCLK periods; rounded to the picosecond.
    const std::uint64_t pb_periods = 16ull * (brg_ + 1);
    // Adding half the divisor rounds to nearest. With PBCLK at 48 MHz and BRG = 1 a byte takes 32
    // periods, 666666.67 ps, which gives 666667.
    return (pb_periods * SEC + pbclk_hz_ / 2) / pbclk_hz_;
}

SpiMode Pic32Spi::mode() const {
    const bool ckp = con_ & SPIxCON_CKP_MASK;
    const bool cke = con_ & SPIxCON_CKE_MASK;
    // CKE = 1: data changes on the active-to-idle edge, so is sampled on the
    // leading edge: CPHA 0.
    if (!ckp) return cke ? SpiMode::Mode0 : SpiMode::Mode1;
    return cke ? SpiMode::Mode2 : SpiMode::Mode3;
}

void Pic32Spi::reset() {
    if (frame_event_) clock_.cancel(frame_event_);
    frame_event_ = 0;
    if (probe_) probe_->release(Wire::SCK);
    con_ = brg_ = con2_ = 0;  // BRG and CON2 are undefined at power-on; 0 here
    rxb_ = txb_ = sr_byte_ = 0;
    rbf_ = rov_ = txb_full_ = shifting_ = false;
    gap_reported_ = false;
}

void Pic32Spi::turn_off() {
    if (frame_event_) clock_.cancel(frame_event_);
    frame_event_ = 0;
    if (probe_) probe_->release(Wire::SCK);
    if (shifting_ || txb_full_) {
        log_.trace("module switched off: exchange in progress cancelled");
    }
    rxb_ = txb_ = sr_byte_ = 0;
    rbf_ = rov_ = txb_full_ = shifting_ = false;
    gap_reported_ = false;
}

std::vector<SfrRegister> Pic32Spi::sfr_registers() const {
    return {{SPI1CON, "SPI1CON", true},
            {SPI1STAT, "SPI1STAT", true},
            {SPI1BUF, "SPI1BUF", false},
            {SPI1BRG, "SPI1BRG", true},
            {SPI1CON2, "SPI1CON2", true}};
}

// One byte written to an idle module gives SPITBE and SPIBUSY; a second one during that frame
// gives SPITBF and SPIBUSY.
std::uint32_t Pic32Spi::stat() const {
    if (!on()) return 0;  // the status of a module that is off reads 0
    std::uint32_t s = 0;
    if (rbf_) s |= SPIxSTAT_SPIRBF_MASK;
    if (rov_) s |= SPIxSTAT_SPIROV_MASK;
    if (txb_full_)
        s |= SPIxSTAT_SPITBF_MASK;
    else
        s |= SPIxSTAT_SPITBE_MASK;
    if (!shifting_) s |= SPIxSTAT_SRMT_MASK;
    if (shifting_ || txb_full_) s |= SPIxSTAT_SPIBUSY_MASK;
    return s;
}

std::uint32_t Pic32Spi::sfr_peek(Addr kseg1) const {
    switch (kseg1) {
        case SPI1CON:
            return con_;
        case SPI1STAT:
            return stat();
        case SPI1BUF:
            return rxb_;
        case SPI1BRG:
            return brg_;
        case SPI1CON2:
            return con2_;
    }
    return 0;
}

std::uint32_t Pic32Spi::sfr_read(Addr kseg1) {
    if (kseg1 == SPI1BUF) {
        rbf_ = false;  // reading the buffer empties it
        // rxb_ keeps its value, so a second read returns the same byte with SPIRBF clear.
        return rxb_;
    }
    return sfr_peek(kseg1);
}

void Pic32Spi::sfr_write(Addr kseg1, std::uint32_t value) {
    switch (kseg1) {
        case SPI1CON:
            write_con(value);
            break;
        case SPI1STAT:
            // Only SPIROV is writable, and only to 0; the other bits are status.
            if ((value & SPIxSTAT_SPIROV_MASK) == 0) rov_ = false;
            break;
        case SPI1BUF:
            write_buf(value);
            break;
        case SPI1BRG:
            brg_ = value & SPIxBRG_BRG_MASK;
            break;
        case SPI1CON2:
            con2_ = value & CON2_WRITABLE;
            break;
    }
}

void Pic32Spi::write_con(std::uint32_t value) {
    const bool was_on = on();
    con_ = value & CON_WRITABLE;
    if (was_on && !on()) turn_off();
}

bool Pic32Spi::unsupported_setup() {
    std::string what;
    if (!(con_ & SPIxCON_MSTEN_MASK)) what += " slave mode (MSTEN = 0);";
    if (con_ & SPIxCON_MODE32_MASK) what += " 32-bit words (MODE32);";
    if (con_ & SPIxCON_MODE16_MASK) what += " 16-bit words (MODE16);";
    if (con_ & SPIxCON_ENHBUF_MASK) what += " enhanced buffer (ENHBUF);";
    if (con_ & SPIxCON_FRMEN_MASK) what += " framed mode (FRMEN);";
    if (con_ & SPIxCON_MCLKSEL_MASK) what += " REFCLKO bit clock (MCLKSEL);";
    if (con_ & SPIxCON_MSSEN_MASK) what += " hardware slave select (MSSEN);";
    if (con2_ & CON2_AUDEN) what += " audio protocol (SPI1CON2.AUDEN);";
    if (what.empty()) return false;
    // Reported once until the module is reset or switched off, yet the result stays true so that
    // write_buf drops the byte.
    if (!gap_reported_) {
        gap_reported_ = true;
        what.pop_back();
        log_.gap("not modelled:%s; SPI1BUF writes ignored", what.c_str());
    }
    return true;
}

void Pic32Spi::write_buf(std::uint32_t value) {
    if (!on()) {
        log_.misuse("write of 0x%02X to SPI1BUF while SPI1 is off (SPI1CON.ON = 0): ignored", value & 0xFF);
        return;
    }
    if (unsupported_setup()) return;
    const auto byte = static_cast<std::uint8_t>(value & 0xFF);
    // Of three quick writes the first goes to the shift register, the second waits in txb_ and the
    // third is lost.
    if (!shifting_) {
        start_frame(byte);
    } else if (!txb_full_) {
        txb_ = byte;  // waits in SPI1TXB until the shift register is free
        txb_full_ = true;
    } else {
        log_.misuse("write of 0x%02X to SPI1BUF while SPITBF = 1: byte lost", value & 0xFF);
    }
}

void Pic32Spi::start_frame(std::uint8_t byte) {
    shifting_ = true;
    sr_byte_ = byte;
    frame_start_ = clock_.now();
    frame_mode_ = mode();
    frame_sck_hz_ = sck_hz();
    frame_event_ = clock_.after(byte_time(), *this, 0);
    if (probe_) probe_->hold(Wire::SCK, frame_start_);
}

std::uint8_t Pic32Spi::mosi_on_the_wire(std::uint8_t byte) const {
    // Without the SDO1 output selected on RD5 (or with DISSDO) the line is a
    // plain port pin and holds its level for all 8 bits.
    if (pps_.rd5_carries_sdo1() && !(con_ & SPIxCON_DISSDO_MASK)) return byte;
    return ports_.level(SDO1_PIN) ? 0xFF : 0x00;
}

bool Pic32Spi::sdi_connected() const {
    return pps_.sdi1_from_rd3() && !ports_.is_analog(SDI1_PIN) && !(con_ & SPIxCON_DISSDI_MASK);
}

void Pic32Spi::end_frame() {
    frame_event_ = 0;
    shifting_ = false;
    const std::uint8_t mosi = mosi_on_the_wire(sr_byte_);
    std::optional<std::uint8_t> miso;
    int drivers = 0;
    for (SpiSlave* s : slaves_) {
        if (auto b = s->exchange(mosi, frame_start_, frame_mode_, frame_sck_hz_)) {
            miso = drivers++ ? std::optional<std::uint8_t>(*miso & *b) : b;
        }
    }
    if (drivers > 1) {
        log_.misuse("more than one slave drove MISO in the same frame");
    }
    // An undriven MISO carries the pin's level for all 8 bits: a pull the
    // firmware turned on (CNPUD3 / CNPDD3), else what the board's floating
    // line settles to (low). SDI1 not reaching RD3 reads as 0 bits.
    const std::uint8_t on_wire = miso ? *miso : (ports_.level(SDI1_PIN) ? 0xFF : 0x00);
    const std::uint8_t received = sdi_connected() ? on_wire : 0x00;
    last_mosi_ = mosi;
    last_miso_ = on_wire;
    if (probe_) {
        probe_frame(mosi, on_wire);
        probe_->release(Wire::SCK);
    }
    if (rbf_) {
        rov_ = true;  // the unread byte stays; the new one is lost
    } else {
        rxb_ = received;
        rbf_ = true;
    }
    if (txb_full_) {
        txb_full_ = false;
        start_frame(txb_);
    }
}

void Pic32Spi::probe_frame(std::uint8_t mosi, std::uint8_t miso) const {
    // The frame's 16 half periods of SCK, MSB first. CPHA = 0: each bit is
    // on the data lines half a period before the leading clock edge, which
    // samples it; CPHA = 1: it changes at the leading edge and the trailing
    // one samples it.
    const bool cpol = frame_mode_ == SpiMode::Mode2 || frame_mode_ == SpiMode::Mode3;
    const bool cpha = frame_mode_ == SpiMode::Mode1 || frame_mode_ == SpiMode::Mode3;
    const Time length = clock_.now() - frame_start_;
    auto half = [&](int k) { return frame_start_ + (length * Time(k) + 8) / 16; };
    for (int i = 0; i < 8; ++i) {
        const int shift = 7 - i;
        probe_->edge(Wire::MOSI, (mosi >> shift) & 1, half(2 * i));
        probe_->edge(Wire::MISO, (miso >> shift) & 1, half(2 * i));
        const int lead = cpha ? 2 * i : 2 * i + 1;
        probe_->edge(Wire::SCK, !cpol, half(lead));
        probe_->edge(Wire::SCK, cpol, half(lead + 1));
    }
}

void Pic32Spi::save_state(StateWriter& out) const {
    out.begin("SPI1");
    for (std::uint32_t v : {con_, brg_, con2_}) out.u32(v);
    for (std::uint8_t v : {rxb_, txb_, sr_byte_, last_mosi_, last_miso_}) out.u8(v);
    for (bool v : {rbf_, rov_, txb_full_, shifting_, gap_reported_}) out.boolean(v);
    out.u64(frame_start_);
    out.u8(static_cast<std::uint8_t>(frame_mode_));
    out.f64(frame_sck_hz_);
    out.u64(frame_event_);
    out.end();
}

void Pic32Spi::load_state(StateReader& in) {
    in.begin("SPI1");
    for (std::uint32_t* v : {&con_, &brg_, &con2_}) *v = in.u32();
    for (std::uint8_t* v : {&rxb_, &txb_, &sr_byte_, &last_mosi_, &last_miso_}) *v = in.u8();
    for (bool* v : {&rbf_, &rov_, &txb_full_, &shifting_, &gap_reported_}) *v = in.boolean();
    frame_start_ = in.u64();
    const std::uint8_t mode = in.u8();
    if (mode > static_cast<std::uint8_t>(SpiMode::Mode3)) in.fail("an SPI mode that does not exist");
    frame_mode_ = static_cast<SpiMode>(mode);
    frame_sck_hz_ = in.f64();
    frame_event_ = in.u64();
    in.end();
}

}  // namespace sim
