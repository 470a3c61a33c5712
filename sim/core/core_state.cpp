// The core's saved state: what a run changes and what the next run() reads.
// Not state: the regions' decoded entries and translations (they only make
// the run faster: all are dropped on load and made again as the code is
// fetched), breakpoints and counted loops (set by the debugger and the chip),
// and the page tables and RAM window (rebuilt from Status.ERL).
#include <algorithm>
#include <stdexcept>

#include "sim/base/state.h"
#include "sim/core/mips_core.h"

namespace sim {

void Mips32Core::save_state(StateWriter& out) const {
    if (running_) throw std::logic_error("core state saved during its own run()");
    out.begin("CORE");
    out.bytes(gpr_, sizeof gpr_);
    out.u32(pc_);
    out.u32(npc_);
    out.boolean(in_slot_);
    out.boolean(waiting_);
    out.boolean(ll_bit_);
    out.u64(cycles_);
    out.boolean(stop_requested_);
    out.boolean(nmi_pending_);
    out.boolean(outputs_known_);
    out.boolean(last_timer_out_);
    out.u32(last_sw_out_);
    for (std::uint32_t v : {status_, cause_, epc_, error_epc_, badvaddr_, ebase_, intctl_, srsctl_, srsmap_,
                            hwrena_, compare_, config_, desave_, count_base_})
        out.u32(v);
    out.u64(count_cycle_base_);
    out.u64(timer_due_);
    out.u32(static_cast<std::uint32_t>(req_vector_));
    out.u32(static_cast<std::uint32_t>(req_ripl_));
    out.u32(static_cast<std::uint32_t>(req_shadow_));
    out.u64(shadow_.size());
    for (const auto& set : shadow_) out.bytes(set.data(), sizeof(set[0]) * set.size());
    if (!out.digest) {  // how the last debugger's stop is resumed
        out.boolean(resume_watch_);
        out.u32(resume_watch_pc_);
        out.boolean(resume_bp_);
        out.u32(resume_bp_pc_);
    }
    out.end();
}

void Mips32Core::load_state(StateReader& in) {
    if (running_) throw std::logic_error("core state loaded during its own run()");
    in.begin("CORE");
    in.bytes(gpr_, sizeof gpr_);
    pc_ = in.u32();
    npc_ = in.u32();
    in_slot_ = in.boolean();
    waiting_ = in.boolean();
    ll_bit_ = in.boolean();
    cycles_ = in.u64();
    stop_requested_ = in.boolean();
    nmi_pending_ = in.boolean();
    outputs_known_ = in.boolean();
    last_timer_out_ = in.boolean();
    last_sw_out_ = in.u32();
    for (std::uint32_t* v : {&status_, &cause_, &epc_, &error_epc_, &badvaddr_, &ebase_, &intctl_, &srsctl_,
                             &srsmap_, &hwrena_, &compare_, &config_, &desave_, &count_base_})
        *v = in.u32();
    count_cycle_base_ = in.u64();
    timer_due_ = in.u64();
    req_vector_ = static_cast<int>(in.u32());
    req_ripl_ = static_cast<int>(in.u32());
    req_shadow_ = static_cast<int>(in.u32());
    if (in.u64() != shadow_.size())
        in.mismatch("saved from a core with another number of shadow register sets");
    for (auto& set : shadow_) in.bytes(set.data(), sizeof(set[0]) * set.size());
    resume_watch_ = in.boolean();
    resume_watch_pc_ = in.u32();
    resume_bp_ = in.boolean();
    resume_bp_pc_ = in.u32();
    in.end();
    gpr_[0] = 0;
    // kuseg's mapping follows Status.ERL; everything decoded so far may be
    // another program's now.
    rebuild_page_tables();
    invalidate_all_code();
    code_changes_ = 0;
}

}  // namespace sim
