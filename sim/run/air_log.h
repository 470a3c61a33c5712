// The air log: one JSON line per packet put on the air, with who received
// it and why the others did not.
#pragma once

#include <string>

#include "sim/air/air.h"

namespace sim {

// One air-log line (JSON, no newline) for a packet, with who received it
// and why the others did not when the report is given.
std::string air_log_line(const LoraPacket& packet, const Air::Report* report = nullptr);

}  // namespace sim
