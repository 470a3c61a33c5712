// printf into a std::string: the one formatter behind every message the
// simulator writes ("write of 0x%02X to read-only %s"). Header-only, so the
// self-contained libraries (the image loaders) use it without linking
// anything. SIM_PRINTF lets the compiler check each format against its
// arguments.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#define SIM_PRINTF(format_index, first_argument) __attribute__((format(printf, format_index, first_argument)))

namespace sim {

inline std::string vformat(const char* fmt, std::va_list args) {
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, again);
    va_end(again);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);  // C++17: data() is writable, with room for the NUL
    return out;
}

inline std::string format(const char* fmt, ...) SIM_PRINTF(1, 2);
inline std::string format(const char* fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    std::string out = vformat(fmt, args);
    va_end(args);
    return out;
}

}  // namespace sim
