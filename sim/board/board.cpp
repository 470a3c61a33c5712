#include "sim/board/board.h"

namespace sim {

Board::Board(const FlashImage& image, std::string name, double clock_ppm)
    : Board(std::move(name), [&](Scheduler& clock, Diagnostics& diag) {
          return std::make_unique<Pic32Chip>(clock, diag, image, clock_ppm);
      }) {}

Board::Board(std::shared_ptr<const FlashImage> image, std::string name, double clock_ppm)
    : Board(std::move(name), [&](Scheduler& clock, Diagnostics& diag) {
          return std::make_unique<Pic32Chip>(clock, diag, image, clock_ppm);
      }) {}

Board::Board(Clocks clocks, std::string name)
    : Board(std::move(name), [&](Scheduler& clock, Diagnostics& diag) {
          return std::make_unique<Pic32Chip>(clock, diag, clocks);
      }) {}

Board::Board(std::string name, const MakeChip& make_chip)
    : name_(std::move(name)),
      diag_(clock_, name_),
      chip_(make_chip(clock_, diag_)),
      radio_(clock_, diag_, chip_->ports(), RADIO_NSS, RADIO_NRESET, name_),
      altimeter_(clock_, diag_),
      console_(clock_, diag_, "CONSOLE"),
      gps_line_(clock_, &chip_->uart2()),
      console_input_(clock_, &chip_->uart1()) {
    // The radio's NSS and NRESET lines idle high when the PIC32 leaves them undriven.
    // A board's core translates once it is busy: most boards of a large run spend their time
    // in delay loops the core skips.
    chip_->core().set_translation_when_busy(true);
    chip_->ports().set_idle_level(RADIO_NSS, true);
    chip_->ports().set_idle_level(RADIO_NRESET, true);
    // MISO (SDI1 on RD3) has no resistor on the board: with the radio not
    // driving it (NSS high, not ready, no power) it floats, taken as low.
    chip_->ports().set_idle_level(Pic32Spi::SDI1_PIN, false);
    chip_->spi1().attach(&radio_);
    chip_->i2c1().attach(&altimeter_);
    chip_->uart1().attach_tx(&console_);
    radio_.power_on_reset();
}

void Board::power_on_reset() {
    chip_->power_on_reset();
    radio_.power_on_reset();
    altimeter_.power_on_reset();
}

// The chip goes first: it says which image and clocks the state is of, so
// a stream of another board is refused before anything is loaded. No
// model's load cancels or schedules an event (an id from before the load
// may name a loaded event): each only takes back the EventIds it held.
void Board::save_state(StateWriter& out) const {
    out.begin("BOARD");
    chip_->save_state(out);
    clock_.save_state(out);
    diag_.save_state(out);
    radio_.save_state(out);
    altimeter_.save_state(out);
    console_.save_state(out);
    gps_line_.save_state(out);
    console_input_.save_state(out);
    out.end();
}

void Board::load_state(StateReader& in) {
    in.begin("BOARD");
    chip_->load_state(in);
    clock_.load_state(in);
    diag_.load_state(in);
    radio_.load_state(in);
    altimeter_.load_state(in);
    console_.load_state(in);
    gps_line_.load_state(in);
    console_input_.load_state(in);
    in.end();
}

}  // namespace sim
