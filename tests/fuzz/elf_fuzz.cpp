// ELF files: any bytes either load or are refused with a LoadError, in time
// and memory that follow the file's size.
#include <vector>

#include "fuzz_target.h"
#include "sim/loader/image_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)sim::load_elf(std::vector<std::uint8_t>(data, data + size), "fuzz.elf");
    } catch (const sim::LoadError&) {
    }
    return 0;
}
