// Records as text for people: one plain line per record for the terminal
// and the page's list, and the escaping that keeps a stray control byte from
// breaking a line, a CSV row or a terminal.
#pragma once

#include <string>
#include <string_view>

#include "decoder.h"

namespace groundstation {

// Printable ASCII as it is; backslash, control bytes and bytes above 0x7E
// as \\, \r, \n, \t or \xNN, so the text is one line and says every byte.
std::string escape_bytes(std::string_view bytes);

// "gps 12:00:07.00 48.1173000 11.5167000 580.0 m 19 sats hdop 0.71",
// "altimeter 555 m", "unknown 10 bytes "$ABCDEFGHI"", with what is wrong
// with a GPS record in brackets ("[bad checksum]", "[cut short]", ...).
std::string describe(const Record& r);

// What is wrong with a GPS record, "" for a good one: "bad checksum",
// "cut short", "empty", "unterminated", the malformed field (its text
// escaped as escape_bytes does); comma-separated.
std::string gps_flags(const GpsRecord& g);

}  // namespace groundstation
