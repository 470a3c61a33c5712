// Translated blocks: a straight-line run of decoded instructions, with the branch or jump that
// ends it and its delay slot, as x86-64 host code. The interpreter calls one where it would
// start a block, and takes over again wherever the translated code cannot go on by itself.
//
// What a translation does is exactly what the interpreter's handlers do, on the same decoded
// entries. Its fast paths are the interpreter's: RAM through the RAM window (no page tables,
// no SFRs), registers (HI and LO included) in the core's register file. A load the window
// does not answer (an SFR, flash) is made by the core's slow path, called from the
// translation (JitContext::io_load). Anything else (a store the window does not answer, a
// store to a page that holds decoded code, a misaligned address, an arithmetic overflow, a
// load nothing answers) leaves the translation before that instruction changes anything,
// and the interpreter executes it, with its exceptions and slow paths; in a delay slot it
// leaves between the branch and its slot, as a stop there would.
//
// Blocks are chained: where one ends at an address known when it was made (a branch's target,
// the instruction after it), it jumps straight into the block there once that one exists, and
// a block entered that way first checks that the whole of it fits before the run's attention
// point (or hands the run back at its start). Only blocks of one fetch window (one region
// seen through one virtual image, one fetch cost) are chained; a block also records the
// virtual address it was made at and runs only from there. A jump through a register (a
// return, a call through a pointer, a jump table) looks its target up in a table of the
// blocks such jumps reached before (note_jump) and goes straight in when the target lies in
// its own fetch window and the table has it; otherwise it hands the run back at the target.
// Which blocks get made (loops, then code entered often) is the interpreter's choice
// (mips_run.cpp).
//
// Translations are made from decoded entries, so anything that changes an entry (a store into
// decoded code, a breakpoint, a debugger write, flash programming), a region's fetch cost or
// the page tables throws them all away (Mips32Core calls reset()); the entries themselves
// know nothing of it. Code is kept in one buffer per core, of at most kBufferBytes, with at
// most kMaxBlocks blocks; full, it starts again from empty.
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

// Where HI and LO lie in the core's register file (after the 32 GPRs and the $zero sink).
constexpr int kRegHi = 33, kRegLo = 34;

// What translated code returns (JitContext::pc and cycles say where the run is):
//   kJitNext     at an instruction boundary: pc is the next instruction to fetch, at `cycles`;
//                `exit_site` is where the block would jump to a block at pc (0: none)
//   kJitHandBack the instruction at pc, fetched at `cycles`, is the interpreter's to execute
//   kJitHandBackSlot the same for a delay slot: its branch goes on at `npc`
//   kJitAfterIo  a load handed to io_load changed the run (the time, the attention point, a
//                stop): the core's own state says where it is
constexpr std::uint32_t kJitNext = 0, kJitHandBack = 1, kJitHandBackSlot = 2, kJitAfterIo = 3;

// What translated code reads and writes besides the registers (laid out for it: offsets are
// fixed in the code it emits).
struct JitContext {
    std::uint64_t cycles;    // in: the cycle the block's first instruction is fetched at; out: see above
    std::uint64_t limit;     // the run's attention point
    std::uint8_t* ram_host;  // the RAM window (see Mips32Core)
    const std::uint8_t* ram_code_pages;
    std::uint32_t ram_mask, ram_vbase, ram_size;
    std::uint32_t pc, npc;  // out
    std::uint8_t* exit_site;
    // Loads outside the RAM window: io_load(ctx, address, size, the cycle after the load's
    // fetch, the pc after it) makes the load as the interpreter would (the core's state brought
    // up to it first) and leaves the value in `value`. It returns 0 (go on), kIoChanged (done,
    // but the access changed the run: leave) or kIoFailed (nothing answered: leave before it).
    std::uint32_t value;
    Mips32Core* core;
    std::uint32_t (*io_load)(JitContext*, std::uint32_t, std::uint32_t, std::uint64_t, std::uint32_t);
    static constexpr std::uint32_t kIoChanged = 1, kIoFailed = 2;
};

using JitCode = std::uint32_t (*)(std::uint32_t* regs, JitContext* ctx);

struct JitBlock {
    const MipsDecoded* start = nullptr;  // the entry it was made from (a stale index reads another)
    JitCode code = nullptr;              // called by the interpreter
    std::uint8_t* chain = nullptr;       // where a block that ends here jumps to
    std::uint32_t vaddr = 0;             // where it was made
    std::uint16_t total = 0;             // instructions, with the branch and its delay slot
    std::uint16_t futile = 0;            // calls that came back after a short run, less long ones
};
static_assert(sizeof(JitBlock) == 32, "the block table stays compact");

class BlockTranslator {
public:
    static constexpr std::size_t kBufferBytes = 1u << 20;
    static constexpr std::size_t kMaxBlocks = 0xFFFD;  // indices 1..kMaxBlocks fit MipsDecoded::jit
    // MipsDecoded::jit besides an index: nothing, to be translated at the next block start,
    // what translate() returns for a block it cannot translate
    static constexpr std::uint16_t kNone = 0, kPending = 0xFFFE, kRefused = 0xFFFF;
    // A block that, called by the interpreter, comes back before kShortRun instructions this
    // many times more often than it runs longer is left to the interpreter.
    static constexpr std::uint32_t kMaxFutile = 16, kShortRun = 8;
    static constexpr std::uint32_t kMaxStraight = 128;  // instructions before the branch
    static constexpr std::uint32_t kJumpSlots = 256;

    static bool available();
    BlockTranslator();
    ~BlockTranslator();
    BlockTranslator(const BlockTranslator&) = delete;
    BlockTranslator& operator=(const BlockTranslator&) = delete;

    // Translates the entries from `start` on (`avail` of them lie in the fetch window; the
    // first is at virtual `vaddr`; each fetch costs `fetch_cost` cycles). Returns the block's
    // index, or kRefused when its first instruction cannot be translated (or there is no
    // translator).
    // `window_vbase` and `window_bytes` say where the fetch window lies (a jump through a
    // register to an address inside it looks for a block in the jump table, see note_jump).
    std::uint16_t translate(const MipsDecoded* start, std::uint32_t avail, std::uint32_t vaddr,
                            std::uint32_t fetch_cost, std::uint32_t window_vbase, std::uint32_t window_bytes);
    // The block at `index` if it was made from `start` at `vaddr` and has not been thrown away.
    JitBlock* find(std::uint16_t index, const MipsDecoded* start, std::uint32_t vaddr) {
        if (index == kNone || index > blocks_.size()) return nullptr;
        JitBlock& b = blocks_[index - 1];
        return b.start == start && b.vaddr == vaddr ? &b : nullptr;
    }
    // Makes the exit at `site` (JitContext::exit_site of a return made since the last reset())
    // jump straight into `to`.
    void chain(std::uint8_t* site, const JitBlock& to);
    // A jump through a register went to `to`, in the fetch window of the block it left: the
    // next jump there from that window goes straight in (a table of kJumpSlots addresses,
    // the latest one per slot).
    void note_jump(const JitBlock& to);
    void reset();  // every translation thrown away
    std::size_t blocks() const { return blocks_.size(); }
    std::uint64_t generation() const { return generation_; }  // grows at every reset()

private:
    std::uint8_t* buffer_ = nullptr;
    std::size_t used_ = 0;
    std::uint64_t generation_ = 0;
    std::vector<JitBlock> blocks_;
    std::vector<std::uint8_t> scratch_;  // code being emitted, copied in when complete
    struct JumpSlot {                    // read by translated code: a register jump's target and its block
        std::uint32_t vaddr;
        std::uint32_t unused;
        std::uint8_t* chain;  // null: empty
    };
    static_assert(sizeof(JumpSlot) == 16, "translated code indexes the table by a shift of 4");
    JumpSlot jumps_[kJumpSlots] = {};
};

}  // namespace sim
