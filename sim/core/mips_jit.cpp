// x86-64 code for translated blocks (see mips_jit.h).
//
// Host registers in translated code: rbx the register file, r13 the JitContext, r12 the RAM
// window's host memory, r14 its code-page flags, r15 the cycle the current block's first
// instruction is fetched at, ebp a branch's condition (or a register jump's target) across
// its delay slot (all saved by the callee, so they live across the one call out,
// JitContext::io_load); eax, ecx and edx are scratch.
#include "sim/core/mips_jit.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "sim/core/mips_core.h"
#include "sim/core/mips_decode.h"
#include "sim/core/zeroed_pages.h"

#if defined(__x86_64__) && defined(__linux__)
#define SIM_JIT_X86_64 1
#else
#define SIM_JIT_X86_64 0
#endif

namespace sim {

using namespace mips;

#if SIM_JIT_X86_64

namespace {

enum Reg : int {
    RAX = 0,
    RCX = 1,
    RDX = 2,
    RBX = 3,
    RSP = 4,
    RBP = 5,
    RSI = 6,
    RDI = 7,
    R8 = 8,
    R9 = 9,
    R12 = 12,
    R13 = 13,
    R14 = 14,
    R15 = 15
};
enum Cond : int {
    CO = 0,
    CB = 2,
    CAE = 3,
    CE = 4,
    CNE = 5,
    CBE = 6,
    CA = 7,
    CL = 0xC,
    CGE = 0xD,
    CLE = 0xE,
    CG = 0xF
};

// A memory operand [base + index * scale + disp]; index < 0: none.
struct Mem {
    int base;
    std::int32_t disp = 0;
    int index = -1;
    int scale = 1;
};

class Emitter {
public:
    explicit Emitter(std::vector<std::uint8_t>& out) : out_(out) { out_.clear(); }

    void byte(std::uint32_t b) { out_.push_back(static_cast<std::uint8_t>(b)); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) byte(v >> (8 * i));
    }
    std::size_t size() const { return out_.size(); }

    // opcode bytes with a ModRM naming register `reg` (or an opcode extension) and memory `m`
    void mem_op(std::initializer_list<std::uint8_t> opcode, int reg, Mem m, bool wide = false,
                bool p66 = false) {
        if (p66) byte(0x66);
        const int rex = (wide ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((m.index >= 0 && (m.index & 8)) ? 2 : 0) |
                        ((m.base & 8) ? 1 : 0);
        if (rex) byte(0x40 | rex);
        for (std::uint8_t b : opcode) byte(b);
        const bool need_sib = m.index >= 0 || (m.base & 7) == RSP;
        int mod = 2;
        if (m.disp == 0 && (m.base & 7) != RBP)
            mod = 0;
        else if (m.disp >= -128 && m.disp <= 127)
            mod = 1;
        byte((mod << 6) | ((reg & 7) << 3) | (need_sib ? 4 : (m.base & 7)));
        if (need_sib) {
            const int scale_bits = m.scale == 8 ? 3 : m.scale == 4 ? 2 : m.scale == 2 ? 1 : 0;
            byte((scale_bits << 6) | ((m.index >= 0 ? (m.index & 7) : RSP) << 3) | (m.base & 7));
        }
        if (mod == 1) byte(static_cast<std::uint32_t>(m.disp));
        if (mod == 2) u32(static_cast<std::uint32_t>(m.disp));
    }
    // opcode bytes with a ModRM naming two registers (reg, rm)
    void reg_op(std::initializer_list<std::uint8_t> opcode, int reg, int rm, bool wide = false) {
        const int rex = (wide ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((rm & 8) ? 1 : 0);
        if (rex) byte(0x40 | rex);
        for (std::uint8_t b : opcode) byte(b);
        byte(0xC0 | ((reg & 7) << 3) | (rm & 7));
    }

    void push(int r) {
        if (r & 8) byte(0x41);
        byte(0x50 + (r & 7));
    }
    void pop(int r) {
        if (r & 8) byte(0x41);
        byte(0x58 + (r & 7));
    }
    void mov_imm(int r, std::uint32_t v) {  // mov r32, imm32
        if (r & 8) byte(0x41);
        byte(0xB8 + (r & 7));
        u32(v);
    }

    // Jumps to labels, resolved by finish().
    int label() {
        labels_.push_back(-1);
        return static_cast<int>(labels_.size()) - 1;
    }
    void bind(int l) { labels_[l] = static_cast<std::ptrdiff_t>(size()); }
    void jcc(int cc, int l) {
        byte(0x0F);
        byte(0x80 + cc);
        fixup(l);
    }
    void jmp(int l) {
        byte(0xE9);
        fixup(l);
    }
    // A jump whose rel32 lies at label `site` (to be pointed elsewhere later).
    void jmp_site(int l, int site) {
        byte(0xE9);
        bind(site);
        fixup(l);
    }
    void lea_rip(int r, int l) {  // lea r64, [rip + l]
        byte(0x48 | ((r & 8) ? 4 : 0));
        byte(0x8D);
        byte(((r & 7) << 3) | 5);
        fixup(l);
    }
    std::ptrdiff_t position(int l) const { return labels_[l]; }
    void finish() {
        for (const auto& [at, l] : fixups_) {
            const std::int32_t rel =
                static_cast<std::int32_t>(labels_[l] - static_cast<std::ptrdiff_t>(at + 4));
            std::memcpy(out_.data() + at, &rel, 4);
        }
    }

private:
    void fixup(int l) {
        fixups_.push_back({size(), l});
        u32(0);
    }
    std::vector<std::uint8_t>& out_;
    std::vector<std::ptrdiff_t> labels_;
    std::vector<std::pair<std::size_t, int>> fixups_;
};

constexpr std::int32_t ctx_at(std::size_t offset) { return static_cast<std::int32_t>(offset); }
Mem gpr(unsigned r) { return Mem{RBX, static_cast<std::int32_t>(4 * r)}; }
Mem ctx(std::size_t offset) { return Mem{R13, ctx_at(offset)}; }

// Instructions that never leave a translation (no memory, no overflow): the only ones a
// delay slot may hold.
bool plain_alu(std::uint8_t op) {
    switch (op) {
        case OP_NOP:
        case OP_SLL:
        case OP_SRL:
        case OP_SRA:
        case OP_ROTR:
        case OP_SLLV:
        case OP_SRLV:
        case OP_SRAV:
        case OP_ROTRV:
        case OP_MOVZ:
        case OP_MOVN:
        case OP_MUL:
        case OP_ADDU:
        case OP_SUBU:
        case OP_AND:
        case OP_OR:
        case OP_XOR:
        case OP_NOR:
        case OP_SLT:
        case OP_SLTU:
        case OP_ADDIU:
        case OP_SLTI:
        case OP_SLTIU:
        case OP_ANDI:
        case OP_ORI:
        case OP_XORI:
        case OP_LUI:
        case OP_EXT:
        case OP_SEB:
        case OP_SEH:
        case OP_WSBH:
        case OP_CLZ:
        case OP_CLO:
        case OP_MFHI:
        case OP_MFLO:
        case OP_MTHI:
        case OP_MTLO:
        case OP_MULT:
        case OP_MULTU:
        case OP_MADD:
        case OP_MADDU:
        case OP_MSUB:
        case OP_MSUBU:
        case OP_DIV:
        case OP_DIVU:
            return true;
        default:
            return false;
    }
}

bool may_leave(std::uint8_t op) {  // translated, but may hand the instruction back
    switch (op) {
        case OP_ADD:
        case OP_ADDI:
        case OP_SUB:
        case OP_LB:
        case OP_LBU:
        case OP_LH:
        case OP_LHU:
        case OP_LW:
        case OP_SB:
        case OP_SH:
        case OP_SW:
        case OP_LWL:
        case OP_LWR:
        case OP_SWL:
        case OP_SWR:
            return true;
        default:
            return false;
    }
}

bool translatable(const MipsDecoded& e) {
    if (e.op == OP_INS) return e.imm != 0;
    return plain_alu(e.op) || may_leave(e.op);
}

bool translatable_branch(std::uint8_t op) {
    switch (op) {
        case OP_B:
        case OP_BEQ:
        case OP_BNE:
        case OP_BLEZ:
        case OP_BGTZ:
        case OP_BLTZ:
        case OP_BGEZ:
        case OP_BLTZAL:
        case OP_BGEZAL:
        case OP_BEQL:
        case OP_BNEL:
        case OP_BLEZL:
        case OP_BGTZL:
        case OP_BLTZL:
        case OP_BGEZL:
        case OP_J:
        case OP_JAL:
        case OP_JR:
        case OP_JALR:
            return true;
        default:
            return false;
    }
}
bool likely_branch(std::uint8_t op) {  // the delay slot runs only when taken
    return op == OP_BEQL || op == OP_BNEL || op == OP_BLEZL || op == OP_BGTZL || op == OP_BLTZL ||
           op == OP_BGEZL;
}
bool register_jump(std::uint8_t op) { return op == OP_JR || op == OP_JALR; }
bool unconditional(std::uint8_t op) { return op == OP_B || op == OP_J || op == OP_JAL || register_jump(op); }

// shift-group extensions (C1 /n, D3 /n) and ALU-immediate extensions (81 /n)
constexpr int kRor = 1, kShl = 4, kShr = 5, kSar = 7;
constexpr int kAddI = 0, kOrI = 1, kAndI = 4, kXorI = 6, kCmpI = 7;

class BlockEmitter {
public:
    explicit BlockEmitter(Emitter& a) : a_(a) {}

    // The body of `e`; `leave` is the label that hands instruction k back.
    void body(const MipsDecoded& e, int leave) {
        switch (e.op) {
            case OP_NOP:
                return;
            case OP_SLL:
                return shift_imm(e, kShl);
            case OP_SRL:
                return shift_imm(e, kShr);
            case OP_SRA:
                return shift_imm(e, kSar);
            case OP_ROTR:
                return shift_imm(e, kRor);
            case OP_SLLV:
                return shift_var(e, kShl);
            case OP_SRLV:
                return shift_var(e, kShr);
            case OP_SRAV:
                return shift_var(e, kSar);
            case OP_ROTRV:
                return shift_var(e, kRor);
            case OP_MOVZ:
            case OP_MOVN:
                a_.mem_op({0x8B}, RAX, gpr(e.rd));
                a_.mem_op({0x8B}, RCX, gpr(e.rt));
                a_.reg_op({0x85}, RCX, RCX);  // test ecx, ecx
                a_.mem_op({0x0F, static_cast<std::uint8_t>(0x40 + (e.op == OP_MOVZ ? CE : CNE))}, RAX,
                          gpr(e.rs));
                return store(e.rd);
            case OP_MUL:
                a_.mem_op({0x8B}, RAX, gpr(e.rs));
                a_.mem_op({0x0F, 0xAF}, RAX, gpr(e.rt));
                return store(e.rd);
            case OP_ADDU:
                return alu_rr(e, 0x03);
            case OP_SUBU:
                return alu_rr(e, 0x2B);
            case OP_AND:
                return alu_rr(e, 0x23);
            case OP_OR:
                return alu_rr(e, 0x0B);
            case OP_XOR:
                return alu_rr(e, 0x33);
            case OP_NOR:
                a_.mem_op({0x8B}, RAX, gpr(e.rs));
                a_.mem_op({0x0B}, RAX, gpr(e.rt));
                a_.reg_op({0xF7}, 2, RAX);  // not eax
                return store(e.rd);
            case OP_SLT:
            case OP_SLTU:
                a_.mem_op({0x8B}, RAX, gpr(e.rs));
                a_.mem_op({0x3B}, RAX, gpr(e.rt));
                return set_flag(e.op == OP_SLT ? CL : CB, e.rd);
            case OP_ADDIU:
                return alu_ri(e, kAddI);
            case OP_ANDI:
                return alu_ri(e, kAndI);
            case OP_ORI:
                return alu_ri(e, kOrI);
            case OP_XORI:
                return alu_ri(e, kXorI);
            case OP_SLTI:
            case OP_SLTIU:
                a_.mem_op({0x8B}, RAX, gpr(e.rs));
                a_.reg_op({0x81}, kCmpI, RAX);
                a_.u32(e.imm);
                return set_flag(e.op == OP_SLTI ? CL : CB, e.rd);
            case OP_LUI:
                a_.mov_imm(RAX, e.imm);
                return store(e.rd);
            case OP_EXT:  // rt = (rs >> pos) & mask, pos in rd
                a_.mem_op({0x8B}, RAX, gpr(e.rs));
                if (e.rd) shift_eax(kShr, e.rd);
                a_.reg_op({0x81}, kAndI, RAX);
                a_.u32(e.imm);
                return store(e.rt);
            case OP_INS:
                a_.mem_op({0x8B}, RAX, gpr(e.rt));
                a_.reg_op({0x81}, kAndI, RAX);
                a_.u32(~e.imm);
                a_.mem_op({0x8B}, RCX, gpr(e.rs));
                if (const int s = __builtin_ctz(e.imm)) {
                    a_.reg_op({0xC1}, kShl, RCX);
                    a_.byte(static_cast<std::uint32_t>(s));
                }
                a_.reg_op({0x81}, kAndI, RCX);
                a_.u32(e.imm);
                a_.reg_op({0x09}, RCX, RAX);  // or eax, ecx
                return store(e.rd);
            case OP_WSBH:  // swap the bytes of each halfword
                a_.mem_op({0x8B}, RAX, gpr(e.rt));
                a_.reg_op({0x89}, RAX, RCX);  // mov ecx, eax
                a_.reg_op({0x81}, kAndI, RAX);
                a_.u32(0x00FF00FFu);
                shift_eax(kShl, 8);
                a_.reg_op({0xC1}, kShr, RCX);
                a_.byte(8);
                a_.reg_op({0x81}, kAndI, RCX);
                a_.u32(0x00FF00FFu);
                a_.reg_op({0x09}, RCX, RAX);  // or eax, ecx
                return store(e.rd);
            case OP_CLZ:
            case OP_CLO: {  // 32 for no bit set, else 31 - the top set bit's index
                const int none = a_.label();
                a_.mem_op({0x8B}, RAX, gpr(e.rs));
                if (e.op == OP_CLO) a_.reg_op({0xF7}, 2, RAX);  // not eax
                a_.mov_imm(RCX, 32);
                a_.reg_op({0x85}, RAX, RAX);
                a_.jcc(CE, none);
                a_.reg_op({0x0F, 0xBD}, RAX, RAX);  // bsr eax, eax
                a_.mov_imm(RCX, 31);
                a_.reg_op({0x29}, RAX, RCX);  // sub ecx, eax
                a_.bind(none);
                a_.mem_op({0x89}, RCX, gpr(e.rd));
                return;
            }
            case OP_MFHI:
            case OP_MFLO:
                a_.mem_op({0x8B}, RAX, gpr(e.op == OP_MFHI ? kRegHi : kRegLo));
                return store(e.rd);
            case OP_MTHI:
            case OP_MTLO:
                a_.mem_op({0x8B}, RAX, gpr(e.rs));
                return store(e.op == OP_MTHI ? kRegHi : kRegLo);
            case OP_MULT:
            case OP_MULTU:  // edx:eax = eax * [rt]
                a_.mem_op({0x8B}, RAX, gpr(e.rs));
                a_.mem_op({0xF7}, e.op == OP_MULT ? 5 : 4, gpr(e.rt));
                a_.mem_op({0x89}, RAX, gpr(kRegLo));
                a_.mem_op({0x89}, RDX, gpr(kRegHi));
                return;
            case OP_MADD:
            case OP_MADDU:
            case OP_MSUB:
            case OP_MSUBU: {  // HI:LO +/- the 64-bit product
                const bool sign = e.op == OP_MADD || e.op == OP_MSUB;
                if (sign) {
                    a_.mem_op({0x63}, RCX, gpr(e.rs), true);  // movsxd rcx, [rs]
                    a_.mem_op({0x63}, RDX, gpr(e.rt), true);
                } else {
                    a_.mem_op({0x8B}, RCX, gpr(e.rs));
                    a_.mem_op({0x8B}, RDX, gpr(e.rt));
                }
                a_.reg_op({0x0F, 0xAF}, RCX, RDX, true);  // imul rcx, rdx
                a_.mem_op({0x8B}, RAX, gpr(kRegHi));
                a_.reg_op({0xC1}, kShl, RAX, true);
                a_.byte(32);
                a_.mem_op({0x8B}, RDX, gpr(kRegLo));
                a_.reg_op({0x09}, RDX, RAX, true);  // or rax, rdx
                a_.reg_op({static_cast<std::uint8_t>(e.op == OP_MADD || e.op == OP_MADDU ? 0x01 : 0x29)}, RCX,
                          RAX,
                          true);  // add/sub rax, rcx
                a_.mem_op({0x89}, RAX, gpr(kRegLo));
                a_.reg_op({0xC1}, kShr, RAX, true);
                a_.byte(32);
                a_.mem_op({0x89}, RAX, gpr(kRegHi));
                return;
            }
            case OP_DIV:
            case OP_DIVU: {  // by zero, and INT_MIN / -1: LO = rs, HI = 0, as the interpreter
                const int special = a_.label(), done = a_.label();
                a_.mem_op({0x8B}, RCX, gpr(e.rt));
                a_.mem_op({0x8B}, RAX, gpr(e.rs));
                a_.reg_op({0x85}, RCX, RCX);
                a_.jcc(CE, special);
                if (e.op == OP_DIV) {
                    const int ok = a_.label();
                    a_.reg_op({0x83}, kCmpI, RCX);
                    a_.byte(0xFF);  // cmp ecx, -1
                    a_.jcc(CNE, ok);
                    a_.reg_op({0x81}, kCmpI, RAX);
                    a_.u32(0x80000000u);
                    a_.jcc(CE, special);
                    a_.bind(ok);
                    a_.byte(0x99);              // cdq
                    a_.reg_op({0xF7}, 7, RCX);  // idiv ecx
                } else {
                    a_.reg_op({0x31}, RDX, RDX);  // xor edx, edx
                    a_.reg_op({0xF7}, 6, RCX);    // div ecx
                }
                a_.mem_op({0x89}, RAX, gpr(kRegLo));
                a_.mem_op({0x89}, RDX, gpr(kRegHi));
                a_.jmp(done);
                a_.bind(special);
                a_.mem_op({0x89}, RAX, gpr(kRegLo));
                a_.mem_op({0xC7}, 0, gpr(kRegHi));  // mov dword [hi], 0
                a_.u32(0);
                a_.bind(done);
                return;
            }
            case OP_SEB:
                a_.mem_op({0x0F, 0xBE}, RAX, gpr(e.rt));
                return store(e.rd);
            case OP_SEH:
                a_.mem_op({0x0F, 0xBF}, RAX, gpr(e.rt));
                return store(e.rd);
            case OP_ADD:
            case OP_SUB:
                a_.mem_op({0x8B}, RAX, gpr(e.rs));
                a_.mem_op({static_cast<std::uint8_t>(e.op == OP_ADD ? 0x03 : 0x2B)}, RAX, gpr(e.rt));
                a_.jcc(CO, leave);
                return store(e.rd);
            case OP_ADDI:
                a_.mem_op({0x8B}, RAX, gpr(e.rs));
                a_.reg_op({0x81}, kAddI, RAX);
                a_.u32(e.imm);
                a_.jcc(CO, leave);
                return store(e.rd);
            case OP_LB:
                return load(e, 1, {0x0F, 0xBE}, leave);
            case OP_LBU:
                return load(e, 1, {0x0F, 0xB6}, leave);
            case OP_LH:
                return load(e, 2, {0x0F, 0xBF}, leave);
            case OP_LHU:
                return load(e, 2, {0x0F, 0xB7}, leave);
            case OP_LW:
                return load(e, 4, {0x8B}, leave);
            case OP_SB:
                return store_mem(e, 1, leave);
            case OP_SH:
                return store_mem(e, 2, leave);
            case OP_SW:
                return store_mem(e, 4, leave);
            case OP_LWL:
            case OP_LWR:
                return load_part(e, leave);
            case OP_SWL:
            case OP_SWR:
                return store_part(e, leave);
            default:
                return;  // not reached: translatable() said no
        }
    }

    // The branch's condition into ebp (1: taken), or a register jump's target.
    void condition(const MipsDecoded& e) {
        switch (e.op) {
            case OP_BEQ:
            case OP_BNE:
            case OP_BEQL:
            case OP_BNEL:
                a_.mem_op({0x8B}, RAX, gpr(e.rs));
                a_.mem_op({0x3B}, RAX, gpr(e.rt));
                return set_ebp(e.op == OP_BEQ || e.op == OP_BEQL ? CE : CNE);
            case OP_BLEZ:
            case OP_BGTZ:
            case OP_BLTZ:
            case OP_BGEZ:
            case OP_BLTZAL:
            case OP_BGEZAL:
            case OP_BLEZL:
            case OP_BGTZL:
            case OP_BLTZL:
            case OP_BGEZL:
                a_.mem_op({0x83}, kCmpI, gpr(e.rs));  // cmp dword [rs], 0
                a_.byte(0);
                switch (e.op) {
                    case OP_BLEZ:
                    case OP_BLEZL:
                        return set_ebp(CLE);
                    case OP_BGTZ:
                    case OP_BGTZL:
                        return set_ebp(CG);
                    case OP_BLTZ:
                    case OP_BLTZAL:
                    case OP_BLTZL:
                        return set_ebp(CL);
                    default:
                        return set_ebp(CGE);
                }
            case OP_JR:
            case OP_JALR:
                a_.mem_op({0x8B}, RBP, gpr(e.rs));
                return;
            default:  // B, J, JAL
                a_.mov_imm(RBP, 1);
                return;
        }
    }

    // Where the branch whose delay slot is being executed goes on, into `r` (eax is scratch).
    void slot_destination(int r) {
        if (register_jump(br_->op)) {
            a_.reg_op({0x89}, RBP, r);  // mov r, ebp
        } else if (unconditional(br_->op) || likely_branch(br_->op)) {
            a_.mov_imm(r, target_);
        } else {
            a_.mov_imm(r, slot_vaddr_ + 4);
            a_.mov_imm(RAX, target_);
            a_.reg_op({0x85}, RBP, RBP);      // test ebp, ebp
            a_.reg_op({0x0F, 0x45}, r, RAX);  // cmovnz r, eax
        }
    }

    // A load the RAM window does not answer (an SFR, flash): JitContext::io_load makes it.
    void outside_loads(int epilogue) {
        for (const Outside& o : outside_) {
            a_.bind(o.label);
            a_.mem_op({0x8B}, RSI, gpr(o.e->rs));  // esi = the address
            if (o.e->imm) {
                a_.reg_op({0x81}, kAddI, RSI);
                a_.u32(o.e->imm);
            }
            if (o.slot) {
                slot_destination(R8);
            } else {
                a_.mov_imm(R8, o.vaddr + 4);  // r8d = the pc after the load
            }
            a_.reg_op({0x89}, R13, RDI, true);  // rdi = ctx
            a_.mov_imm(RDX, static_cast<std::uint32_t>(o.size));
            a_.mem_op({0x8D}, RCX, Mem{R15, static_cast<std::int32_t>((o.k + 1) * cost_)},
                      true);                                           // the cycle after its fetch
            a_.mem_op({0xFF}, 2, ctx(offsetof(JitContext, io_load)));  // call [r13 + io_load]
            a_.reg_op({0x83}, kCmpI, RAX);
            a_.byte(JitContext::kIoFailed);
            a_.jcc(CE, o.leave);  // nothing answered: the interpreter raises the bus error
            a_.mem_op({0x8B}, RDX, ctx(offsetof(JitContext, value)));
            if (o.e->op == OP_LB) a_.reg_op({0x0F, 0xBE}, RDX, RDX);  // movsx edx, dl
            if (o.e->op == OP_LH) a_.reg_op({0x0F, 0xBF}, RDX, RDX);  // movsx edx, dx
            a_.mem_op({0x89}, RDX, gpr(o.e->rd));
            const int go_on = a_.label();
            a_.reg_op({0x85}, RAX, RAX);  // test eax, eax
            a_.jcc(CE, go_on);
            a_.mov_imm(RAX, kJitAfterIo);  // the access changed the run: the interpreter takes over
            a_.jmp(epilogue);
            a_.bind(go_on);
            a_.jmp(o.back);
        }
    }
    // The instruction being emitted: its index in the block, its address, whether it is the
    // delay slot of `br` (whose taken target is `target`).
    void at(std::uint32_t k, std::uint32_t vaddr, bool slot) {
        k_ = k;
        vaddr_ = vaddr;
        slot_ = slot;
    }
    void branch(const MipsDecoded* br, std::uint32_t slot_vaddr, std::uint32_t target, std::uint32_t cost) {
        br_ = br;
        slot_vaddr_ = slot_vaddr;
        target_ = target;
        cost_ = cost;
    }
    void at(std::uint32_t k) { k_ = k; }

private:
    void store(unsigned r) { a_.mem_op({0x89}, RAX, gpr(r)); }
    void shift_eax(int ext, unsigned n) {
        a_.reg_op({0xC1}, ext, RAX);
        a_.byte(n);
    }
    void shift_imm(const MipsDecoded& e, int ext) {
        a_.mem_op({0x8B}, RAX, gpr(e.rt));
        if (e.imm & 31) shift_eax(ext, e.imm & 31);
        store(e.rd);
    }
    void shift_var(const MipsDecoded& e, int ext) {  // the count in cl, masked to 5 bits by the host
        a_.mem_op({0x8B}, RCX, gpr(e.rs));
        a_.mem_op({0x8B}, RAX, gpr(e.rt));
        a_.reg_op({0xD3}, ext, RAX);
        store(e.rd);
    }
    void alu_rr(const MipsDecoded& e, std::uint8_t opcode) {
        a_.mem_op({0x8B}, RAX, gpr(e.rs));
        a_.mem_op({opcode}, RAX, gpr(e.rt));
        store(e.rd);
    }
    void alu_ri(const MipsDecoded& e, int ext) {
        a_.mem_op({0x8B}, RAX, gpr(e.rs));
        a_.reg_op({0x81}, ext, RAX);
        a_.u32(e.imm);
        store(e.rd);
    }
    void set_flag(int cc, unsigned rd) {  // setcc al; movzx eax, al
        a_.reg_op({0x0F, static_cast<std::uint8_t>(0x90 + cc)}, 0, RAX);
        a_.reg_op({0x0F, 0xB6}, RAX, RAX);
        store(rd);
    }
    void set_ebp(int cc) {  // setcc dl; movzx ebp, dl
        a_.reg_op({0x0F, static_cast<std::uint8_t>(0x90 + cc)}, 0, RDX);
        a_.reg_op({0x0F, 0xB6}, RBP, RDX);
    }
    // The address into eax, then its offset in the RAM window (or leave; or, given, go to
    // `outside` when the window does not hold it).
    void window_offset(const MipsDecoded& e, int size, int leave, int outside = -1) {
        a_.mem_op({0x8B}, RAX, gpr(e.rs));
        if (e.imm) {
            a_.reg_op({0x81}, kAddI, RAX);
            a_.u32(e.imm);
        }
        if (size > 1) {  // test al, size - 1: misaligned, the interpreter raises the address error
            a_.byte(0xA8);
            a_.byte(static_cast<std::uint32_t>(size - 1));
            a_.jcc(CNE, leave);
        }
        a_.mem_op({0x23}, RAX, ctx(offsetof(JitContext, ram_mask)));
        a_.mem_op({0x2B}, RAX, ctx(offsetof(JitContext, ram_vbase)));
        a_.mem_op({0x3B}, RAX, ctx(offsetof(JitContext, ram_size)));
        a_.jcc(CAE, outside >= 0 ? outside : leave);
    }
    void load(const MipsDecoded& e, int size, std::initializer_list<std::uint8_t> opcode, int leave) {
        const int outside = a_.label(), back = a_.label();
        window_offset(e, size, leave, outside);
        a_.mem_op(opcode, RDX, Mem{R12, 0, RAX, 1});
        a_.mem_op({0x89}, RDX, gpr(e.rd));
        a_.bind(back);
        outside_.push_back({&e, size, leave, outside, back, k_, vaddr_, slot_});
    }
    void store_mem(const MipsDecoded& e, int size, int leave) {
        window_offset(e, size, leave);
        // a page holding decoded code: the interpreter stores (and drops the decoded word)
        a_.reg_op({0x89}, RAX, RCX);  // mov ecx, eax
        a_.reg_op({0xC1}, kShr, RCX);
        a_.byte(12);
        a_.mem_op({0x80}, kCmpI, Mem{R14, 0, RCX, 1});  // cmp byte [r14 + rcx], 0
        a_.byte(0);
        a_.jcc(CNE, leave);
        a_.mem_op({0x8B}, RDX, gpr(e.rt));
        const Mem at{R12, 0, RAX, 1};
        if (size == 1) a_.mem_op({0x88}, RDX, at);
        if (size == 2) a_.mem_op({0x89}, RDX, at, false, true);
        if (size == 4) a_.mem_op({0x89}, RDX, at);
    }

    // LWL, LWR, SWL, SWR: the aligned word in the RAM window (or leave); ecx = 8 x the
    // address's byte in it, eax the word's offset.
    void part_address(const MipsDecoded& e, int leave) {
        a_.mem_op({0x8B}, RAX, gpr(e.rs));
        if (e.imm) {
            a_.reg_op({0x81}, kAddI, RAX);
            a_.u32(e.imm);
        }
        a_.reg_op({0x89}, RAX, RCX);  // mov ecx, eax
        a_.reg_op({0x83}, kAndI, RCX);
        a_.byte(3);
        a_.reg_op({0xC1}, kShl, RCX);
        a_.byte(3);
        a_.reg_op({0x83}, kAndI, RAX);
        a_.byte(0xFC);  // and eax, ~3
        a_.mem_op({0x23}, RAX, ctx(offsetof(JitContext, ram_mask)));
        a_.mem_op({0x2B}, RAX, ctx(offsetof(JitContext, ram_vbase)));
        a_.mem_op({0x3B}, RAX, ctx(offsetof(JitContext, ram_size)));
        a_.jcc(CAE, leave);
    }
    void cl_to_left() {             // ecx = 24 - ecx: the shift of the left-hand forms
        a_.reg_op({0xF7}, 3, RCX);  // neg ecx
        a_.reg_op({0x83}, kAddI, RCX);
        a_.byte(24);
    }
    // Little-endian: LWR puts bytes b..3 of the word at the bottom of rt, LWL bytes 0..b at its top.
    void load_part(const MipsDecoded& e, int leave) {
        part_address(e, leave);
        a_.mem_op({0x8B}, RDX, Mem{R12, 0, RAX, 1});  // the word
        if (e.op == OP_LWR) {
            a_.reg_op({0xD3}, kShr, RDX);  // w >> sh
            a_.mov_imm(RAX, 0xFFFFFFFFu);
            a_.reg_op({0xD3}, kShr, RAX);
            a_.reg_op({0xF7}, 2, RAX);  // keep: the top sh bits
        } else {
            cl_to_left();
            a_.reg_op({0xD3}, kShl, RDX);  // w << sh
            a_.mov_imm(RAX, 1);
            a_.reg_op({0xD3}, kShl, RAX);
            a_.reg_op({0x83}, 5, RAX);  // sub eax, 1: keep the bottom sh bits
            a_.byte(1);
        }
        a_.mem_op({0x23}, RAX, gpr(e.rt));
        a_.reg_op({0x09}, RDX, RAX);  // or eax, edx
        store(e.rd);
    }
    // Little-endian: SWR writes rt's bottom bytes to bytes b..3, SWL its top bytes to bytes 0..b.
    void store_part(const MipsDecoded& e, int leave) {
        part_address(e, leave);
        a_.reg_op({0x89}, RAX, RDX);  // a page holding decoded code: the interpreter stores
        a_.reg_op({0xC1}, kShr, RDX);
        a_.byte(12);
        a_.mem_op({0x80}, kCmpI, Mem{R14, 0, RDX, 1});
        a_.byte(0);
        a_.jcc(CNE, leave);
        a_.mem_op({0x8B}, RDX, gpr(e.rt));
        if (e.op == OP_SWR) {
            a_.reg_op({0xD3}, kShl, RDX);
            a_.mov_imm(RSI, 1);
            a_.reg_op({0xD3}, kShl, RSI);
            a_.reg_op({0x83}, 5, RSI);  // keep the bytes below b
            a_.byte(1);
        } else {
            cl_to_left();
            a_.reg_op({0xD3}, kShr, RDX);
            a_.mov_imm(RSI, 0xFFFFFFFFu);
            a_.reg_op({0xD3}, kShr, RSI);
            a_.reg_op({0xF7}, 2, RSI);  // keep the bytes above b
        }
        const Mem at{R12, 0, RAX, 1};
        a_.mem_op({0x23}, RSI, at);
        a_.reg_op({0x09}, RDX, RSI);  // or esi, edx
        a_.mem_op({0x89}, RSI, at);
    }

    struct Outside {
        const MipsDecoded* e;
        int size, leave, label, back;
        std::uint32_t k, vaddr;
        bool slot;
    };
    Emitter& a_;
    std::uint32_t k_ = 0, vaddr_ = 0;  // the instruction being emitted
    bool slot_ = false;
    const MipsDecoded* br_ = nullptr;  // the block's branch
    std::uint32_t slot_vaddr_ = 0, target_ = 0, cost_ = 1;
    std::vector<Outside> outside_;
};

}  // namespace

bool BlockTranslator::available() { return true; }

BlockTranslator::BlockTranslator() {
    buffer_ = static_cast<std::uint8_t*>(ZeroedPages::take(kBufferBytes, ZeroedPages::Use::Code));
    blocks_.reserve(64);
}

BlockTranslator::~BlockTranslator() { ZeroedPages::give_back(buffer_, kBufferBytes, ZeroedPages::Use::Code); }

void BlockTranslator::reset() {
    blocks_.clear();
    used_ = 0;
    ++generation_;
    std::fill(std::begin(jumps_), std::end(jumps_), JumpSlot{0, 0, nullptr});
}

void BlockTranslator::note_jump(const JitBlock& to) {
    jumps_[(to.vaddr >> 2) % kJumpSlots] = JumpSlot{to.vaddr, 0, to.chain};
}

void BlockTranslator::chain(std::uint8_t* site, const JitBlock& to) {
    const std::int32_t rel = static_cast<std::int32_t>(to.chain - (site + 4));
    std::memcpy(site, &rel, 4);
}

std::uint16_t BlockTranslator::translate(const MipsDecoded* start, std::uint32_t avail, std::uint32_t vaddr,
                                         std::uint32_t cost, std::uint32_t window_vbase,
                                         std::uint32_t window_bytes) {
    if (!buffer_ || avail == 0) return kRefused;
    std::uint32_t straight = 0;
    while (straight < avail && straight < kMaxStraight && translatable(start[straight])) ++straight;
    const MipsDecoded* br = start + straight;
    const bool branch =
        straight + 1 < avail && translatable_branch(br->op) && translatable(start[straight + 1]);
    // A lone instruction before one that cannot be translated costs more to enter than to
    // interpret.
    if (!branch && straight < 2) return kRefused;
    const std::uint32_t total = branch ? straight + 2 : straight;
    const std::uint32_t br_vaddr = vaddr + 4 * straight;
    std::uint32_t target = 0;
    if (branch && !register_jump(br->op)) {
        target = (br->op == OP_J || br->op == OP_JAL) ? ((br_vaddr + 4) & 0xF0000000u) | br->imm
                                                      : br_vaddr + 4 + br->imm;
    }

    Emitter a(scratch_);
    const int epilogue = a.label(), chain = a.label(), no_room = a.label();
    BlockEmitter b(a);
    b.branch(br, br_vaddr + 4, target, cost);
    a.push(RBX);
    a.push(R12);
    a.push(R13);
    a.push(R14);
    a.push(R15);
    a.push(RBP);
    a.byte(0x48);  // sub rsp, 8: the stack 16-byte aligned for the calls out
    a.byte(0x83);
    a.byte(0xEC);
    a.byte(8);
    a.reg_op({0x89}, RDI, RBX, true);  // mov rbx, rdi
    a.reg_op({0x89}, RSI, R13, true);  // mov r13, rsi
    a.mem_op({0x8B}, R12, ctx(offsetof(JitContext, ram_host)), true);
    a.mem_op({0x8B}, R14, ctx(offsetof(JitContext, ram_code_pages)), true);
    a.mem_op({0x8B}, R15, ctx(offsetof(JitContext, cycles)), true);
    // Entered from another block: the whole of this one must fit before the attention point.
    a.bind(chain);
    a.reg_op({0x89}, R15, RAX, true);  // mov rax, r15
    a.reg_op({0x81}, kAddI, RAX, true);
    a.u32(total * cost);
    a.mem_op({0x3B}, RAX, ctx(offsetof(JitContext, limit)), true);
    a.jcc(CA, no_room);

    struct Exit {
        int site, stub;
        std::uint32_t next;
    };
    std::vector<Exit> exits;
    // Leaves for the instruction at `next`, `n` instructions on: into the block there, once
    // it is chained (into this one at once when it is this one).
    auto exit_to = [&](std::uint32_t n, std::uint32_t next) {
        a.reg_op({0x81}, kAddI, R15, true);
        a.u32(n * cost);
        if (next == vaddr) return a.jmp(chain);
        const Exit x{a.label(), a.label(), next};
        a.jmp_site(x.stub, x.site);
        exits.push_back(x);
    };

    std::vector<int> leave(total, -1);
    for (std::uint32_t k = 0; k < straight; ++k) {
        if (may_leave(start[k].op)) leave[k] = a.label();
        b.at(k, vaddr + 4 * k, false);
        b.body(start[k], leave[k]);
    }
    if (!branch) {
        exit_to(straight, vaddr + 4 * straight);
    } else {
        const std::uint32_t slot = straight + 1;
        b.condition(*br);
        if (br->op == OP_JAL || br->op == OP_JALR || br->op == OP_BLTZAL || br->op == OP_BGEZAL) {
            a.mov_imm(RAX, br_vaddr + 8);  // the link register: the instruction after the slot
            a.mem_op({0x89}, RAX, gpr(br->op == OP_JALR ? br->rd : 31));
        }
        const int not_taken = a.label();
        if (likely_branch(br->op)) {  // not taken, the slot is annulled (but still fetched)
            a.reg_op({0x85}, RBP, RBP);
            a.jcc(CE, not_taken);
        }
        if (may_leave(start[slot].op)) leave[slot] = a.label();
        b.at(slot, br_vaddr + 4, true);
        b.body(start[slot], leave[slot]);
        if (register_jump(br->op)) {  // on at the register's address: its block if the table has it
            const int miss = a.label();
            a.reg_op({0x81}, kAddI, R15, true);
            a.u32(total * cost);
            a.reg_op({0x89}, RBP, RAX);  // eax = the target's offset in the fetch window
            a.reg_op({0x81}, 5, RAX);    // sub eax, window_vbase
            a.u32(window_vbase);
            a.reg_op({0x81}, kCmpI, RAX);
            a.u32(window_bytes);
            a.jcc(CAE, miss);
            a.reg_op({0x89}, RBP, RAX);  // the slot: (target >> 2) % kJumpSlots, 16 bytes each
            a.reg_op({0xC1}, kShr, RAX);
            a.byte(2);
            a.reg_op({0x81}, kAndI, RAX);
            a.u32(kJumpSlots - 1);
            a.reg_op({0xC1}, kShl, RAX);
            a.byte(4);
            a.byte(0x48);  // mov rcx, imm64: the table
            a.byte(0xB9);
            const auto table = reinterpret_cast<std::uintptr_t>(&jumps_[0]);
            a.u32(static_cast<std::uint32_t>(table));
            a.u32(static_cast<std::uint32_t>(table >> 32));
            a.reg_op({0x01}, RAX, RCX, true);    // add rcx, rax
            a.mem_op({0x3B}, RBP, Mem{RCX, 0});  // cmp ebp, [rcx]
            a.jcc(CNE, miss);
            a.mem_op({0x8B}, RCX, Mem{RCX, 8}, true);  // mov rcx, [rcx + 8]
            a.reg_op({0x85}, RCX, RCX, true);
            a.jcc(CE, miss);
            a.reg_op({0xFF}, 4, RCX);  // jmp rcx
            a.bind(miss);
            a.mem_op({0x89}, RBP, ctx(offsetof(JitContext, pc)));
            a.mem_op({0xC7}, 0, ctx(offsetof(JitContext, exit_site)), true);  // mov qword [..], 0
            a.u32(0);
            a.mov_imm(RAX, kJitNext);
            a.jmp(epilogue);
        } else if (unconditional(br->op)) {
            exit_to(total, target);
        } else {
            if (!likely_branch(br->op)) {
                a.reg_op({0x85}, RBP, RBP);
                a.jcc(CE, not_taken);
            }
            exit_to(total, target);
        }
        a.bind(not_taken);
        if (!unconditional(br->op)) exit_to(total, br_vaddr + 8);
    }
    for (const Exit& x : exits) {  // until chained: back to the interpreter, saying where from
        a.bind(x.stub);
        a.mem_op({0xC7}, 0, ctx(offsetof(JitContext, pc)));
        a.u32(x.next);
        a.lea_rip(RAX, x.site);
        a.mem_op({0x89}, RAX, ctx(offsetof(JitContext, exit_site)), true);
        a.mov_imm(RAX, kJitNext);
        a.jmp(epilogue);
    }
    a.bind(no_room);
    a.mem_op({0xC7}, 0, ctx(offsetof(JitContext, pc)));
    a.u32(vaddr);
    a.mem_op({0xC7}, 0, ctx(offsetof(JitContext, exit_site)), true);
    a.u32(0);
    a.mov_imm(RAX, kJitNext);
    a.jmp(epilogue);
    b.outside_loads(epilogue);
    for (std::uint32_t k = 0; k < total; ++k) {  // the instruction the interpreter takes over
        if (leave[k] < 0) continue;
        a.bind(leave[k]);
        if (k) {
            a.reg_op({0x81}, kAddI, R15, true);
            a.u32(k * cost);
        }
        a.mem_op({0xC7}, 0, ctx(offsetof(JitContext, pc)));
        a.u32(vaddr + 4 * k);
        if (branch && k == straight + 1) {
            b.slot_destination(RCX);
            a.mem_op({0x89}, RCX, ctx(offsetof(JitContext, npc)));
            a.mov_imm(RAX, kJitHandBackSlot);
        } else {
            a.mov_imm(RAX, kJitHandBack);
        }
        a.jmp(epilogue);
    }
    a.bind(epilogue);
    a.mem_op({0x89}, R15, ctx(offsetof(JitContext, cycles)), true);
    a.byte(0x48);  // add rsp, 8
    a.byte(0x83);
    a.byte(0xC4);
    a.byte(8);
    a.pop(RBP);
    a.pop(R15);
    a.pop(R14);
    a.pop(R13);
    a.pop(R12);
    a.pop(RBX);
    a.byte(0xC3);
    a.finish();

    if (blocks_.size() >= kMaxBlocks || used_ + scratch_.size() > kBufferBytes) reset();
    if (used_ + scratch_.size() > kBufferBytes) return kRefused;
    std::memcpy(buffer_ + used_, scratch_.data(), scratch_.size());
    JitBlock blk;
    blk.start = start;
    blk.code = reinterpret_cast<JitCode>(buffer_ + used_);
    blk.chain = buffer_ + used_ + a.position(chain);
    blk.vaddr = vaddr;
    blk.total = static_cast<std::uint16_t>(total);
    used_ = (used_ + scratch_.size() + 15) & ~std::size_t{15};
    blocks_.push_back(blk);
    return static_cast<std::uint16_t>(blocks_.size());
}

#else  // no translator on this host

bool BlockTranslator::available() { return false; }
BlockTranslator::BlockTranslator() = default;
BlockTranslator::~BlockTranslator() = default;
void BlockTranslator::reset() {
    blocks_.clear();
    used_ = 0;
    ++generation_;
}
std::uint16_t BlockTranslator::translate(const MipsDecoded*, std::uint32_t, std::uint32_t, std::uint32_t,
                                         std::uint32_t, std::uint32_t) {
    return kRefused;
}
void BlockTranslator::chain(std::uint8_t*, const JitBlock&) {}
void BlockTranslator::note_jump(const JitBlock&) {}

#endif

}  // namespace sim
