// load_image: the format is picked from the file's first bytes, and file
// problems come back as LoadError naming the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "image_builders.h"
#include "sim/loader/image_loader.h"

namespace {

using loader_test::Bytes;
using loader_test::flash_is;

// Tests create their images in the temp directory through write(), which records each path so that
// TearDown can delete it.
class LoadImageTest : public ::testing::Test {
protected:
    // The unnamed stream is destroyed at the end of its statement, so the content is flushed and
    // closed before load_image opens the path. Binary mode and the string's own length keep the
    // zero bytes and newlines of an ELF image as they are.
    std::string write(const std::string& leaf, const std::string& content) {
        const std::string path = ::testing::TempDir() + "loader_" + leaf;
        std::ofstream(path, std::ios::binary) << content;
        paths_.push_back(path);
        return path;
    }
    // gtest calls this after a failed ASSERT as well, so an aborted test still deletes its files.
    void TearDown() override {
        for (const auto& p : paths_) std::remove(p.c_str());
    }
    std::vector<std::string> paths_;
};

TEST_F(LoadImageTest, PicksHexOrElfByContentNotByName) {
    // Names swapped on purpose: the content decides.
    const std::string hex_path = write(
        "image.elf", loader_test::hex_file({loader_test::hex_linear(0xBFC0),
                                            loader_test::hex_data(0, {0xAB, 0xCD}), loader_test::hex_eof()}));
    loader_test::ElfBuilder elf;
    elf.segments = {{1, 0xBFC00000, 0x1FC00000, {0x12, 0x34}, 2}};
    const Bytes elf_bytes = elf.build();
    const std::string elf_path = write("image.hex", std::string(elf_bytes.begin(), elf_bytes.end()));

    const sim::FlashImage from_hex = sim::load_image(hex_path);
    EXPECT_EQ(from_hex.format, sim::ImageFormat::IntelHex);
    EXPECT_EQ(from_hex.source, hex_path);
    // Linear record 0xBFC0 with offset 0 gives address 0xBFC00000; the image holds the bytes at
    // 0x1FC00000, with the top three address bits dropped.
    EXPECT_TRUE(flash_is(from_hex, {{0x1FC00000, {0xAB, 0xCD}}}));

    const sim::FlashImage from_elf = sim::load_image(elf_path);
    EXPECT_EQ(from_elf.format, sim::ImageFormat::Elf);
    EXPECT_TRUE(flash_is(from_elf, {{0x1FC00000, {0x12, 0x34}}}));
}

TEST_F(LoadImageTest, FileProblemsNameTheFile) {
    struct Case {
        std::string path;
        std::string message;
    };
    const std::string missing = ::testing::TempDir() + "loader_no_such_file.hex";
    const std::string empty = write("empty.hex", "");
    const std::string text = write("notes.txt", "hello\n");
    // 0xEF 0xBB 0xBF stand before the ':', so even a valid end record is not taken for Intel HEX.
    const std::string bom = write("bom.hex", "\xEF\xBB\xBF:00000001FF\n");
    // 17 MiB without a byte on the disk: refused by its size before it is read.
    const std::string huge = write("huge.hex", ":");
    // The ':' alone would select Intel HEX, so the size has to be checked first. If truncate
    // failed, a one-byte file would test something else, hence the ASSERT.
    ASSERT_EQ(::truncate(huge.c_str(), 17 * 1024 * 1024), 0);
    const std::string folder = ::testing::TempDir();
    for (const Case& c :
         {Case{missing, missing + ": cannot open the image file"}, Case{empty, empty + ": empty file"},
          Case{folder, folder + ": is a directory, not an image file"},
          Case{"/dev/zero", "/dev/zero: is not a regular file"},
          Case{huge, huge + ": is 17825792 bytes; an image for this chip is at most 16777216 (16 MiB)"},
          Case{text, text + ":offset 0x0: neither Intel HEX (first character ':') nor ELF"
                            " (\\x7FELF); first byte is 0x68"},
          Case{bom, bom + ":offset 0x0: neither Intel HEX"}}) {
        try {
            sim::load_image(c.path);
            ADD_FAILURE() << c.path << " loaded without complaint";
        } catch (const sim::LoadError& e) {
            // A substring match lets the BOM case give just the start of its message.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << "message: " << e.what() << "\nexpected to contain: " << c.message;
        }
    }
}

}  // namespace
