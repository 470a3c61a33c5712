// Campaign files: any bytes are read as a campaign of a small scenario
// (written once beside it); every point of the grid is checked by the
// scenario reader. The only way out is a CampaignError whose message names
// the campaign file first.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_target.h"
#include "sim/cli/campaign.h"

namespace {

const std::string& folder() {
    static const std::string dir = [] {
        char name[] = "/tmp/campaign-fuzz.XXXXXX";
        const char* made = mkdtemp(name);
        if (!made) std::abort();
        std::ofstream(std::string(made) + "/link.toml")
            << "duration = \"5s\"\n[air]\nseed = 1\n[[board]]\nname = \"halvyn\"\nimage = \"h.hex\"\n"
               "position = \"48.1173,11.5167,547\"\n[[board]]\nname = \"corvel\"\nimage = \"c.hex\"\n"
               "position = \"48.1173,11.5187,547\"\n";
        return std::string(made);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = folder() + "/fuzz.toml";
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        sim::parse_campaign(text, path);
    } catch (const sim::CampaignError& e) {
        if (std::string(e.what()).find(path) != 0) std::abort();  // names the file first
    }
    return 0;
}
