// Every fuzz target is one LLVMFuzzerTestOneInput over one parser of outside
// input. Built two ways: with clang's libFuzzer (`make fuzz`, the fuzz
// preset) to search for inputs that crash, hang or trip a sanitizer, and with
// replay_main.cpp in the test build, where ctest runs each target once over
// its saved corpus, so an input that once broke a parser keeps failing CI
// if it breaks again.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
