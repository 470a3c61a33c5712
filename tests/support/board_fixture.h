// A board model with the driver code's register layer routed into it. Each
// test starts from a board at reset, time 0.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "model_backend.h"
#include "sim/board/board.h"
#include "sim/devices/sx1276.h"

namespace testing_support {

// One SX1276 register access as the chip saw it on the SPI bus.
struct RadioAccess {
    bool write;
    std::uint8_t address;
    std::uint8_t value;  // written value, or the value read
    bool operator==(const RadioAccess& o) const {
        return write == o.write && address == o.address && value == o.value;
    }
};
inline RadioAccess W(std::uint8_t a, std::uint8_t v) { return {true, a, v}; }
inline RadioAccess R(std::uint8_t a, std::uint8_t v) { return {false, a, v}; }
void PrintTo(const RadioAccess& a, std::ostream* os);

class BoardFixture : public ::testing::Test {
protected:
    BoardFixture();
    ~BoardFixture() override;

    sim::Time now() { return board.scheduler().now(); }

    // The radio's SPI transactions decoded as two-byte register accesses; a
    // transaction of any other length fails the test.
    std::vector<RadioAccess> radio_accesses();
    // Misuse and model-gap reports, one per line, for failure messages.
    std::string diagnostics_text();

    sim::Board board;
    ModelBackend backend{board};
};

}  // namespace testing_support
