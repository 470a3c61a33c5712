// ELF executables: PT_LOAD file bytes land at their load address p_paddr,
// nothing else is flashed, and the symbol table comes along.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "image_builders.h"
#include "sim/loader/image_loader.h"

namespace {

using loader_test::Bytes;
using loader_test::ElfBuilder;
using loader_test::flash_is;
using loader_test::kShnAbs;
using loader_test::kStbGlobal;
using loader_test::kStbLocal;
using loader_test::kSttFunc;
using loader_test::kSttNoType;
using loader_test::kSttObject;
using loader_test::kSttSection;
using loader_test::put32;
using sim::FlashImage;

constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kPtMipsAbiflags = 0x70000003;

const Bytes kBoot = {0x00, 0x00, 0x1A, 0x3C, 0x10, 0x00, 0x5A, 0x27};
const Bytes kText = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
const Bytes kData = {0xEF, 0xBE, 0xAD, 0xDE, 0x0D, 0xF0, 0xFE, 0xCA};
const Bytes kConfig = {0xFF, 0xFF, 0xFF, 0xFF, 0xD9, 0xFF, 0xF8, 0xFF,
                       0xD9, 0x3F, 0x74, 0xFF, 0xFB, 0xFF, 0xFF, 0x7F};

std::uint8_t info(std::uint8_t bind, std::uint8_t type) {
    return static_cast<std::uint8_t>(bind << 4 | type);
}

// Shaped like our linked images, with each flash view used once for a load address.
ElfBuilder typical() {
    ElfBuilder b;
    b.entry = 0xBFC00000;
    // Start-up code and configuration words share one segment, as the linker
    // lays them out: 0x3000 file bytes, the gap between them padded with 0x00.
    Bytes boot(0x3000, 0x00);
    std::copy(kBoot.begin(), kBoot.end(), boot.begin());
    std::copy(kConfig.begin(), kConfig.end(), boot.begin() + 0x2FF0);
    b.segments = {
        {kPtLoad, 0xBFC00000, 0x1FC00000, boot, 0x3000, {{0, 8}, {0x2FF0, 16}}},  // physical LMA
        {kPtLoad, 0x9D000000, 0x9D000000, kText, 12, {{0, 12}}},                  // .text, kseg0 LMA
        {kPtLoad, 0xA0000000, 0xBD000100, kData, 24},       // .data runs in RAM, its copy in flash (kseg1
                                                            // LMA); no section: flashed whole
        {kPtLoad, 0xA0000020, 0x00000020, {}, 0x100},       // .bss: no file bytes
        {kPtMipsAbiflags, 0, 0xA0001000, {1, 2, 3, 4}, 4},  // not PT_LOAD: never flashed
    };
    b.symbols = {
        {"reset", 0xBFC00000, 8, info(kStbGlobal, kSttFunc), 1},
        {"main", 0x9D000000, 4, info(kStbGlobal, kSttFunc), 2},
        {"helper", 0x9D000004, 4, info(kStbLocal, kSttFunc), 2},
        {"helper", 0x9D000008, 4, info(kStbGlobal, kSttFunc), 2},
        {"counter", 0xA0000000, 4, info(kStbLocal, kSttObject), 3},
        {"_sidata", 0xBD000100, 0, info(kStbGlobal, kSttNoType), kShnAbs},
        {".text", 0x9D000000, 0, info(kStbLocal, kSttSection), 2},  // section symbols are skipped
        {"printf", 0, 0, info(kStbGlobal, kSttFunc), 0},            // undefined: skipped
    };
    return b;
}

TEST(Elf, LoadsSectionBytesAtTheirLoadAddress) {
    const FlashImage image = sim::load_elf(typical().build(), "t.elf");
    EXPECT_TRUE(flash_is(
        image, {{0x1FC00000, kBoot}, {0x1D000000, kText}, {0x1D000100, kData}, {0x1FC02FF0, kConfig}}));
    EXPECT_EQ(image.entry, 0xBFC00000u);
    EXPECT_EQ(image.format, sim::ImageFormat::Elf);
    EXPECT_EQ(image.source, "t.elf");
    EXPECT_TRUE(image.written(FlashImage::kResetVector));
    EXPECT_FALSE(image.written(0xBFC00480));           // linker padding stays erased (debug vector)
    EXPECT_EQ(image.read32(0x9D000100), 0xDEADBEEFu);  // .data initial value, read through kseg0
}

TEST(Elf, SymbolTableIsKeptSortedAndSearchable) {
    const FlashImage image = sim::load_elf(typical().build(), "t.elf");
    std::vector<std::string> names;
    for (const auto& s : image.symbols) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"main", "helper", "helper", "counter", "_sidata", "reset"}));

    const sim::Symbol* helper = image.find_symbol("helper");
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(helper->address, 0x9D000008u);  // the global one, not the local of the same name
    EXPECT_TRUE(helper->global);
    const sim::Symbol* counter = image.find_symbol("counter");
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->type, sim::SymbolType::Object);
    EXPECT_FALSE(counter->global);
    EXPECT_EQ(counter->size, 4u);
    EXPECT_EQ(image.find_symbol(".text"), nullptr);
    EXPECT_EQ(image.find_symbol("printf"), nullptr);

    ASSERT_NE(image.symbol_at(0xBFC00007), nullptr);
    EXPECT_EQ(image.symbol_at(0xBFC00007)->name, "reset");
    EXPECT_EQ(image.symbol_at(0xBFC00008), nullptr);  // one past its end
    ASSERT_NE(image.symbol_at(0x9D000002), nullptr);
    EXPECT_EQ(image.symbol_at(0x9D000002)->name, "main");
    ASSERT_NE(image.symbol_at(0x9D000005), nullptr);
    EXPECT_FALSE(image.symbol_at(0x9D000005)->global);  // the local helper
    EXPECT_EQ(image.symbol_at(0x9CFFFFFF), nullptr);
}

// One 16-byte segment: header 0x00..0x34, program header 0x34..0x54, bytes 0x54..0x64.
ElfBuilder one_segment(std::uint32_t paddr, std::uint32_t memsz = 16) {
    ElfBuilder b;
    b.segments = {{kPtLoad, 0x9D000000, paddr, Bytes(16, 0x00), memsz}};
    return b;
}

Bytes truncated(Bytes b, std::size_t size) {
    b.resize(size);
    return b;
}

std::uint32_t get32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                      static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Field `field` of section header `n` of a built file.
std::size_t section_field(const Bytes& b, std::size_t n, std::size_t field) {
    return get32(b, 32) + n * 40 + field;
}

// Crafted files that cost the loader time or memory out of proportion to their
// size: each is flashed or refused in time that follows the file, not a product
// of its tables.
TEST(Elf, SectionsThatCoverTheSameBytesFlashThemOnce) {
    // 64 KB of program flash claimed by 40 sections: counted per section,
    // that would be 2.6 MB flashed, past what any image flashes.
    ElfBuilder b;
    Bytes text(64 * 1024);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(i * 7);
    b.segments = {{kPtLoad, 0x9D000000, 0x1D000000, text, static_cast<std::uint32_t>(text.size())}};
    for (int i = 0; i < 40; ++i)
        b.segments[0].sections.push_back({0, static_cast<std::uint32_t>(text.size())});
    b.segments[0].sections.push_back({100, 10});  // and one inside the others
    const FlashImage image = sim::load_elf(b.build(), "t.elf");
    EXPECT_TRUE(flash_is(image, {{0x1D000000, text}}));
}

TEST(Elf, SegmentsThatFlashMoreThanFourChipsAreRefused) {
    ElfBuilder b;
    const Bytes program(0x80000, 0x5A);
    for (int i = 0; i < 5; ++i) b.segments.push_back({kPtLoad, 0x9D000000, 0x1D000000, program, 0x80000});
    try {
        sim::load_elf(b.build(), "t.elf");
        FAIL() << "loaded without complaint";
    } catch (const sim::LoadError& e) {
        EXPECT_NE(std::string(e.what()).find("the segments flash more than 2146304 bytes in all"),
                  std::string::npos)
            << e.what();
    }
}

// Symbols whose names all point into one long string: refused once the names
// come to more than the loader takes, before they use memory.
TEST(Elf, SymbolNamesAreBoundedEachAndInAll) {
    struct Case {
        const char* name;
        std::size_t length, symbols;
        const char* message;
    };
    for (const Case& c :
         {Case{"one_long_name", 5000, 1, "is longer than 4096 characters"},
          Case{"shared_long_name", 4000, 9000, "the symbol names come to more than 33554432"}}) {
        SCOPED_TRACE(c.name);
        ElfBuilder b = typical();
        b.symbols = {{std::string(c.length, 'n'), 0x9D000000, 4, info(kStbGlobal, kSttFunc), 2}};
        for (std::size_t i = 1; i < c.symbols; ++i)
            b.symbols.push_back({"x", 0x9D000000, 4, info(kStbGlobal, kSttFunc), 2});
        Bytes bytes = b.build();
        // Every symbol's st_name to the long name's (symbol 1's) offset.
        const std::size_t symtab = get32(bytes, section_field(bytes, 1, 16));
        const std::uint32_t long_name = get32(bytes, symtab + 16);
        for (std::size_t i = 1; i <= c.symbols; ++i) put32(bytes, symtab + 16 * i, long_name);
        try {
            sim::load_elf(bytes, "t.elf");
            FAIL() << "loaded without complaint";
        } catch (const sim::LoadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

struct BadElf {
    const char* name;
    std::function<Bytes()> make;
    std::string message;
};

void PrintTo(const BadElf& c, std::ostream* os) { *os << c.name; }

class BadElfTest : public ::testing::TestWithParam<BadElf> {};

TEST_P(BadElfTest, IsRefusedWithOffsetAndReason) {
    const BadElf& c = GetParam();
    try {
        sim::load_elf(c.make(), "t.elf");
        FAIL() << "loaded without complaint";
    } catch (const sim::LoadError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
            << "message: " << e.what() << "\nexpected to contain: " << c.message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Elf, BadElfTest,
    ::testing::Values(
        BadElf{"not_elf", [] { return Bytes{'M', 'Z', 0x90, 0x00, 0, 0, 0, 0}; },
               "t.elf:offset 0x0: not an ELF file"},
        BadElf{
            "header_truncated", [] { return truncated(one_segment(0x1D000000).build(), 40); },
            "t.elf:offset 0x0: truncated ELF header: needs bytes 0x0..0x34 but the file is 0x28 bytes long"},
        BadElf{"elf64",
               [] {
                   ElfBuilder b = one_segment(0x1D000000);
                   b.ei_class = 2;
                   return b.build();
               },
               "t.elf:offset 0x4: not a 32-bit ELF file (EI_CLASS 2, ELF64)"},
        BadElf{"big_endian",
               [] {
                   ElfBuilder b = one_segment(0x1D000000);
                   b.ei_data = 2;
                   return b.build();
               },
               "t.elf:offset 0x5: not a little-endian ELF file (EI_DATA 2, big-endian)"},
        BadElf{"arm",
               [] {
                   ElfBuilder b = one_segment(0x1D000000);
                   b.machine = 40;
                   return b.build();
               },
               "t.elf:offset 0x12: not a MIPS file (e_machine 40, MIPS is 8)"},
        BadElf{"object_file",
               [] {
                   ElfBuilder b = one_segment(0x1D000000);
                   b.type = 1;
                   return b.build();
               },
               "t.elf:offset 0x10: not an executable (e_type 1, a relocatable object: link it first)"},
        BadElf{
            "program_headers_truncated", [] { return truncated(one_segment(0x1D000000).build(), 0x40); },
            "t.elf:offset 0x34: truncated program header table: needs bytes 0x34..0x54 but the file is 0x40"},
        BadElf{"segment_truncated", [] { return truncated(one_segment(0x1D000000).build(), 0x60); },
               "t.elf:offset 0x54: truncated segment 0 (p_vaddr 0x9D000000, p_paddr 0x1D000000, 0x10 file "
               "bytes): "
               "needs bytes 0x54..0x64 but the file is 0x60 bytes long"},
        // .data linked without a flash load address: its bytes would be flashed into RAM.
        BadElf{"segment_in_ram", [] { return one_segment(0xA0000000).build(); },
               "t.elf:offset 0x40: segment 0 (p_vaddr 0x9D000000, p_paddr 0xA0000000, 0x10 file bytes): "
               "byte at load address 0xA0000000 is outside flash"},
        BadElf{"segment_past_program_flash", [] { return one_segment(0x9D07FFF8).build(); },
               "byte at load address 0x9D080000 is outside flash"},
        BadElf{"filesz_above_memsz", [] { return one_segment(0x1D000000, 8).build(); },
               "t.elf:offset 0x44: segment 0 (p_vaddr 0x9D000000, p_paddr 0x1D000000, 0x10 file bytes): "
               "p_filesz is larger than p_memsz 0x8"},
        BadElf{"overlapping_segments",
               [] {
                   ElfBuilder b = one_segment(0x1D000000);
                   b.segments.push_back({kPtLoad, 0x9D000008, 0xBD000008, {0x00, 0x01}, 2});
                   return b.build();
               },
               "segment 1 (p_vaddr 0x9D000008, p_paddr 0xBD000008, 0x2 file bytes) overlaps an earlier "
               "segment at "
               "0xBD000009 with a different value: 0x00, now 0x01"},
        BadElf{"section_headers_truncated",
               [] {
                   const Bytes b = typical().build();
                   return truncated(b, b.size() - 1);
               },
               "truncated section header table"},
        BadElf{"symbol_table_past_end",
               [] {
                   Bytes b = typical().build();
                   put32(b, section_field(b, 1, 20), 0x10000);  // .symtab sh_size
                   return b;
               },
               "truncated symbol table (section 1)"},
        BadElf{"symbol_name_past_string_table",
               [] {
                   Bytes b = typical().build();
                   put32(b, get32(b, section_field(b, 1, 16)) + 16, 0xFFFF);  // st_name of symbol 1
                   return b;
               },
               "symbol 1: name at string table offset 0xFFFF runs past the end of the string table"},
        BadElf{"symbol_table_links_nowhere",
               [] {
                   Bytes b = typical().build();
                   put32(b, section_field(b, 1, 24), 99);  // sh_link
                   return b;
               },
               "symbol table (section 1) links to string table section 99, which does not exist"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
