// Intel HEX as written by xc32-bin2hex, objcopy -O ihex and pic32prog:
// 00 data, 01 end of file, 02 extended segment address, 03 start segment
// address, 04 extended linear address, 05 start linear address.
#include <cctype>
#include <string>
#include <vector>

#include "sim/base/format.h"
#include "sim/loader/flash_store.h"
#include "sim/loader/image_loader.h"

namespace sim {

using loader_detail::Store;

namespace {

// Unscoped, so that the raw type byte of a record can be switched on directly.
enum RecordType : std::uint8_t {
    kData = 0x00,
    kEndOfFile = 0x01,
    kExtendedSegmentAddress = 0x02,
    kStartSegmentAddress = 0x03,
    kExtendedLinearAddress = 0x04,
    kStartLinearAddress = 0x05,
};

// Returns -1 for a non-hex character. The loader checks the whole line with it first, so the later
// conversion does not meet -1.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string printable(char c) {
    // isprint is undefined for negative values, which a plain char above 0x7F may have.
    const auto u = static_cast<unsigned char>(c);
    if (std::isprint(u)) return std::string("'") + c + "'";
    return strprintf("byte 0x%02X", u);
}

// Does no bounds check: the caller makes sure that b[at + 1] exists. The 32-bit result leaves room
// for the shifts by 16 in the callers.
std::uint32_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 8 | b[at + 1];
}

}  // namespace

// Takes one record per line and checks its characters, length, byte count and checksum before
// acting on it. The first fault throws LoadError, so a partly filled image is not returned.
FlashImage load_intel_hex(std::istream& in, const std::string& name) {
    FlashImage image;
    image.source = name;
    image.format = ImageFormat::IntelHex;

    // Line that first wrote each cell, so an overlap names both records.
    std::vector<std::uint32_t> writer_line(loader_detail::kCellCount, 0);

    // Stays in force across data records until the next type-02 or type-04 record. Before the
    // first of them, offsets count from address 0.
    std::uint32_t base = 0;     // from the last type-02 or type-04 record
    bool segment_mode = false;  // type 02: the 16-bit offset wraps inside the segment
    // 0 means that no end-of-file record was seen, which works because line numbers start at 1.
    std::size_t eof_line = 0;
    std::size_t records = 0;
    std::size_t last_record_line = 0;
    std::size_t line_no = 0;
    std::string line;
    std::vector<std::uint8_t> bytes;

    while (std::getline(in, line)) {
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.pop_back();  // CRLF files
        if (line.empty()) continue;
        // Throws in every case, so the code after a call to it can rely on the tested condition.
        auto fail = [&](const std::string& what) { throw LoadError(name, std::to_string(line_no), what); };
        // Sits after the blank-line skip, so empty lines may follow the end-of-file record but
        // nothing else may.
        if (eof_line != 0) fail("data after the end-of-file record on line " + std::to_string(eof_line));
        if (line[0] != ':') fail("a record must start with ':', found " + printable(line[0]));

        // Index 0 is the colon, and columns are reported from 1, hence i + 1 in the message.
        for (std::size_t i = 1; i < line.size(); ++i)
            if (hex_digit(line[i]) < 0)
                fail("non-hex character " + printable(line[i]) + " at column " + std::to_string(i + 1));
        const std::size_t digits = line.size() - 1;
        if (digits % 2 != 0) fail("odd number of hex digits (" + std::to_string(digits) + ")");
        // Ten digits are the five bytes present even in a record without data; without this check,
        // data_len below would wrap around.
        if (digits < 10)
            fail("record too short: " + std::to_string(digits) +
                 " hex digits, a record needs at least 10 (count, address, type, checksum)");

        bytes.clear();
        // Steps over digit pairs after the colon; the even digit count guarantees that line[i + 1]
        // exists.
        for (std::size_t i = 1; i < line.size(); i += 2)
            bytes.push_back(static_cast<std::uint8_t>(hex_digit(line[i]) << 4 | hex_digit(line[i + 1])));

        const std::size_t count = bytes[0];
        const std::size_t data_len = bytes.size() - 5;
        if (count != data_len)
            fail(strprintf("byte count 0x%02zX (%zu) does not match the record, which holds %zu data bytes",
                           count, count, data_len));

        std::uint8_t sum = 0;
        // The sum is kept modulo 256 and leaves out the last byte, the checksum itself.
        for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
        // The checksum is the two's complement of the sum. For :00000001FF the bytes add up to
        // 0x01, and 0x100 - 0x01 is 0xFF. A sum of 0 gives 0x100, which the cast turns into 0.
        const std::uint8_t expected = static_cast<std::uint8_t>(0x100 - sum);
        const std::uint8_t found = bytes.back();
        if (expected != found)
            fail(strprintf("checksum error: expected 0x%02X, found 0x%02X", expected, found));

        ++records;
        // Remembered for the truncation message, which would otherwise point at a trailing blank
        // line.
        last_record_line = line_no;
        const std::uint32_t offset = be16(bytes, 1);
        const std::uint8_t type = bytes[3];
        const std::size_t data = 4;  // index of the first data byte
        // Must run before be16 reads the payload, since a record that is too short would yield its
        // checksum, or bytes past the end, as data.
        auto need_length = [&](std::size_t n, const char* what) {
            if (data_len != n)
                fail(strprintf("%s record (type 0x%02X) must hold %zu data bytes, this one holds %zu", what,
                               type, n, data_len));
        };

        switch (type) {
            case kData:
                for (std::size_t i = 0; i < data_len; ++i) {
                    // With offset 0xFFFF, the second byte goes to base + 0 in segment mode and to
                    // base + 0x10000 in linear mode. Segment addresses reach at most 0xFFFF0 +
                    // 0xFFFF = 0x10FFEF, below both flash regions, so a data byte in that mode
                    // ends as OutsideFlash.
                    const std::uint32_t addr = segment_mode ? base + ((offset + i) & 0xFFFFu)
                                                            : base + offset + static_cast<std::uint32_t>(i);
                    std::uint8_t previous = 0;
                    switch (loader_detail::store_byte(image, addr, bytes[data + i], previous)) {
                        case Store::Ok:
                            // Ok means the address has a cell, so cell_index holds a value. A
                            // repeat with an equal value also comes here and replaces the line
                            // number, so a later conflict names the latest record that wrote the
                            // byte.
                            writer_line[*loader_detail::cell_index(addr)] =
                                static_cast<std::uint32_t>(line_no);
                            break;
                        case Store::OutsideFlash:
                            fail(strprintf("data at 0x%08X is outside flash; flash is %s", addr,
                                           loader_detail::kFlashRegions));
                            break;
                        case Store::Conflict:
                            // The mask bit behind a Conflict was set by an earlier Ok, so
                            // writer_line already holds a real line number.
                            fail(strprintf(
                                "byte at 0x%08X written twice with different values: 0x%02X on line %u, "
                                "now 0x%02X",
                                addr, previous, writer_line[*loader_detail::cell_index(addr)],
                                bytes[data + i]));
                            break;
                    }
                }
                break;
            case kEndOfFile:
                need_length(0, "end-of-file");
                // Reading goes on after this record, so that anything but blank lines behind it is
                // reported.
                eof_line = line_no;
                break;
            case kExtendedSegmentAddress:
                need_length(2, "extended segment address");
                // The segment counts in units of 16 bytes: 0x1000 gives base 0x10000. It replaces
                // the earlier base instead of adding to it.
                base = be16(bytes, data) << 4;
                segment_mode = true;
                break;
            case kExtendedLinearAddress:
                need_length(2, "extended linear address");
                // Supplies the upper half of the address: 0x9D00 gives 0x9D000000. The base keeps
                // the view used in the file, and store_byte resolves it to a cell.
                base = be16(bytes, data) << 16;
                segment_mode = false;
                break;
            case kStartSegmentAddress:
                need_length(4, "start segment address");
                // CS is the first half and IP the second: 12 34 56 78 is stored as 0x12345678. A
                // later record of this type replaces the value.
                image.start_segment = be16(bytes, data) << 16 | be16(bytes, data + 2);
                break;
            case kStartLinearAddress:
                need_length(4, "start linear address");
                // Kept as written and not checked against flash.
                image.entry = be16(bytes, data) << 16 | be16(bytes, data + 2);
                break;
            default:
                fail(strprintf(
                    "unknown record type 0x%02X (known: 00 data, 01 end of file, 02..05 addresses)", type));
        }
    }
    // Comes before the checks below, or a failed read would be reported as an empty or truncated
    // file. The line that could not be read is the one after the last counted.
    if (in.bad()) throw LoadError(name, std::to_string(line_no + 1), "read error");
    // Also reached when the input holds nothing but blank lines.
    if (records == 0) throw LoadError(name, "", "empty file: no Intel HEX records");
    // Each line carries its own checksum, so a file cut off between two lines shows only by the
    // missing type-01 record.
    if (eof_line == 0)
        throw LoadError(name, std::to_string(last_record_line),
                        "no end-of-file record (type 01) after the last record: the file is truncated");
    return image;
}

}  // namespace sim
