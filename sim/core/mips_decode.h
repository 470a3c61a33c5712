// Internal: the pre-decoded operation numbers of the interpreter.
#pragma once

#include <cstdint>

namespace sim::mips {

// Writes to $zero go to this slot of the register file, so the fast path never tests rd == 0.
constexpr std::uint8_t kSink = 32;

// Every pre-decoded operation, in enum order (the dispatcher builds its label table from it).
// UNDECODED must come first (value 0): a zeroed cache entry means "decode on first fetch".
// BKPT marks a breakpoint; the real instruction is decoded again from memory.
// clang-format off
#define MIPS_CORE_OPS(X) \
    X(UNDECODED) X(BKPT) X(NOP) X(RI) X(CPU) X(SDBBP) X(DERET) X(SLL) \
    X(SRL) X(SRA) X(ROTR) X(SLLV) X(SRLV) X(SRAV) X(ROTRV) X(JR) \
    X(JALR) X(MOVZ) X(MOVN) X(SYSCALL) X(BREAK) X(MFHI) X(MTHI) X(MFLO) \
    X(MTLO) X(MULT) X(MULTU) X(DIV) X(DIVU) X(ADD) X(ADDU) X(SUB) \
    X(SUBU) X(AND) X(OR) X(XOR) X(NOR) X(SLT) X(SLTU) X(TGE) \
    X(TGEU) X(TLT) X(TLTU) X(TEQ) X(TNE) X(BLTZ) X(BGEZ) X(BLTZL) \
    X(BGEZL) X(BLTZAL) X(BGEZAL) X(BLTZALL) X(BGEZALL) X(TGEI) X(TGEIU) X(TLTI) \
    X(TLTIU) X(TEQI) X(TNEI) X(J) X(JAL) X(B) X(BEQ) X(BNE) \
    X(BLEZ) X(BGTZ) X(BEQL) X(BNEL) X(BLEZL) X(BGTZL) X(ADDI) X(ADDIU) \
    X(SLTI) X(SLTIU) X(ANDI) X(ORI) X(XORI) X(LUI) X(MADD) X(MADDU) \
    X(MUL) X(MSUB) X(MSUBU) X(CLZ) X(CLO) X(EXT) X(INS) X(WSBH) \
    X(SEB) X(SEH) X(RDHWR) X(LB) X(LH) X(LWL) X(LW) X(LBU) \
    X(LHU) X(LWR) X(SB) X(SH) X(SWL) X(SW) X(SWR) X(LL) \
    X(SC) X(CACHE) X(MFC0) X(MTC0) X(RDPGPR) X(WRPGPR) X(DI) X(EI) \
    X(ERET) X(WAIT)
// clang-format on

enum Op : std::uint8_t {
#define MIPS_CORE_OP_ENUM(name) OP_##name,
    MIPS_CORE_OPS(MIPS_CORE_OP_ENUM)
#undef MIPS_CORE_OP_ENUM
        OP_COUNT_
};

}  // namespace sim::mips
