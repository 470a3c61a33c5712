/*
 * Turns simulations and shell commands into plain values that a test can compare. One function
 * hooks a simulation's callbacks for the length of a run and collects what they report; another
 * runs a command and collects its output and exit status, and the folder helper goes through it.
 * Between calls nothing is kept here but the files on disk.
 */
#include "scenario_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace scenario {

std::string fresh_folder(const std::string& prefix, const std::string& name) {
    // The process ID keeps test processes running side by side apart; the same prefix and name
    // within one process empties the earlier folder.
    const std::string dir = ::testing::TempDir() + prefix + "_" + std::to_string(::getpid()) + "_" + name;
    shell("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    return dir;
}

void write_file(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so a command started next finds
    // the text written out.
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that is missing or empty copies nothing, and the result is "" for both.
    s << in.rdbuf();
    return s.str();
}

Shell shell(const std::string& command) {
    Shell r{-1, ""};
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // Output was read to its end first, so the command cannot be stuck on a full pipe while this
    // waits for it.
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string image_path(const std::string& relative) {
    const std::string path = std::string(LINK_IMAGE_DIR) + "/" + relative;
    if (!std::ifstream(path))
        ADD_FAILURE() << "image " << path << " is missing: build the images first (make target)";
    // The failure above is not fatal: the caller still gets the path and goes on.
    return path;
}

Recording run(sim::Simulation& simulation, sim::Time duration) {
    Recording r;
    simulation.on_packet = [&](const sim::LoraPacket& p) { r.packets.push_back(p); };
    simulation.on_trace = [&](const std::string& line) { r.trace.push_back(line); };
    simulation.on_diagnostic = [&](const sim::Diagnostic& d, std::uint32_t) {
        if (d.channel == sim::Channel::Notice)
            r.notices.push_back(d.board + " at " + sim::format_seconds(d.time) + " s: " + d.source + ": " +
                                d.message);
        else
            r.diagnostics.push_back(d.board + ": " + d.source + ": " + d.message);
    };
    // The end is an absolute time: with the clock at 10 s, a duration of 5 s runs to 15 s.
    simulation.run(simulation.now() + duration);
    // The callbacks hold a reference to the local recording, so they must not outlast this call.
    simulation.on_packet = nullptr;
    simulation.on_trace = nullptr;
    simulation.on_diagnostic = nullptr;
    return r;
}

std::string payload_text(const sim::LoraPacket& p) { return std::string(p.payload.begin(), p.payload.end()); }

std::string json_field(const std::string& line, const std::string& key) {
    // With the quotes and colon in the pattern, key "t" does not match inside "start".
    const std::string k = "\"" + key + "\":";
    const auto pos = line.find(k);
    if (pos == std::string::npos) return "";
    auto start = pos + k.size();
    if (line[start] == '"') {
        const auto end = line.find('"', start + 1);
        return line.substr(start + 1, end - start - 1);
    }
    // An unquoted value ends at a comma or brace: {"n":12,"m":3} gives 12 for n and 3 for m.
    auto end = line.find_first_of(",}", start);
    return line.substr(start, end - start);
}

}  // namespace scenario
