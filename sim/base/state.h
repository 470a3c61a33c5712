// The saved state of a run: a flat little-endian byte stream that each model
// writes its own mutable state into and reads back from, in the same order.
// A model is rebuilt from its configuration (the scenario, the images) the
// same way as at the start of the run and then given its state: what is
// saved is only what a run changes.
//
// Sections are tagged ("CORE", "UART2", ...) with their length, so a reader
// that meets a section it did not expect, or one that is shorter or longer
// than what it reads, stops with a message naming it rather than reading
// another model's bytes as its own. Every length read is checked against
// what is left of the input: a damaged file cannot make a load allocate more
// than the file holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace sim {

class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StateWriter {
public:
    // A stream made for a digest of the state (a debugger comparing boards), never loaded:
    // what only makes a run faster (fast-forward's notes of the last poll) is left out, so two
    // boards in the same state however they got there give the same bytes.
    bool digest = false;

    void u8(std::uint8_t v) { out_.push_back(v); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void u32(std::uint32_t v) { put(v); }
    void u64(std::uint64_t v) { put(v); }
    void i64(std::int64_t v) { put(v); }
    void f64(double v) { put(v); }
    void bytes(const void* src, std::size_t n) {
        if (n == 0) return;
        const auto* p = static_cast<const std::uint8_t*>(src);
        out_.insert(out_.end(), p, p + n);
    }
    // A length-prefixed byte string.
    void str(const std::string& s) {
        u64(s.size());
        bytes(s.data(), s.size());
    }
    template <class T>
    void pod(const T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes(&v, sizeof v);
    }
    template <class T>
    void pods(const std::vector<T>& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        u64(v.size());
        if (!v.empty()) bytes(v.data(), v.size() * sizeof(T));  // an empty one's data() may be null
    }

    // A section: begin(tag) ... end(). Sections nest.
    void begin(const char* tag) {
        str(tag);
        open_.push_back(out_.size());
        u64(0);  // its length, patched by end()
    }
    void end() {
        if (open_.empty()) throw std::logic_error("StateWriter::end without begin");
        const std::size_t at = open_.back();
        open_.pop_back();
        const std::uint64_t len = out_.size() - at - sizeof(std::uint64_t);
        std::memcpy(out_.data() + at, &len, sizeof len);
    }

    std::size_t size() const { return out_.size(); }
    const std::vector<std::uint8_t>& data() const { return out_; }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    template <class T>
    void put(T v) {
        bytes(&v, sizeof v);
    }
    std::vector<std::uint8_t> out_;
    std::vector<std::size_t> open_;
};

class StateReader {
public:
    StateReader(const std::uint8_t* bytes, std::size_t size) : p_(bytes), end_(bytes + size) {}
    explicit StateReader(const std::vector<std::uint8_t>& v) : StateReader(v.data(), v.size()) {}

    std::uint8_t u8() { return get<std::uint8_t>(); }
    bool boolean() {
        const std::uint8_t v = u8();
        if (v > 1) fail("a flag is neither 0 nor 1");
        return v != 0;
    }
    std::uint32_t u32() { return get<std::uint32_t>(); }
    std::uint64_t u64() { return get<std::uint64_t>(); }
    std::int64_t i64() { return get<std::int64_t>(); }
    double f64() { return get<double>(); }
    void bytes(void* dst, std::size_t n) {
        need(n);
        if (n == 0) return;
        std::memcpy(dst, p_, n);
        p_ += n;
    }
    std::string str() {
        const std::uint64_t n = u64();
        need(n);
        std::string s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
        p_ += n;
        return s;
    }
    template <class T>
    T pod() {
        static_assert(std::is_trivially_copyable_v<T>);
        T v;
        bytes(&v, sizeof v);
        return v;
    }
    template <class T>
    std::vector<T> pods() {
        static_assert(std::is_trivially_copyable_v<T>);
        const std::uint64_t n = u64();
        if (n > left() / sizeof(T)) fail("a list is longer than what is left");
        std::vector<T> v(static_cast<std::size_t>(n));
        if (n != 0) bytes(v.data(), v.size() * sizeof(T));
        return v;
    }
    // A count of items each at least `min_item_bytes` long, checked against
    // what is left before anything is allocated for them.
    std::uint64_t count(std::size_t min_item_bytes) {
        const std::uint64_t n = u64();
        if (min_item_bytes != 0 && n > left() / min_item_bytes) fail("a count is larger than what is left");
        return n;
    }

    void begin(const char* tag) {
        const std::string got = str();
        if (got != tag) fail("expected the section \"" + std::string(tag) + "\", found \"" + got + "\"");
        const std::uint64_t len = u64();
        need(len);
        open_.push_back({p_ + len, tag});
    }
    void end() {
        if (open_.empty()) throw std::logic_error("StateReader::end without begin");
        const Open o = open_.back();
        open_.pop_back();
        if (p_ != o.end)
            fail("the section \"" + o.tag + "\" holds " +
                 (p_ < o.end ? "more than was read" : "less than was read"));
    }

    std::size_t left() const { return static_cast<std::size_t>(limit() - p_); }
    bool at_end() const { return p_ == end_; }
    [[noreturn]] void fail(const std::string& what) const {
        throw StateError("snapshot damaged" + where() + what);
    }
    // A well-formed stream that is not of this model (another image, other
    // clocks, another source): refused, named by the section.
    [[noreturn]] void mismatch(const std::string& what) const {
        throw StateError("snapshot does not fit" + where() + what);
    }

private:
    struct Open {
        const std::uint8_t* end;
        std::string tag;
    };
    const std::uint8_t* limit() const { return open_.empty() ? end_ : open_.back().end; }
    std::string where() const {
        std::string w;
        for (const Open& o : open_) w += (w.empty() ? " in " : "/") + o.tag;
        return w + ": ";
    }
    void need(std::uint64_t n) const {
        if (n > left()) fail("it ends early");
    }
    template <class T>
    T get() {
        T v;
        bytes(&v, sizeof v);
        return v;
    }
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::vector<Open> open_;
};

}  // namespace sim
