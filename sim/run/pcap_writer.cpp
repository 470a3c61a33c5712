/*
 * Turns the air's reports into a pcapng stream, handed to a byte sink block by block. Constructing
 * the writer emits the section header and then one interface block for the air and one per board;
 * after that, report() picks an interface, header, payload and comment for a packet's copies, and
 * record() and block() frame them. Interfaces are known to a reader by their position alone, so
 * the board list kept from construction has to match the order of the interface blocks. Block
 * fields are little-endian, while the LoRaTap header inside a record is big-endian.
 */
#include "sim/run/pcap_writer.h"

#include <algorithm>
#include <cmath>

#include "sim/devices/sx1276_rf.h"

namespace sim {

namespace {

// pcapng blocks and options (draft-ietf-opsawg-pcapng), written little-endian.
constexpr std::uint32_t SECTION_HEADER = 0x0A0D0D0A, INTERFACE_DESCRIPTION = 1, ENHANCED_PACKET = 6;
// Goes out through u32() as 4D 3C 2B 1A, from which a reader learns the section's byte order.
constexpr std::uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;
// Codes above 1 have a meaning per block type, so an option belongs only in the block its prefix
// names.
constexpr std::uint16_t OPT_ENDOFOPT = 0, OPT_COMMENT = 1, SHB_USERAPPL = 4, IF_NAME = 2, IF_DESCRIPTION = 3,
                        IF_TSRESOL = 9;
constexpr std::uint16_t LINKTYPE_LORATAP = 270;
constexpr std::uint32_t SNAPLEN = 65535;
constexpr std::uint8_t TSRESOL_NANOSECONDS = 9;  // 10^-9 s
// LoRaTap's RSSI fields: dBm = -139 + value.
constexpr double LORATAP_RSSI_ZERO_DBM = -139.0;

void u16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
// Aligns the whole buffer, not the last field, which works because block bodies start at offset 0
// and every field group before is already a multiple of 4.
void pad(std::vector<std::uint8_t>& b) {
    while (b.size() % 4) b.push_back(0);
}
void option(std::vector<std::uint8_t>& b, std::uint16_t code, const std::string& value) {
    // An option holds at most 65535 bytes; comments here are a line or two.
    const std::size_t n = std::min<std::size_t>(value.size(), 0xFFFC);
    u16(b, code);
    // The length is that of the value without padding: "air" stores 3 and is followed by one zero
    // byte.
    u16(b, std::uint16_t(n));
    b.insert(b.end(), value.begin(), value.begin() + std::ptrdiff_t(n));
    pad(b);
}
void end_of_options(std::vector<std::uint8_t>& b) {
    u16(b, OPT_ENDOFOPT);
    u16(b, 0);
}

// Rounds to whole dB: -100 dBm becomes 39, anything under -139 dBm ends at 0.
std::uint8_t loratap_rssi(double dbm) {
    return std::uint8_t(std::clamp(std::lround(dbm - LORATAP_RSSI_ZERO_DBM), 0L, 255L));
}

// What a receiver's comment says about its copy.
std::string outcome_text(const Air::Reception& r) {
    if (r.outcome == RxOutcome::Received) return r.corrupted ? "damaged: corrupted" : "received";
    if (r.outcome == RxOutcome::CrcError) return "damaged: crc-error";
    std::string text = std::string("missed: ") + rx_outcome_name(r.outcome);
    if (!r.detail.empty()) text += ": " + r.detail;
    return text;
}

}  // namespace

// The frequency goes high byte first: 868100000 Hz is 33 BE 27 A0.
std::array<std::uint8_t, LORATAP_LENGTH> loratap_bytes(const LoraTapHeader& h) {
    return {0,  // version
            0,  // padding
            0,
            std::uint8_t(LORATAP_LENGTH),  // header length, big-endian
            std::uint8_t(h.frequency_hz >> 24),
            std::uint8_t(h.frequency_hz >> 16),
            std::uint8_t(h.frequency_hz >> 8),
            std::uint8_t(h.frequency_hz),
            h.bandwidth,
            h.sf,
            h.packet_rssi,
            h.max_rssi,
            h.current_rssi,
            std::uint8_t(h.snr),
            h.sync_word};
}

LoraTapHeader loratap_header(const LoraPacket& p, const std::optional<double>& rx_dbm) {
    LoraTapHeader h{};
    h.frequency_hz = std::uint32_t(p.freq_hz);
    // 250000 Hz gives 2, 62500 Hz gives 0.
    h.bandwidth = std::uint8_t(p.bw_hz / 125000);
    h.sf = std::uint8_t(p.sf);
    h.sync_word = p.sync_word;
    const double offset =
        p.freq_hz < Sx1276::LF_PORT_BELOW_HZ ? Sx1276::RSSI_OFFSET_LF : Sx1276::RSSI_OFFSET_HF;
    const double floor_dbm = noise_floor_dbm(double(p.bw_hz));
    // The registers as the receiving SX1276 sets them (sim/devices/sx1276.cpp):
    // the ideal channel's fixed strong, clean values, or the copy's power.
    std::uint8_t pkt_rssi = Sx1276::PKT_RSSI_VALUE, pkt_snr = Sx1276::PKT_SNR_VALUE;
    const double power = rx_dbm.value_or(Sx1276::IDEAL_RSSI_DBM);
    if (rx_dbm) {
        const double snr = *rx_dbm - floor_dbm;
        pkt_snr = Sx1276::pkt_snr_value(snr);
        pkt_rssi = Sx1276::pkt_rssi_value(*rx_dbm, snr, p.freq_hz);
    }
    // Powers add in milliwatts, not in dB: a packet exactly at the noise floor reads about 3 dB
    // above it.
    const double current_mw = std::pow(10.0, floor_dbm / 10.0) + std::pow(10.0, power / 10.0);
    const long current = std::clamp(std::lround(10.0 * std::log10(current_mw) + offset), 0L, 255L);
    // Read back as the datasheet says: -157 + value, plus the SNR when it is negative.
    const double snr_db = double(std::int8_t(pkt_snr)) / 4.0;
    // Subtracting the offset turns the register value back into dBm before it is encoded on
    // LoRaTap's own scale. A pkt_snr of 0xEC is -20 quarter dB, so it lowers the result by 5 dB; a
    // positive SNR adds nothing.
    h.packet_rssi = loratap_rssi(double(pkt_rssi) - offset + std::min(snr_db, 0.0));
    h.current_rssi = loratap_rssi(double(current) - offset);
    h.max_rssi = h.current_rssi;
    h.snr = std::int8_t(pkt_snr);
    return h;
}

PcapWriter::PcapWriter(ByteSink& out, const std::string& application, const std::string& comment,
                       const std::vector<std::string>& boards, bool continued)
    : out_(out), boards_(boards) {
    // The boards must then come in the same order as in the existing file, since records refer to
    // its interface blocks by number. records() starts from 0 here too.
    if (continued) return;
    std::vector<std::uint8_t> shb;
    u32(shb, BYTE_ORDER_MAGIC);
    u16(shb, 1);  // version 1.0
    u16(shb, 0);
    u32(shb, 0xFFFFFFFF);  // section length: not given (a stream)
    u32(shb, 0xFFFFFFFF);
    option(shb, SHB_USERAPPL, application);
    option(shb, OPT_COMMENT, comment);
    end_of_options(shb);
    block(SECTION_HEADER, shb);
    std::vector<std::string> names{"air"};
    names.insert(names.end(), boards.begin(), boards.end());
    // The loop index is the interface number that record() takes: 0 for "air", i + 1 for
    // boards[i].
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::vector<std::uint8_t> idb;
        u16(idb, LINKTYPE_LORATAP);
        u16(idb, 0);
        u32(idb, SNAPLEN);
        option(idb, IF_NAME, names[i]);
        option(idb, IF_DESCRIPTION,
               i == 0 ? "packets on the air that no radio was listening for"
                      : "the SX1276 of board " + names[i]);
        // Written by hand because the value is a single byte, not text. Without this option
        // readers assume microseconds and the timestamps would be off by a factor of 1000.
        u16(idb, IF_TSRESOL);
        u16(idb, 1);
        idb.push_back(TSRESOL_NANOSECONDS);
        pad(idb);
        end_of_options(idb);
        block(INTERFACE_DESCRIPTION, idb);
    }
}

void PcapWriter::block(std::uint32_t type, const std::vector<std::uint8_t>& body) {
    // The 12 bytes are the type and the two copies of the total, one at each end so that a reader
    // can also walk backwards. The body must already be padded to a multiple of 4.
    const std::uint32_t total = std::uint32_t(body.size() + 12);
    std::vector<std::uint8_t> b;
    b.reserve(total);
    u32(b, type);
    u32(b, total);
    b.insert(b.end(), body.begin(), body.end());
    u32(b, total);
    // One write for the finished block, so the sink is never handed part of one.
    out_.write(b.data(), b.size());
}

void PcapWriter::record(std::uint32_t interface, Time t,
                        const std::array<std::uint8_t, LORATAP_LENGTH>& header,
                        const std::vector<std::uint8_t>& payload, const std::string& comment) {
    std::vector<std::uint8_t> epb;
    const std::uint64_t ns = t / NS;
    const std::uint32_t length = std::uint32_t(header.size() + payload.size());
    u32(epb, interface);
    // The 64-bit time is split high word first: 5 s is 5000000000 ns, written as 1 and 705032704.
    u32(epb, std::uint32_t(ns >> 32));
    u32(epb, std::uint32_t(ns));
    u32(epb, length);  // captured
    u32(epb, length);  // on the wire
    epb.insert(epb.end(), header.begin(), header.end());
    epb.insert(epb.end(), payload.begin(), payload.end());
    // Padding is not counted in the lengths above: a 10-byte payload makes 25 bytes of data,
    // followed by 3 zeros.
    pad(epb);
    option(epb, OPT_COMMENT, comment);
    end_of_options(epb);
    block(ENHANCED_PACKET, epb);
    ++records_;
}

void PcapWriter::report(const Air::Report& r) {
    const LoraPacket& p = r.sent.packet;
    const std::vector<std::uint8_t>& sent = r.sent.payload_on_air;
    if (r.receptions.empty()) {
        record(0, p.start, loratap_bytes(loratap_header(p, r.sent.rx_dbm)), sent,
               "on the air from " + p.from + ": no radio listening");
        return;
    }
    for (const Air::Reception& rx : r.receptions) {
        const auto at = std::find(boards_.begin(), boards_.end(), rx.board);
        // The second board in the list gets interface 2. A board that is not in the list falls
        // back to 0, the "air" interface.
        const std::uint32_t interface = at == boards_.end() ? 0 : std::uint32_t(1 + (at - boards_.begin()));
        // What the radio took in; a copy it missed: the bytes as sent.
        const bool heard = rx.outcome == RxOutcome::Received || rx.outcome == RxOutcome::CrcError;
        record(interface, p.start, loratap_bytes(loratap_header(p, rx.rx_dbm)),
               heard && rx.corrupted ? rx.payload : sent, outcome_text(rx) + " (from " + p.from + ")");
    }
}

}  // namespace sim
