// Start-up probe: an image with no peripherals whose globals show what the
// start-up code did before main. Run in the simulator, its symbols tell:
//   probe_status  PROBE_DONE when main ran to its end, plus one bit per fault
//   probe_text    the formatted print of a fixed int and float
// main then returns on purpose: the core must park in _main_returned.
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {

// Odd sizes and byte-wide values catch a copy that only moves whole words.
volatile std::uint32_t probe_data_word = 0x1234ABCD;
volatile std::uint8_t probe_data_bytes[7] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
volatile float probe_data_float = 300.5625f;

// Zero-initialised globals: RAM holds garbage at power-up, only start-up
// clears them.
volatile std::uint32_t probe_bss_words[33];
volatile std::uint8_t probe_bss_byte;

volatile std::uint32_t probe_status;
char probe_text[32];

}  // extern "C"

namespace {

constexpr std::uint32_t PROBE_DONE = 0x80000000;
constexpr std::uint32_t PROBE_BAD_ARGC = 1 << 0;
constexpr std::uint32_t PROBE_BAD_ARGV = 1 << 1;
constexpr std::uint32_t PROBE_BAD_DATA = 1 << 2;
constexpr std::uint32_t PROBE_BAD_BSS = 1 << 3;
constexpr std::uint32_t PROBE_BAD_TEXT = 1 << 4;

constexpr std::uint8_t EXPECTED_BYTES[7] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
constexpr char EXPECTED_TEXT[] = "-42 300.562500";

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t status = PROBE_DONE;
    if (argc != 0) status |= PROBE_BAD_ARGC;
    if (argv != nullptr) status |= PROBE_BAD_ARGV;

    if (probe_data_word != 0x1234ABCD) status |= PROBE_BAD_DATA;
    for (std::size_t i = 0; i < sizeof EXPECTED_BYTES; ++i) {
        if (probe_data_bytes[i] != EXPECTED_BYTES[i]) status |= PROBE_BAD_DATA;
    }

    for (std::size_t i = 0; i < sizeof probe_bss_words / sizeof probe_bss_words[0]; ++i) {
        if (probe_bss_words[i] != 0) status |= PROBE_BAD_BSS;
    }
    if (probe_bss_byte != 0) status |= PROBE_BAD_BSS;

    // %f goes through soft-float and newlib's dtoa, which allocates (sbrk).
    std::snprintf(probe_text, sizeof probe_text, "%d %f", -42, static_cast<double>(probe_data_float));
    if (std::strcmp(probe_text, EXPECTED_TEXT) != 0) status |= PROBE_BAD_TEXT;

    probe_status = status;
    return 0;
}
