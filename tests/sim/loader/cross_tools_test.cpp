// An image made by the GNU cross tools (sample/sample.s, sample/sample.ld):
// the ELF and the HEX file objcopy makes from it must give the same flash.
#include <gtest/gtest.h>

#include "image_builders.h"
#include "sim/loader/image_loader.h"

namespace {

using sim::FlashImage;

TEST(CrossTools, ElfAndObjcopyHexGiveTheSameFlash) {
    const FlashImage elf = sim::load_image(LOADER_SAMPLE_ELF);
    const FlashImage hex = sim::load_image(LOADER_SAMPLE_HEX);
    ASSERT_EQ(elf.format, sim::ImageFormat::Elf);
    ASSERT_EQ(hex.format, sim::ImageFormat::IntelHex);
    EXPECT_TRUE(loader_test::same_flash(elf, hex));
    EXPECT_EQ(elf.written_ranges(), hex.written_ranges());
    EXPECT_EQ(elf.entry, hex.entry);  // objcopy writes e_entry as a type-05 record
    EXPECT_EQ(elf.entry, 0xBFC00000u);
}

TEST(CrossTools, SymbolsFindTheirBytes) {
    const FlashImage elf = sim::load_image(LOADER_SAMPLE_ELF);
    const sim::Symbol* magic = elf.find_symbol("magic");
    ASSERT_NE(magic, nullptr);
    EXPECT_EQ(magic->type, sim::SymbolType::Object);
    EXPECT_EQ(elf.read32(magic->address), 0x12345678u);

    // .data runs in RAM; its initial value sits at the flash copy _sidata.
    const sim::Symbol* counter = elf.find_symbol("counter");
    const sim::Symbol* sidata = elf.find_symbol("_sidata");
    ASSERT_NE(counter, nullptr);
    ASSERT_NE(sidata, nullptr);
    EXPECT_EQ(counter->address, 0xA0000000u);
    EXPECT_FALSE(FlashImage::in_flash(counter->address));
    EXPECT_EQ(elf.read32(sidata->address), 0xCAFEF00Du);

    const sim::Symbol* reset = elf.find_symbol("_reset");
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(reset->type, sim::SymbolType::Function);
    EXPECT_EQ(reset->size, 16u);  // lui, addiu, jr, nop
    ASSERT_NE(elf.symbol_at(0xBFC0000C), nullptr);
    EXPECT_EQ(elf.symbol_at(0xBFC0000C)->name, "_reset");

    EXPECT_EQ(elf.read32(0xBFC02FFC), 0x7FFFFFFBu);  // DEVCFG0
    EXPECT_FALSE(elf.written(0xBFC00010));           // padding between .reset and .config
    EXPECT_EQ(elf.find_symbol("buffer")->size, 64u);
    EXPECT_FALSE(elf.written(elf.find_symbol("buffer")->address));
}

}  // namespace
