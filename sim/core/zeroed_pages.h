// Zero-filled, page-aligned blocks for the large tables every core keeps
// (its page tables, the decoded entries of each memory region, its
// translation buffer), carved from a few large mappings the process shares.
//
// A mapping of its own for each table cost a board seven mmap and seven
// munmap calls, each of which holds the process's memory map locked against
// every other thread: 10,000 boards could not be built, nor dropped, on
// several threads at once, and their teardown alone took most of a second.
// Taking a block and giving it back here is a lock of this pool and no system
// call. Like a mapping of its own, a block costs host memory only for the
// pages written to it.
//
// A block given back keeps its pages until it is taken again (then they go
// back to the host, and it reads zero again) or the process ends: what the
// process holds this way is at most what its busiest moment used. Blocks of
// CHUNK_BYTES / 4 or more have a mapping of their own, unmapped when given
// back.
#pragma once

#include <cstddef>

namespace sim {

class ZeroedPages {
public:
    enum class Use { Data, Code };  // read and write; read, write and execute
    static constexpr std::size_t CHUNK_BYTES = std::size_t(1) << 32;  // address space, not memory

    // A block of at least `bytes`, every byte zero; null when the host has
    // no address space left for it.
    static void* take(std::size_t bytes, Use use);
    // A block `take` gave, with the size asked then.
    static void give_back(void* block, std::size_t bytes, Use use);
};

}  // namespace sim
