// The SHA-256 of a file or of bytes, in lower-case hex: what a snapshot
// records of each image and scenario file it was made with (nettle's, a
// Debian package: tools/setup.sh).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

std::string sha256_hex(const std::uint8_t* data, std::size_t n);
// std::runtime_error "cannot read WHAT PATH: REASON" when the file cannot be read.
std::string sha256_file(const std::string& path, const std::string& what);

}  // namespace sim
