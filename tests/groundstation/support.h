// Shared by the ground station's tests: recorded streams, decoding a
// stream in chunks of a chosen size, and records as short comparable text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder.h"

namespace groundstation::test {

// Names a table's cases by their `name` member.
struct CaseName {
    template <typename T>
    std::string operator()(const ::testing::TestParamInfo<T>& p) const {
        return p.param.name;
    }
};

// A file, whole ("" if it cannot be read).
std::string read_file(const std::string& path);
// A file of tests/groundstation/data, whole.
std::string data_file(const std::string& name);

// Every record of `stream`, fed `chunk` bytes at a time, then finished.
std::vector<Record> decode(const std::string& stream, std::size_t chunk);

// One record as text that shows every decoded field and flag, e.g.
// "gps 12:00:07.00 lat=48.1173000 lon=11.5167000 q=1 sats=19 hdop=0.71
// alt=580.0 geoid=48.0 checksum=good".
std::string summary(const Record& r);
std::vector<std::string> summaries(const std::vector<Record>& records);

// Empty when the records cover `stream_size` bytes exactly, in order, one
// after the other, numbered 1, 2, 3, ...; else what is wrong.
std::string tiling_fault(const std::vector<Record>& records, std::size_t stream_size);

}  // namespace groundstation::test
