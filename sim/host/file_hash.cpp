/*
 * Computes SHA-256 digests of memory or of a file and returns them as hex text. A file is fed to
 * the hash in 64 KiB pieces, so its size does not affect the memory used.
 */
#include "sim/host/file_hash.h"

#include <nettle/sha2.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace sim {

namespace {

// The high half of each byte comes first, and leading zeros stay: 0x0a gives "0a".
std::string hex(const std::uint8_t* digest, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

}  // namespace

std::string sha256_hex(const std::uint8_t* data, std::size_t n) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, n, data);
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    return hex(digest, sizeof digest);
}

std::string sha256_file(const std::string& path, const std::string& what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + what + " " + path + ": " + std::strerror(errno));
    sha256_ctx ctx;
    sha256_init(&ctx);
    std::vector<char> buf(64 * 1024);
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        // The last, short read sets the stream's fail state but still delivers bytes, so the count
        // is what decides. An empty file hashes no bytes.
        const std::streamsize got = in.gcount();
        if (got > 0) sha256_update(&ctx, std::size_t(got), reinterpret_cast<const std::uint8_t*>(buf.data()));
    }
    // The loop ends on a read error as well as at end of file; only bad() tells them apart.
    if (in.bad()) throw std::runtime_error("cannot read " + what + " " + path + ": " + std::strerror(errno));
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    return hex(digest, sizeof digest);
}

}  // namespace sim
