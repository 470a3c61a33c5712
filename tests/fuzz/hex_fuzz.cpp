// Intel HEX files: any text either loads or is refused with a LoadError.
#include <sstream>
#include <string>

#include "fuzz_target.h"
#include "sim/loader/image_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        (void)sim::load_intel_hex(in, "fuzz.hex");
    } catch (const sim::LoadError&) {
    }
    return 0;
}
