// Instruction decoder: one 32-bit word into the interpreter's pre-decoded form.
// Register fields that are only written are remapped from $zero to the sink slot.
#include "sim/core/mips_decode.h"

#include "sim/core/mips_core.h"

namespace sim {

using namespace mips;

namespace {

// Maps register 0 to slot 32, one past the real registers 0 to 31, and leaves other numbers as
// they are. Use it only for a field that is written: a source must keep its raw number, because
// slot 32 holds whatever was last discarded there, not zero.
std::uint8_t dst(std::uint32_t r) { return r ? static_cast<std::uint8_t>(r) : kSink; }

// Fills the entry by position, so the argument order has to follow the field order of MipsDecoded.
// Register arguments are 5-bit fields or kSink, so narrowing them to 8 bits loses nothing; imm
// keeps all 32 bits.
MipsDecoded mk(Op op, std::uint32_t rs = 0, std::uint32_t rt = 0, std::uint32_t rd = 0,
               std::uint32_t imm = 0) {
    return MipsDecoded{op,
                       static_cast<std::uint8_t>(rs),
                       static_cast<std::uint8_t>(rt),
                       static_cast<std::uint8_t>(rd),
                       imm,
                       0,
                       0,
                       0,
                       0};
}

MipsDecoded special(std::uint32_t w, std::uint32_t rs, std::uint32_t rt, std::uint32_t rd, std::uint32_t sa) {
    switch (w & 63) {
        case 0x00:
            // With rd 0 the result is dropped whatever rt and sa hold. The all-zero word therefore
            // becomes OP_NOP and stays distinct from OP_UNDECODED, whose value 0 means the entry
            // has yet to be decoded.
            return rd ? mk(OP_SLL, 0, rt, rd, sa) : mk(OP_NOP);  // nop, ssnop, ehb
        case 0x01:
            // For OP_CPU, imm carries the number of the coprocessor the instruction needs, here 1.
            return mk(OP_CPU, 0, 0, 0, 1);  // movf/movt: FPU
        case 0x02:
            // An immediate shift has no use for rs as a register, so the field selects the
            // variant. For example, 0x00221902 has rs 1, rt 2, rd 3 and sa 4, and decodes to
            // OP_ROTR with rt 2, rd 3 and imm 4.
            if (rs == 1) return mk(OP_ROTR, 0, rt, dst(rd), sa);
            if (rs == 0) return mk(OP_SRL, 0, rt, dst(rd), sa);
            return mk(OP_RI);
        case 0x03:
            return mk(OP_SRA, 0, rt, dst(rd), sa);
        case 0x04:
            return mk(OP_SLLV, rs, rt, dst(rd));
        case 0x06:
            // Here rs names the register with the shift count, so the rotate selector sits in sa
            // instead.
            if (sa == 1) return mk(OP_ROTRV, rs, rt, dst(rd));
            if (sa == 0) return mk(OP_SRLV, rs, rt, dst(rd));
            return mk(OP_RI);
        case 0x07:
            return mk(OP_SRAV, rs, rt, dst(rd));
        case 0x08:
            return mk(OP_JR, rs);  // hint bit 10 (jr.hb): hazards clear at once here
        case 0x09:
            // rd receives the return address; with rd 0 the link goes to the sink and only the
            // jump remains.
            return mk(OP_JALR, rs, 0, dst(rd));
        case 0x0A:
            return mk(OP_MOVZ, rs, rt, dst(rd));
        case 0x0B:
            return mk(OP_MOVN, rs, rt, dst(rd));
        case 0x0C:
            return mk(OP_SYSCALL);
        case 0x0D:
            return mk(OP_BREAK);
        case 0x0F:
            return mk(OP_NOP);  // sync: one core, no write buffers modelled
        case 0x10:
            return mk(OP_MFHI, 0, 0, dst(rd));
        case 0x11:
            return mk(OP_MTHI, rs);
        case 0x12:
            return mk(OP_MFLO, 0, 0, dst(rd));
        case 0x13:
            return mk(OP_MTLO, rs);
        case 0x18:
            return mk(OP_MULT, rs, rt);
        case 0x19:
            return mk(OP_MULTU, rs, rt);
        case 0x1A:
            return mk(OP_DIV, rs, rt);
        case 0x1B:
            return mk(OP_DIVU, rs, rt);
        case 0x20:
            // Not folded to OP_NOP when rd is 0, unlike ADDU below: a signed overflow must still
            // raise its exception even though the sum is discarded.
            return mk(OP_ADD, rs, rt, dst(rd));
        case 0x21:
            return rd ? mk(OP_ADDU, rs, rt, rd) : mk(OP_NOP);
        case 0x22:
            return mk(OP_SUB, rs, rt, dst(rd));
        case 0x23:
            return rd ? mk(OP_SUBU, rs, rt, rd) : mk(OP_NOP);
        case 0x24:
            return mk(OP_AND, rs, rt, dst(rd));
        case 0x25:
            return rd ? mk(OP_OR, rs, rt, rd) : mk(OP_NOP);
        case 0x26:
            return mk(OP_XOR, rs, rt, dst(rd));
        case 0x27:
            return mk(OP_NOR, rs, rt, dst(rd));
        case 0x2A:
            return mk(OP_SLT, rs, rt, dst(rd));
        case 0x2B:
            return mk(OP_SLTU, rs, rt, dst(rd));
        case 0x30:
            // The traps keep only the two registers they compare; the code field in bits 15 to 6
            // is not stored in the entry.
            return mk(OP_TGE, rs, rt);
        case 0x31:
            return mk(OP_TGEU, rs, rt);
        case 0x32:
            return mk(OP_TLT, rs, rt);
        case 0x33:
            return mk(OP_TLTU, rs, rt);
        case 0x34:
            return mk(OP_TEQ, rs, rt);
        case 0x36:
            return mk(OP_TNE, rs, rt);
        default:
            return mk(OP_RI);
    }
}

// The rt field is the operation selector here, so it is never passed on as a register. Branches
// take the scaled offset, while the trap-immediate forms compare against the unscaled simm.
MipsDecoded regimm(std::uint32_t rs, std::uint32_t rt, std::uint32_t simm) {
    const std::uint32_t off = simm << 2;
    switch (rt) {
        case 0x00:
            return mk(OP_BLTZ, rs, 0, 0, off);
        case 0x01:
            // Register 0 is never negative, so this branch is always taken. OP_B lets the
            // translator load a constant condition instead of emitting a compare.
            return rs == 0 ? mk(OP_B, 0, 0, 0, off) : mk(OP_BGEZ, rs, 0, 0, off);
        case 0x02:
            return mk(OP_BLTZL, rs, 0, 0, off);
        case 0x03:
            return mk(OP_BGEZL, rs, 0, 0, off);
        case 0x08:
            return mk(OP_TGEI, rs, 0, 0, simm);
        case 0x09:
            return mk(OP_TGEIU, rs, 0, 0, simm);
        case 0x0A:
            return mk(OP_TLTI, rs, 0, 0, simm);
        case 0x0B:
            return mk(OP_TLTIU, rs, 0, 0, simm);
        case 0x0C:
            return mk(OP_TEQI, rs, 0, 0, simm);
        case 0x0E:
            return mk(OP_TNEI, rs, 0, 0, simm);
        case 0x10:
            return mk(OP_BLTZAL, rs, 0, 0, off);
        case 0x11:
            // Stays OP_BGEZAL even when rs is 0: it is then always taken too, but it also writes
            // the return address, which OP_B does not.
            return mk(OP_BGEZAL, rs, 0, 0, off);
        case 0x12:
            return mk(OP_BLTZALL, rs, 0, 0, off);
        case 0x13:
            return mk(OP_BGEZALL, rs, 0, 0, off);
        case 0x1F:
            return mk(OP_NOP);  // synci: no caches to synchronise
        default:
            return mk(OP_RI);
    }
}

MipsDecoded cop0(std::uint32_t w, std::uint32_t rs, std::uint32_t rt, std::uint32_t rd) {
    const std::uint32_t sel = w & 7;
    switch (rs) {
        case 0x00:
            // Bits 10 to 3 must be zero; only the select in bits 2 to 0 may vary. rd numbers a
            // COP0 register, where 0 is a real one, so it is not remapped. The general register
            // written is rt, hence dst(rt).
            return (w & 0x7F8) ? mk(OP_RI) : mk(OP_MFC0, 0, dst(rt), rd, sel);
        case 0x04:
            return (w & 0x7F8) ? mk(OP_RI) : mk(OP_MTC0, 0, rt, rd, sel);
        case 0x0A:
            return mk(OP_RDPGPR, 0, rt, dst(rd));
        case 0x0B:  // MFMC0: di / ei, always on Status
            // The mask covers bits 10 to 0 except bit 5, which tells the two apart: low bits 0x20
            // give OP_EI, 0x00 give OP_DI, and 0x21 is reserved. rt receives the old Status value.
            if (rd != 12 || (w & 0x7DF) != 0) return mk(OP_RI);
            return mk((w & 0x20) ? OP_EI : OP_DI, 0, dst(rt));
        case 0x0E:
            // rd is passed as encoded, 0 included, since it names a register of the previous
            // shadow set rather than the current one.
            return mk(OP_WRPGPR, 0, rt, rd);
        default:
            break;
    }
    // From 0x10 up, bit 25 of the word is set and the low six bits select the operation; the bits
    // between are not checked.
    if (rs >= 0x10) {
        switch (w & 63) {
            case 0x18:
                return mk(OP_ERET);
            case 0x1F:
                return mk(OP_DERET);
            case 0x20:
                return mk(OP_WAIT);
            default:
                return mk(OP_RI);  // TLB operations: the fixed-mapping MMU has no TLB
        }
    }
    return mk(OP_RI);
}

MipsDecoded special2(std::uint32_t w, std::uint32_t rs, std::uint32_t rt, std::uint32_t rd) {
    switch (w & 63) {
        case 0x00:
            return mk(OP_MADD, rs, rt);
        case 0x01:
            return mk(OP_MADDU, rs, rt);
        case 0x02:
            return mk(OP_MUL, rs, rt, dst(rd));
        case 0x04:
            return mk(OP_MSUB, rs, rt);
        case 0x05:
            return mk(OP_MSUBU, rs, rt);
        case 0x20:
            // The encoding repeats the destination in rt; only rd is used here.
            return mk(OP_CLZ, rs, 0, dst(rd));
        case 0x21:
            return mk(OP_CLO, rs, 0, dst(rd));
        case 0x3F:
            return mk(OP_SDBBP);
        default:
            return mk(OP_RI);
    }
}

MipsDecoded special3(std::uint32_t w, std::uint32_t rs, std::uint32_t rt, std::uint32_t rd,
                     std::uint32_t sa) {
    switch (w & 63) {
        case 0x00: {  // ext rt, rs, pos=sa, size=rd+1
            // rd holds size - 1, so this rejects a field running past bit 31. With sa 8 and rd 7
            // the sum is 15, and the mask below is 0xFF, applied after shifting right by 8.
            if (sa + rd > 31) return mk(OP_RI);
            // Size 32 needs its own case because shifting a 32-bit value by 32 is undefined in
            // C++.
            const std::uint32_t mask = rd == 31 ? ~0u : (1u << (rd + 1)) - 1;
            return mk(OP_EXT, rs, dst(rt), sa, mask);
        }
        case 0x04: {  // ins rt, rs, pos=sa, size=rd-sa+1; rt is read and written
            if (rd < sa) return mk(OP_RI);
            const std::uint32_t width = rd - sa + 1;
            // The mask is already in place: sa 8 and rd 15 give width 8 and mask 0xFF00. The
            // position is not stored separately; the translator recovers it by counting the mask's
            // trailing zeros. Width is at least 1, so the mask is never zero.
            const std::uint32_t mask = (width == 32 ? ~0u : (1u << width) - 1) << sa;
            // rt stays raw as the source of the bits to keep, while its remapped copy in rd takes
            // the result.
            return mk(OP_INS, rs, rt, dst(rt), mask);
        }
        case 0x20:
            switch (sa) {
                case 0x02:
                    return mk(OP_WSBH, 0, rt, dst(rd));
                case 0x10:
                    return mk(OP_SEB, 0, rt, dst(rd));
                case 0x18:
                    return mk(OP_SEH, 0, rt, dst(rd));
                default:
                    return mk(OP_RI);
            }
        case 0x3B:
            // rd numbers a hardware register, not a general one, so only rt is remapped.
            return mk(OP_RDHWR, 0, dst(rt), rd);
        default:
            return mk(OP_RI);
    }
}

}  // namespace

// The result depends on the word alone, not on its address, so branch and jump targets are
// completed later. No path returns OP_UNDECODED: a word that matches nothing becomes OP_RI, so a
// decoded entry is never mistaken for an empty one.
MipsDecoded Mips32Core::decode(std::uint32_t w) {
    const std::uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sa = (w >> 6) & 31;
    const std::uint32_t simm = static_cast<std::uint32_t>(static_cast<std::int16_t>(w & 0xFFFF));
    const std::uint32_t zimm = w & 0xFFFF;
    // Relative to the instruction after the branch. An immediate of 0xFFFF becomes 0xFFFFFFFC, or
    // -4, so the target is the branch itself. Unsigned arithmetic lets the addition wrap as
    // intended.
    const std::uint32_t off = simm << 2;
    switch (w >> 26) {
        case 0x00:
            return special(w, rs, rt, rd, sa);
        case 0x01:
            return regimm(rs, rt, simm);
        case 0x02:
            // Only the low 28 bits of the target are known here: 0x08000100 gives 0x400. The top
            // four come from the address of the delay slot when the jump is carried out or
            // translated.
            return mk(OP_J, 0, 0, 0, (w & 0x03FFFFFF) << 2);
        case 0x03:
            return mk(OP_JAL, 0, 0, 0, (w & 0x03FFFFFF) << 2);
        case 0x04:
            return (rs == 0 && rt == 0) ? mk(OP_B, 0, 0, 0, off) : mk(OP_BEQ, rs, rt, 0, off);
        case 0x05:
            return mk(OP_BNE, rs, rt, 0, off);
        case 0x06:
            return mk(OP_BLEZ, rs, 0, 0, off);
        case 0x07:
            return mk(OP_BGTZ, rs, 0, 0, off);
        case 0x08:
            // Immediate forms put their destination in rd although the encoding names it rt, so
            // they store through the same field as the register forms. This one can overflow, so
            // it is kept even when rt is 0.
            return mk(OP_ADDI, rs, 0, dst(rt), simm);
        case 0x09:
            return rt ? mk(OP_ADDIU, rs, 0, rt, simm) : mk(OP_NOP);
        case 0x0A:
            return mk(OP_SLTI, rs, 0, dst(rt), simm);
        case 0x0B:
            return mk(OP_SLTIU, rs, 0, dst(rt), simm);
        case 0x0C:
            // The logical immediates are zero-extended: 0xFFFC stays 0x0000FFFC, where ADDIU would
            // use 0xFFFFFFFC.
            return mk(OP_ANDI, rs, 0, dst(rt), zimm);
        case 0x0D:
            return rt ? mk(OP_ORI, rs, 0, rt, zimm) : mk(OP_NOP);
        case 0x0E:
            return mk(OP_XORI, rs, 0, dst(rt), zimm);
        case 0x0F:
            // The shift is done once here, so 0x8000 is stored as 0x80000000 and execution only
            // copies imm.
            return mk(OP_LUI, 0, 0, dst(rt), zimm << 16);
        case 0x10:
            return cop0(w, rs, rt, rd);
        case 0x11:
            return mk(OP_CPU, 0, 0, 0, 1);  // COP1
        case 0x12:
            return mk(OP_CPU, 0, 0, 0, 2);  // COP2
        case 0x13:
            return mk(OP_CPU, 0, 0, 0, 1);  // COP1X
        case 0x14:
            return mk(OP_BEQL, rs, rt, 0, off);
        case 0x15:
            return mk(OP_BNEL, rs, rt, 0, off);
        case 0x16:
            return mk(OP_BLEZL, rs, 0, 0, off);
        case 0x17:
            return mk(OP_BGTZL, rs, 0, 0, off);
        case 0x1C:
            return special2(w, rs, rt, rd);
        case 0x1F:
            return special3(w, rs, rt, rd, sa);
        // loads: rd holds the destination, rt the merged source for lwl/lwr
        case 0x20:
            // A load into register 0 is not dropped: the access can still fault or have an effect
            // on a device, so only its value goes to the sink.
            return mk(OP_LB, rs, rt, dst(rt), simm);
        case 0x21:
            return mk(OP_LH, rs, rt, dst(rt), simm);
        case 0x22:
            return mk(OP_LWL, rs, rt, dst(rt), simm);
        case 0x23:
            return mk(OP_LW, rs, rt, dst(rt), simm);
        case 0x24:
            return mk(OP_LBU, rs, rt, dst(rt), simm);
        case 0x25:
            return mk(OP_LHU, rs, rt, dst(rt), simm);
        case 0x26:
            return mk(OP_LWR, rs, rt, dst(rt), simm);
        case 0x28:
            // rt is the value to store and stays raw, so storing $zero writes 0.
            return mk(OP_SB, rs, rt, 0, simm);
        case 0x29:
            return mk(OP_SH, rs, rt, 0, simm);
        case 0x2A:
            return mk(OP_SWL, rs, rt, 0, simm);
        case 0x2B:
            return mk(OP_SW, rs, rt, 0, simm);
        case 0x2E:
            return mk(OP_SWR, rs, rt, 0, simm);
        case 0x2F:
            return mk(OP_CACHE);
        case 0x30:
            return mk(OP_LL, rs, rt, dst(rt), simm);
        case 0x31:
            return mk(OP_CPU, 0, 0, 0, 1);  // lwc1
        case 0x32:
            return mk(OP_CPU, 0, 0, 0, 2);  // lwc2
        case 0x33:
            // A prefetch is only a hint; dropping it means no address is formed and it cannot
            // fault.
            return mk(OP_NOP);  // pref
        case 0x35:
            return mk(OP_CPU, 0, 0, 0, 1);  // ldc1
        case 0x36:
            return mk(OP_CPU, 0, 0, 0, 2);  // ldc2
        case 0x38:
            // rt is both the value to store and the register that receives the success flag, so it
            // is passed raw in rt and remapped in rd.
            return mk(OP_SC, rs, rt, dst(rt), simm);
        case 0x39:
            return mk(OP_CPU, 0, 0, 0, 1);  // swc1
        case 0x3A:
            return mk(OP_CPU, 0, 0, 0, 2);  // swc2
        case 0x3D:
            return mk(OP_CPU, 0, 0, 0, 1);  // sdc1
        case 0x3E:
            return mk(OP_CPU, 0, 0, 0, 2);  // sdc2
        default:
            return mk(OP_RI);
    }
}

}  // namespace sim
