/*
 * Works out the level of every port pin from the registers, the drives of outside devices and the
 * board's idle levels, and tells watchers when a level changes. A register write, drive(),
 * set_idle_level() and reset() each change fields of a Port and then call settle(), which compares
 * levels() with last_levels and calls the watchers of each pin that differs. Register addresses
 * are split into a port index and an offset in the port's block; the index is shared by TABLE, the
 * names in REGS and ports_, so their order must agree.
 */
#include "sim/pic32/ports.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace sim {
namespace {

using namespace pic32;

struct PortTable {
    char name;
    Addr base;
    std::uint32_t implemented;        // pins on the 64-pin package
    std::uint32_t ansel_implemented;  // ANSELx bits that exist
    // ANSELx after reset: 0x000E for port D leaves RD1..RD3 analog, so they read 0 in PORTD until
    // firmware clears the bits.
    std::uint32_t ansel_reset;
};

// ANSELC: only the 64-pin USB parts' header declares bits 12..15 (RC12..RC15);
// the model keeps them so that clearing ANSELC reads back as on that header.
constexpr PortTable TABLE[5] = {
    {'B', PORTB_BASE, 0xFFFF, 0xFFFF, 0xFFFF}, {'C', PORTC_BASE, 0xF000, 0xF000, 0xF000},
    {'D', PORTD_BASE, 0x0FFF, 0x000E, 0x000E}, {'E', PORTE_BASE, 0x00FF, 0x00F4, 0x00F4},
    {'F', PORTF_BASE, 0x003B, 0x0000, 0x0000},
};

// The registers of every port: offset in the port's block, and the name in
// ports B..F (every one has SET/CLR/INV twins).
constexpr struct {
    Addr offset;
    const char* name[5];
} REGS[7] = {
    {PORT_ANSEL_OFFSET, {"ANSELB", "ANSELC", "ANSELD", "ANSELE", "ANSELF"}},
    {PORT_TRIS_OFFSET, {"TRISB", "TRISC", "TRISD", "TRISE", "TRISF"}},
    {PORT_PORT_OFFSET, {"PORTB", "PORTC", "PORTD", "PORTE", "PORTF"}},
    {PORT_LAT_OFFSET, {"LATB", "LATC", "LATD", "LATE", "LATF"}},
    {PORT_ODC_OFFSET, {"ODCB", "ODCC", "ODCD", "ODCE", "ODCF"}},
    {PORT_CNPU_OFFSET, {"CNPUB", "CNPUC", "CNPUD", "CNPUE", "CNPUF"}},
    {PORT_CNPD_OFFSET, {"CNPDB", "CNPDC", "CNPDD", "CNPDE", "CNPDF"}},
};

// The address must lie in one of the five port blocks; the result indexes ports_ unchecked.
int port_of(Addr kseg1) { return static_cast<int>((kseg1 - PORTB_BASE) / PORT_BLOCK_STRIDE); }
Addr offset_of(Addr kseg1) { return (kseg1 - PORTB_BASE) % PORT_BLOCK_STRIDE; }

}  // namespace

// The masks are copied before power_on_reset(), which takes the TRIS, ANSEL and latch values from
// them.
Pic32Ports::Pic32Ports(const Scheduler& clock, Diagnostics& diag) : clock_(clock), log_(diag, "PORTS") {
    for (int i = 0; i < 5; ++i) {
        ports_[i].implemented = TABLE[i].implemented;
        ports_[i].ansel_implemented = TABLE[i].ansel_implemented;
        ports_[i].ansel_reset = TABLE[i].ansel_reset;
    }
    power_on_reset();
}

int Pic32Ports::index(char port) {
    if (port < 'B' || port > 'F') {
        throw std::invalid_argument(strprintf("no port %c on the PIC32MX470F512H (64-pin): B..F", port));
    }
    return port - 'B';
}

std::uint32_t Pic32Ports::implemented_mask(char port) { return TABLE[index(port)].implemented; }

void Pic32Ports::check_pin(Pin pin) {
    // The range test comes first so that the shift is never negative or too wide. RC3, for
    // example: 0xF000 >> 3 = 0x1E00, whose bit 0 is 0, so it throws.
    if (pin.bit < 0 || pin.bit > 15 || ((implemented_mask(pin.port) >> pin.bit) & 1) == 0) {
        throw std::invalid_argument(
            strprintf("pin R%c%d does not exist on the 64-pin package", pin.port, pin.bit));
    }
}

// All ports take their reset values before any watcher runs; with a single loop a watcher on port
// B could see port F still in its old state.
void Pic32Ports::reset() {
    for (int i = 0; i < 5; ++i) {
        Port& p = ports_[i];
        p.ansel = p.ansel_reset;
        p.tris = p.implemented;  // every pin an input
        p.odc = p.cnpu = p.cnpd = 0;
    }
    for (int i = 0; i < 5; ++i) settle(i);
}

void Pic32Ports::power_on_reset() {
    // The sequence restarts from this seed on every call, so each power-on gives the same latches.
    // The upper 16 bits of x become one port's latch.
    std::uint32_t x = 0x6C8E9CF5;
    for (Port& p : ports_) {
        x = x * 1664525u + 1013904223u;
        p.lat = (power_on_latches_ ? *power_on_latches_ : x >> 16) & p.implemented;
    }
    reset();
}

// chip, ext and floating are disjoint masks, so each pin gets its level from exactly one term of
// the result. With TRIS 0, ODC 1 and LAT 1 a pin is not in chip and falls through to the external
// drive or the pulls.
std::uint32_t Pic32Ports::levels(const Port& p) const {
    // The chip drives a pin when TRIS is 0, except an open-drain pin whose latch is 1.
    const std::uint32_t chip = ~p.tris & ~(p.odc & p.lat) & p.implemented;
    const std::uint32_t ext = p.ext_mask & ~chip;
    const std::uint32_t floating = ~chip & ~p.ext_mask;
    // CNPU wins when both pulls are on, and CNPD overrides an idle level of high.
    const std::uint32_t pulled_high = p.cnpu | (p.idle_high & ~p.cnpd);
    return ((p.lat & chip) | (p.ext_level & ext) | (pulled_high & floating)) & p.implemented;
}

void Pic32Ports::settle(int port) {
    // One pin at a time: a watcher may drive pins or write registers itself.
    for (;;) {
        // Levels are computed afresh on each round, since the watchers just called may have
        // changed them. With changed = 0x0014, bit 2 is told first, then bit 4 if it still
        // differs.
        Port& p = ports_[port];
        const std::uint32_t changed = (levels(p) ^ p.last_levels) & p.implemented;
        if (changed == 0) return;
        int bit = 0;
        while (((changed >> bit) & 1) == 0) ++bit;
        // Marked as told before the calls: a watcher that changes a pin enters settle() again, and
        // that inner call must not report this edge twice.
        p.last_levels ^= 1u << bit;
        const bool lvl = (p.last_levels >> bit) & 1;
        const Pin pin{static_cast<char>('B' + port), bit};
        // The functions are copied out because a watcher may call watch() or unwatch() and alter
        // the map during the loop. One removed by an earlier watcher of the same edge is still
        // called.
        std::vector<Watcher> to_call;
        for (const auto& [id, w] : watchers_) {
            if (w.pin.port == pin.port && w.pin.bit == bit) to_call.push_back(w.fn);
        }
        for (auto& fn : to_call) fn(pin, lvl, clock_.now());
    }
}

// ANSEL plays no part here: an analog pin keeps its electrical level, though PORTx reads it as 0.
bool Pic32Ports::level(Pin pin) const {
    check_pin(pin);
    return (levels(ports_[index(pin.port)]) >> pin.bit) & 1;
}

bool Pic32Ports::is_output(Pin pin) const {
    check_pin(pin);
    return ((ports_[index(pin.port)].tris >> pin.bit) & 1) == 0;
}

bool Pic32Ports::is_analog(Pin pin) const {
    check_pin(pin);
    return (ports_[index(pin.port)].ansel >> pin.bit) & 1;
}

void Pic32Ports::drive(Pin pin, std::optional<bool> lvl) {
    check_pin(pin);
    Port& p = ports_[index(pin.port)];
    const std::uint32_t bit = 1u << pin.bit;
    // Only opposite levels are reported. The drive is recorded all the same: the chip's level wins
    // in levels() while it drives the pin, and the device's shows once the chip lets go.
    if (lvl && (~p.tris & ~(p.odc & p.lat) & bit) && (((p.lat & bit) != 0) != *lvl)) {
        log_.misuse("R%c%d is an output of the PIC32 while a device drives it the other way", pin.port,
                    pin.bit);
    }
    if (lvl) {
        p.ext_mask |= bit;
        p.ext_level = *lvl ? (p.ext_level | bit) : (p.ext_level & ~bit);
    } else {
        // The old bit may stay in ext_level, which counts only where ext_mask is set.
        p.ext_mask &= ~bit;
    }
    settle(index(pin.port));
}

void Pic32Ports::set_idle_level(Pin pin, bool lvl) {
    check_pin(pin);
    Port& p = ports_[index(pin.port)];
    const std::uint32_t bit = 1u << pin.bit;
    p.idle_high = lvl ? (p.idle_high | bit) : (p.idle_high & ~bit);
    settle(index(pin.port));
}

// The current level is not reported on registration, only later changes. Ids rise and the map is
// ordered by id, so watchers of one pin are called in the order they were added.
int Pic32Ports::watch(Pin pin, Watcher fn) {
    check_pin(pin);
    const int id = next_watch_id_++;
    watchers_.emplace(id, Watch{pin, std::move(fn)});
    return id;
}

void Pic32Ports::unwatch(int id) { watchers_.erase(id); }

std::vector<SfrRegister> Pic32Ports::sfr_registers() const {
    std::vector<SfrRegister> regs;
    for (int i = 0; i < 5; ++i) {
        for (const auto& r : REGS) regs.push_back({TABLE[i].base + r.offset, r.name[i], true});
    }
    return regs;
}

std::uint32_t Pic32Ports::sfr_peek(Addr kseg1) const {
    const Port& p = ports_[port_of(kseg1)];
    switch (offset_of(kseg1)) {
        case PORT_ANSEL_OFFSET:
            return p.ansel;
        case PORT_TRIS_OFFSET:
            return p.tris;
        case PORT_PORT_OFFSET:
            return p.lat;  // the twins of PORTx act on the latch
        case PORT_LAT_OFFSET:
            return p.lat;
        case PORT_ODC_OFFSET:
            return p.odc;
        case PORT_CNPU_OFFSET:
            return p.cnpu;
        case PORT_CNPD_OFFSET:
            return p.cnpd;
    }
    return 0;
}

// Differs from sfr_peek() only for PORTx, where the peek gives the latch.
std::uint32_t Pic32Ports::sfr_debug_read(Addr kseg1) const {
    const Port& p = ports_[port_of(kseg1)];
    // PORTx reads the pins; a pin left analog has its digital input off and reads 0.
    if (offset_of(kseg1) == PORT_PORT_OFFSET) return levels(p) & ~p.ansel;
    return sfr_peek(kseg1);
}

// Reading a port has no side effect.
std::uint32_t Pic32Ports::sfr_read(Addr kseg1) { return sfr_debug_read(kseg1); }

void Pic32Ports::sfr_write(Addr kseg1, std::uint32_t value) {
    const int i = port_of(kseg1);
    Port& p = ports_[i];
    const std::uint32_t v = value & p.implemented;
    switch (offset_of(kseg1)) {
        case PORT_ANSEL_OFFSET:
            // ANSEL has its own mask: writing 0xFFFF to ANSELD keeps 0x000E, while TRISD would
            // keep 0x0FFF.
            p.ansel = value & p.ansel_implemented;
            break;
        case PORT_TRIS_OFFSET:
            p.tris = v;
            break;
        case PORT_PORT_OFFSET:  // writing PORTx writes LATx
        case PORT_LAT_OFFSET:
            p.lat = v;
            break;
        case PORT_ODC_OFFSET:
            p.odc = v;
            break;
        case PORT_CNPU_OFFSET:
            p.cnpu = v;
            break;
        case PORT_CNPD_OFFSET:
            p.cnpd = v;
            break;
    }
    settle(i);
}

void Pic32Ports::save_state(StateWriter& out) const {
    out.begin("PORTS");
    for (const Port& p : ports_) {
        for (std::uint32_t v :
             {p.ansel, p.tris, p.lat, p.odc, p.cnpu, p.cnpd, p.ext_mask, p.ext_level, p.last_levels})
            out.u32(v);
    }
    out.end();
}

// Fields must be read in the order save_state() writes them. last_levels is restored and settle()
// is not called, so the next change is measured against what the watchers had been told at the
// save.
void Pic32Ports::load_state(StateReader& in) {
    in.begin("PORTS");
    for (Port& p : ports_) {
        for (std::uint32_t* v :
             {&p.ansel, &p.tris, &p.lat, &p.odc, &p.cnpu, &p.cnpd, &p.ext_mask, &p.ext_level, &p.last_levels})
            *v = in.u32();
    }
    in.end();
}

}  // namespace sim
