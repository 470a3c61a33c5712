#include "sim/core/zeroed_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace sim {
namespace {

std::size_t whole_pages(std::size_t bytes) {
    static const std::size_t page = [] {
        const long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? std::size_t(p) : std::size_t(4096);
    }();
    return std::max<std::size_t>((bytes + page - 1) / page, 1) * page;
}

void* map_block(std::size_t bytes, int prot, int flags) {
    void* p = mmap(nullptr, bytes, prot, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // The tables are sparse: a huge page for a few written bytes would cost
    // 2 MB where a page costs 4 KB.
    madvise(p, bytes, MADV_NOHUGEPAGE);
    return p;
}

class Pool {
public:
    explicit Pool(int prot) : prot_(prot) {}
    ~Pool() {
        for (const auto& [base, bytes] : chunks_) munmap(base, bytes);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void* take(std::size_t bytes) {
        bytes = whole_pages(bytes);
        if (bytes >= ZeroedPages::CHUNK_BYTES / 4) return map_block(bytes, prot_, MAP_NORESERVE);
        char* again = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            std::vector<char*>& given = free_[bytes];
            if (given.empty()) return carve(bytes);
            again = given.back();
            given.pop_back();
        }
        // What was written to it goes back to the host: it reads zero again.
        if (madvise(again, bytes, MADV_DONTNEED) != 0) std::memset(again, 0, bytes);
        return again;
    }

    void give_back(void* block, std::size_t bytes) {
        bytes = whole_pages(bytes);
        char* const p = static_cast<char*>(block);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            auto chunk = chunks_.upper_bound(p);
            if (chunk != chunks_.begin() && p < (--chunk)->first + chunk->second) {
                free_[bytes].push_back(p);
                return;
            }
        }
        munmap(block, bytes);  // a mapping of its own
    }

private:
    // The next `bytes` of the current chunk, a new chunk when it has not
    // that much left; a mapping of its own when the host will not give a
    // chunk (strict overcommit may refuse its 4 GB).
    char* carve(std::size_t bytes) {
        if (left_ < bytes) {
            void* chunk = map_block(ZeroedPages::CHUNK_BYTES, prot_, MAP_NORESERVE);
            if (!chunk) return static_cast<char*>(map_block(bytes, prot_, MAP_NORESERVE));
            next_ = static_cast<char*>(chunk);
            left_ = ZeroedPages::CHUNK_BYTES;
            chunks_.emplace(next_, left_);
        }
        char* const p = next_;
        next_ += bytes;
        left_ -= bytes;
        return p;
    }

    const int prot_;
    std::mutex mutex_;
    std::map<char*, std::size_t> chunks_;             // base, bytes
    std::map<std::size_t, std::vector<char*>> free_;  // blocks given back, by size
    char* next_ = nullptr;
    std::size_t left_ = 0;
};

Pool& pool(ZeroedPages::Use use) {
    // Made on first use, so gone after every core that took a block.
    static Pool data(PROT_READ | PROT_WRITE);
    static Pool code(PROT_READ | PROT_WRITE | PROT_EXEC);
    return use == ZeroedPages::Use::Code ? code : data;
}

}  // namespace

void* ZeroedPages::take(std::size_t bytes, Use use) { return pool(use).take(bytes); }

void ZeroedPages::give_back(void* block, std::size_t bytes, Use use) {
    if (block) pool(use).give_back(block, bytes);
}

}  // namespace sim
