// The air as Wireshark reads it: a pcapng capture whose packets carry a
// LoRaTap (version 0) header, link type 270.
//
// One interface per board, named by the board (frame.interface_name), and
// one named "air" for packets no radio was listening for; one record per
// copy a listening radio received or lost, on that radio's interface, with
// a comment (frame.comment) that says what became of it: "received",
// "damaged: crc-error", "damaged: corrupted" (bytes flipped, no CRC to show
// it), "missed: REASON: what the radio was doing". The record holds the
// bytes the receiver got (a missed copy: the bytes as sent), stamped with
// the packet's virtual start time (nanoseconds from the start of the run).
//
// The LoRaTap header is what the air knows of the copy: frequency,
// bandwidth (in 125 kHz steps: narrower ones read 0), SF, the packet's RSSI
// and SNR as RegPktRssiValue / RegPktSnrValue would give them, the current
// RSSI as RegRssiValue reads while the packet is on the air (its power over
// the noise floor; another packet overlapping it is not added), the strongest
// RSSI seen (the same), and the sender's sync word. RSSIs are dBm = -139 +
// value, clamped to 0 .. 255; the SNR is in quarter dB, signed.
//
// The section header names what made the file (shb_userappl) and, in its
// comment, the scenario and the air's seed. Each record goes out whole as it
// is made, so a reader on a FIFO sees it at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/host/output.h"

namespace sim {

// The 15 bytes of LoRaTap version 0, big-endian.
struct LoraTapHeader {
    std::uint32_t frequency_hz;
    std::uint8_t bandwidth;  // in 125 kHz steps
    std::uint8_t sf;
    std::uint8_t packet_rssi, max_rssi, current_rssi;  // dBm = -139 + value
    std::int8_t snr;                                   // quarter dB
    std::uint8_t sync_word;
};
constexpr std::size_t LORATAP_LENGTH = 15;
std::array<std::uint8_t, LORATAP_LENGTH> loratap_bytes(const LoraTapHeader& h);
// The header for a copy of `sent` that arrived with `rx_dbm` (unset: the
// ideal channel's strong, clean copy).
LoraTapHeader loratap_header(const LoraPacket& sent, const std::optional<double>& rx_dbm);

class PcapWriter {
public:
    // `application`: "linksim 0.3.0 (commit abc)"; `comment`: the scenario
    // and seed. The interfaces: "air", then each board in this order.
    // `continued`: the file has its header blocks already (a capture a run
    // from a snapshot goes on with): records only.
    PcapWriter(ByteSink& out, const std::string& application, const std::string& comment,
               const std::vector<std::string>& boards, bool continued = false);
    // A packet once every receiver has decided about it.
    void report(const Air::Report& r);
    std::uint64_t records() const { return records_; }

private:
    void block(std::uint32_t type, const std::vector<std::uint8_t>& body);
    void record(std::uint32_t interface, Time t, const std::array<std::uint8_t, LORATAP_LENGTH>& header,
                const std::vector<std::uint8_t>& payload, const std::string& comment);

    ByteSink& out_;
    std::vector<std::string> boards_;
    std::uint64_t records_ = 0;
};

}  // namespace sim
