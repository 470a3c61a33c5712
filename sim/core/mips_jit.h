// Translated blocks: a straight-line run of decoded instructions, with the branch that ends
// it and its delay slot, as x86-64 host code. The interpreter calls one where it would start
// a block, and takes over again wherever the translated code cannot go on by itself.
//
// What a translation does is exactly what the interpreter's handlers do, on the same decoded
// entries. Its fast paths are the interpreter's: RAM through the RAM window (no page tables,
// no SFRs), registers in the core's register file. A load the window does not answer (an SFR,
// flash) is made by the core's slow path, called from the translation (JitContext::io_load).
// Anything else (a store the window does not answer, a store to a page that holds decoded
// code, a misaligned address, an arithmetic overflow, a load nothing answers) leaves the
// translation before that instruction changes anything, and the interpreter executes it, with
// its exceptions and slow paths. A branch and its delay slot
// are translated only when the slot cannot leave that way (an ALU instruction). A block that
// branches back to its own start goes round inside the translation while the whole pass fits
// before the run's attention point, so a loop costs no dispatch per pass.
//
// Translations are made from decoded entries, so anything that changes an entry (a store into
// decoded code, a breakpoint, a debugger write, flash programming) throws them all away
// (Mips32Core calls reset()); the entries themselves know nothing of it. Code is kept in one
// buffer per core, of at most kBufferBytes; full, it starts again from empty.
//
// On hosts other than x86-64 there is no translator: available() is false, translate() makes
// nothing and the interpreter runs everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

struct MipsDecoded;
class Mips32Core;
struct JitContext;

// What translated code returns when a load it handed to JitContext::io_load changed the
// run (the time, the attention point, a stop): the core's own state says where it is.
constexpr std::uint32_t kJitAfterIo = 0x80000000u;

// What translated code reads and writes besides the registers (laid out for it: offsets are
// fixed in the code it emits).
struct JitContext {
    std::uint64_t cycles;       // in: the cycle the block's first instruction is fetched at;
                                // out: the same for the pass it left in
    std::uint64_t limit;        // the run's attention point
    std::uint64_t pass_cycles;  // what one whole pass costs (instructions x fetch cost)
    std::uint8_t* ram_host;     // the RAM window (see Mips32Core)
    const std::uint8_t* ram_code_pages;
    std::uint32_t ram_mask, ram_vbase, ram_size;
    // Loads outside the RAM window: io_load(ctx, address, k << 8 | size, the pass's first
    // cycle) makes instruction k's load as the interpreter would (the core's state brought up
    // to it first) and leaves the value in `value`. It returns 0 (go on), kIoChanged (done,
    // but the access changed the run: leave) or kIoFailed (nothing answered: leave before it).
    std::uint32_t value;
    Mips32Core* core;
    std::uint32_t (*io_load)(JitContext*, std::uint32_t, std::uint32_t, std::uint64_t);
    std::uint32_t block_vaddr;  // of the block's first instruction
    std::uint32_t fetch_cost;
    static constexpr std::uint32_t kIoChanged = 1, kIoFailed = 2;
};

// Returns where it stopped: k < straight, before instruction k (the interpreter executes it);
// straight, after the straight-line run (no branch translated); for a block with a branch,
// total when it was not taken and total + 1 when it was (its delay slot executed either way).
using JitCode = std::uint32_t (*)(std::uint32_t* regs, JitContext* ctx);

struct JitBlock {
    const MipsDecoded* start = nullptr;  // the entry it was made from (a stale index reads another)
    JitCode code = nullptr;
    std::uint32_t target = 0;    // the branch's target (virtual)
    std::uint16_t straight = 0;  // instructions before the branch
    std::uint16_t total = 0;     // with the branch and its delay slot, if translated
    std::uint16_t futile = 0;    // calls that handed back the first instruction at once
    bool branch = false;
};
static_assert(sizeof(JitBlock) == 32, "the block table is indexed by shifts");

class BlockTranslator {
public:
    static constexpr std::size_t kBufferBytes = 1u << 20;
    static constexpr std::size_t kMaxBlocks = 0xFFFD;  // indices 1..kMaxBlocks fit MipsDecoded::jit
    // MipsDecoded::jit besides an index: nothing, to be translated at the next block start,
    // what translate() returns for a block it cannot translate
    static constexpr std::uint16_t kNone = 0, kPending = 0xFFFE, kRefused = 0xFFFF;
    // A block whose first instruction is handed back this often (a poll of an SFR) is
    // left to the interpreter: calling it only costs.
    static constexpr std::uint32_t kMaxFutile = 8;
    static constexpr std::uint32_t kMinTotal = 6;  // instructions of a block that does not loop

    static bool available();
    BlockTranslator();
    ~BlockTranslator();
    BlockTranslator(const BlockTranslator&) = delete;
    BlockTranslator& operator=(const BlockTranslator&) = delete;

    // Translates the entries from `start` on (`avail` of them lie in the fetch window; the
    // first is at virtual `vaddr`). Returns the block's index, or kRefused when its first
    // instruction cannot be translated (or there is no translator).
    std::uint16_t translate(const MipsDecoded* start, std::uint32_t avail, std::uint32_t vaddr);
    // The block at `index` if it was made from `start` and has not been thrown away since.
    JitBlock* find(std::uint16_t index, const MipsDecoded* start) {
        if (index == kNone || index > blocks_.size()) return nullptr;
        JitBlock& b = blocks_[index - 1];
        return b.start == start ? &b : nullptr;
    }
    void reset();  // every translation thrown away
    std::size_t blocks() const { return blocks_.size(); }

private:
    std::uint8_t* buffer_ = nullptr;
    std::size_t used_ = 0;
    std::vector<JitBlock> blocks_;
    std::vector<std::uint8_t> scratch_;  // code being emitted, copied in when complete
};

}  // namespace sim
