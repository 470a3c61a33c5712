// printf into a std::string, strprintf("write of 0x%02X to read-only %s",
// v, name): the one formatter behind the simulator's messages, so no file
// keeps a hex helper of its own. Header-only, so the self-contained libraries
// (the image loaders) use it without linking anything. SIM_PRINTF lets the
// compiler check each format against its arguments.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#define SIM_PRINTF(format_index, first_argument) __attribute__((format(printf, format_index, first_argument)))

namespace sim {

inline std::string vstrprintf(const char* fmt, std::va_list args) {
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, again);
    va_end(again);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    // C++17: data() is writable, and the string keeps room for the NUL.
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    return out;
}

inline std::string strprintf(const char* fmt, ...) SIM_PRINTF(1, 2);
inline std::string strprintf(const char* fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    std::string out = vstrprintf(fmt, args);
    va_end(args);
    return out;
}

}  // namespace sim
