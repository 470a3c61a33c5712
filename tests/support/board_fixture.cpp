/*
 * Points the register layer at the test's board model for the life of the fixture, and turns what
 * the model recorded into values and text that tests can compare or print.
 */
#include "board_fixture.h"

#include <iomanip>
#include <sstream>

namespace testing_support {

void PrintTo(const RadioAccess& a, std::ostream* os) {
    *os << (a.write ? "W " : "R ") << std::hex << std::setfill('0') << "0x" << std::setw(2)
        << unsigned(a.address) << "=0x" << std::setw(2) << unsigned(a.value);
}

BoardFixture::BoardFixture() { board::set_host_backend(&backend); }

// Runs before the members are destroyed, so the backend is unregistered while it still exists.
BoardFixture::~BoardFixture() { board::set_host_backend(nullptr); }

std::vector<RadioAccess> BoardFixture::radio_accesses() {
    std::vector<RadioAccess> out;
    for (const sim::SpiTransaction& t : board.radio().transactions()) {
        if (t.mosi.empty()) continue;  // chip select pulsed with no clock, e.g. at set-up
        if (t.mosi.size() != 2) {
            ADD_FAILURE() << "radio transaction of " << t.mosi.size() << " bytes, expected 2";
            continue;
        }
        // Bit 7 of the first byte marks a write: 0x81, 0x05 becomes W(0x01, 0x05). A read takes
        // its value from the second MISO byte, clocked after the address.
        const bool write = (t.mosi[0] & 0x80) != 0;
        const std::uint8_t address = t.mosi[0] & 0x7F;
        out.push_back({write, address, write ? t.mosi[1] : t.miso[1]});
    }
    return out;
}

std::string BoardFixture::diagnostics_text() {
    std::ostringstream os;
    for (const sim::Diagnostic& d : board.diagnostics().entries()) {
        if (d.channel == sim::Channel::Trace) continue;
        os << (d.channel == sim::Channel::Misuse ? "misuse " : "model gap ") << d.source << ": " << d.message
           << "\n";
    }
    return os.str();
}

}  // namespace testing_support
