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

}  // namespace sim
