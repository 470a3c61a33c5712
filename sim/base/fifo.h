// A first-in first-out queue in one block of memory that is reused: once it
// has held its largest number of entries, pushing and popping allocate
// nothing (a std::deque allocates and frees a block every few hundred
// bytes it moves). It holds at most the peak it has reached, in a block of
// the next power of two.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace sim {

template <class T>
class Fifo {
public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    T& front() { return slots_[head_]; }
    const T& front() const { return slots_[head_]; }
    const T& operator[](std::size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }

    void push_back(T value) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(value);
        ++count_;
    }
    void pop_front() {
        slots_[head_] = T{};  // let go of what the entry owns now, not when it is overwritten
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
    }
    void clear() {
        while (count_ != 0) pop_front();
        head_ = 0;
    }

private:
    void grow() {
        std::vector<T> bigger(slots_.empty() ? 8 : 2 * slots_.size());
        for (std::size_t i = 0; i < count_; ++i)
            bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;  // size a power of two (or 0)
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace sim
