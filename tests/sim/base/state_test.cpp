// The saved-state stream: what a reader refuses. A truncated or altered
// stream stops with a StateError naming the section it was in, and no
// length read from the stream makes the reader allocate more than the
// stream still holds (a count of 2^60 is refused before anything is
// allocated for it: under ASan an attempt would abort the test).
#include "sim/base/state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using sim::StateError;
using sim::StateReader;
using sim::StateWriter;

// A stream with a bit of everything, in two nested sections.
std::vector<std::uint8_t> sample() {
    StateWriter w;
    w.begin("OUTER");
    w.u32(0xDEADBEEF);
    w.begin("INNER");
    w.u8(7);
    w.boolean(true);
    w.u64(1ull << 40);
    w.i64(-5);
    w.f64(2.5);
    w.str("hello");
    w.pods(std::vector<std::uint16_t>{1, 2, 3});
    w.end();
    w.u32(42);
    w.end();
    return w.take();
}

// Reads sample() back, checking every value.
void read_sample(StateReader& r) {
    r.begin("OUTER");
    EXPECT_EQ(r.u32(), 0xDEADBEEFu);
    r.begin("INNER");
    EXPECT_EQ(r.u8(), 7);
    EXPECT_TRUE(r.boolean());
    EXPECT_EQ(r.u64(), 1ull << 40);
    EXPECT_EQ(r.i64(), -5);
    EXPECT_EQ(r.f64(), 2.5);
    EXPECT_EQ(r.str(), "hello");
    EXPECT_EQ(r.pods<std::uint16_t>(), (std::vector<std::uint16_t>{1, 2, 3}));
    r.end();
    EXPECT_EQ(r.u32(), 42u);
    r.end();
}

TEST(StateStream, ReadsBackWhatWasWritten) {
    const auto s = sample();
    StateReader r(s);
    read_sample(r);
    EXPECT_TRUE(r.at_end());
}

TEST(StateStream, EveryTruncationIsRefusedNamingTheSection) {
    const auto s = sample();
    for (std::size_t n = 0; n < s.size(); ++n) {
        SCOPED_TRACE(n);
        StateReader r(s.data(), n);
        try {
            read_sample(r);
            ADD_FAILURE() << "read " << n << " bytes of " << s.size() << " as a whole stream";
        } catch (const StateError& e) {
            EXPECT_NE(std::string(e.what()).find("ends early"), std::string::npos) << e.what();
        }
    }
}

// Offsets into sample(): the tag "OUTER" (8 + 5), OUTER's length (8), the
// u32 (4), the tag "INNER" (8 + 5), INNER's length (8), then its values.
constexpr std::size_t OUTER_TAG = 8, OUTER_LEN = 13, INNER_TAG = 8 + 5 + 8 + 4 + 8, INNER_LEN = INNER_TAG + 5,
                      INNER_BODY = INNER_LEN + 8, BOOL_AT = INNER_BODY + 1,
                      STR_LEN = INNER_BODY + 1 + 1 + 8 + 8 + 8, POD_COUNT = STR_LEN + 8 + 5;

void put_u64(std::vector<std::uint8_t>& s, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Damage {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> alter;
    const char* message;  // what the error says, with where
};

TEST(StateStream, AnAlteredStreamIsRefusedNamingTheSection) {
    const std::vector<Damage> cases{
        {"another tag", [](auto& s) { s[OUTER_TAG] = 'X'; },
         "expected the section \"OUTER\", found \"XUTER\""},
        {"an inner tag", [](auto& s) { s[INNER_TAG + 4] = 'Z'; },
         "in OUTER: expected the section \"INNER\", found \"INNEZ\""},
        {"a section longer than the stream", [](auto& s) { put_u64(s, OUTER_LEN, 1ull << 62); },
         "ends early"},
        {"a section longer than its parent", [](auto& s) { put_u64(s, INNER_LEN, 200); },
         "in OUTER: it ends early"},
        {"a section longer than what is read of it",
         [](auto& s) {
             put_u64(s, INNER_LEN, 54);  // one byte more: the u32 after it starts inside
         },
         "in OUTER: the section \"INNER\" holds more than was read"},
        {"a flag that is 2", [](auto& s) { s[BOOL_AT] = 2; }, "in OUTER/INNER: a flag is neither 0 nor 1"},
        {"a string of 2^60 bytes", [](auto& s) { put_u64(s, STR_LEN, 1ull << 60); },
         "in OUTER/INNER: it ends early"},
        {"a list of 2^60 items", [](auto& s) { put_u64(s, POD_COUNT, 1ull << 60); },
         "in OUTER/INNER: a list is longer than what is left"},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        auto s = sample();
        d.alter(s);
        StateReader r(s);
        try {
            read_sample(r);
            ADD_FAILURE() << "read as a whole stream";
        } catch (const StateError& e) {
            EXPECT_NE(std::string(e.what()).find(d.message), std::string::npos) << e.what();
        }
    }
}

TEST(StateStream, ACountIsCheckedAgainstWhatIsLeftBeforeAnythingIsAllocated) {
    StateWriter w;
    w.begin("LIST");
    w.u64(1ull << 60);
    w.u64(1);
    w.end();
    const auto s = w.take();
    StateReader r(s);
    r.begin("LIST");
    try {
        r.count(8);
        ADD_FAILURE() << "a count of 2^60 items of 8 bytes in a 16-byte section";
    } catch (const StateError& e) {
        EXPECT_NE(std::string(e.what()).find("in LIST: a count is larger than what is left"),
                  std::string::npos)
            << e.what();
    }
}

TEST(StateStream, AMismatchIsToldApartFromDamage) {
    const auto s = sample();
    StateReader r(s);
    r.begin("OUTER");
    try {
        r.mismatch("saved from another image");
    } catch (const StateError& e) {
        EXPECT_EQ(std::string(e.what()), "snapshot does not fit in OUTER: saved from another image");
    }
}

}  // namespace
