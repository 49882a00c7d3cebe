/*
 * Checks CartParser::parse and CartParser::printInfo on synthetic images: zero-filled vectors with
 * a chosen little-endian first word and text copied in at set offsets. The first word decides the
 * boot-loader flag, a case-sensitive search of the first mebibyte decides the kernel flag, and an
 * image under 512 bytes gets neither flag and no name. printInfo's text, including the megabyte
 * figure, is compared exactly.
 */
#include "session/cart_parser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace zelmorvant {
namespace {

std::vector<std::uint8_t> imageWithFirstWord(std::size_t size, std::uint32_t word) {
    std::vector<std::uint8_t> image(size, 0);
    // Stores the word least significant byte first and stops at size, so an image shorter than
    // four bytes gets only the low bytes.
    for (int i = 0; i < 4 && i < static_cast<int>(size); ++i) image[i] = static_cast<std::uint8_t>(word >> (8 * i));
    return image;
}

void put(std::vector<std::uint8_t>& image, std::size_t offset, const std::string& text) {
    // Copies the text without a terminator; offset plus the text's length must stay within the
    // image.
    std::copy(text.begin(), text.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

TEST(CartParser, BootLoaderIsAnyBranchEncodingAtAddressZero) {
    struct Case {
        std::uint32_t word;
        bool branch;
    } cases[] = {
        {0xEA000010, true},   // B
        {0xEB000010, true},   // BL
        {0x0A000000, true},   // BEQ: the condition field does not matter
        {0xE59FF018, false},  // LDR pc, [pc, #24]
        {0xE1A00000, false},  // MOV r0, r0
    };
    for (const auto& c : cases) {
        // Only the first word differs between cases; the load into pc writes the program counter
        // yet is expected to count as no branch.
        EXPECT_EQ(CartParser::parse(imageWithFirstWord(512, c.word)).hasBootloader, c.branch) << std::hex << c.word;
    }
}

TEST(CartParser, KernelTextIsSearchedCaseSensitivelyInTheFirstMegabyte) {
    const std::size_t mib = 1 << 20;
    struct Case {
        const char* text;
        std::size_t offset;
        bool detected;
    } cases[] = {
        {"Linux", 100, true},       {"vmlinux", 100, true},
        {"linux", 100, false},      {"Linux", mib - 5, true},  // ends on the last byte of the window
        {"Linux", mib - 4, false},                             // crosses the window's end
        {"Linux", mib + 10, false},
    };
    for (const auto& c : cases) {
        auto image = imageWithFirstWord(mib + 64, 0);
        put(image, c.offset, c.text);
        EXPECT_EQ(CartParser::parse(image).hasLinuxKernel, c.detected) << c.text << " at " << c.offset;
    }
}

TEST(CartParser, ShortImageHasNoNameAndNoFlags) {
    auto image = imageWithFirstWord(511, 0xEA000010);
    put(image, 10, "Linux");
    const auto info = CartParser::parse(image);
    EXPECT_EQ(info.name, "");
    EXPECT_EQ(info.size, 511u);
    // The 511-byte image carries a branch word and "Linux", yet both flags stay false: below 512
    // bytes only the size is filled in.
    EXPECT_FALSE(info.hasBootloader);
    EXPECT_FALSE(info.hasLinuxKernel);

    std::ostringstream out;
    CartParser::printInfo(info, out);
    // 511 / 1,048,576 prints as 0.000487328, the stream's default six significant digits, and a
    // false kernel flag prints as "Raw binary".
    EXPECT_EQ(out.str(), "--- [digiBLAST Cartridge Information] ---\n"
                         "Cartridge:     \n"
                         "ROM Size:      511 bytes (0.000487328 MB)\n"
                         "Bootloader:    None\n"
                         "Linux Kernel:  Raw binary\n"
                         "-----------------------------------------\n");
}

TEST(CartParser, SizeLinePrintsMegabytesWithoutTrailingZeros) {
    for (auto [size, text] : {std::pair<std::uint64_t, const char*>{17301504, "17301504 bytes (16.5 MB)"},
                              {69206016, "69206016 bytes (66 MB)"}}) {
        // 17,301,504 / 1,048,576 = 16.5 and 69,206,016 / 1,048,576 = 66, so a whole figure prints
        // with no decimal point.
        CartridgeInfo info{"Nikko digiBLAST Cartridge", size, true, true};
        std::ostringstream out;
        CartParser::printInfo(info, out);
        EXPECT_NE(out.str().find(std::string("\nROM Size:      ") + text + "\n"), std::string::npos) << out.str();
        EXPECT_NE(out.str().find("\nBootloader:    Present (ARM9 branch at 0x0)\nLinux Kernel:  Detected\n"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace zelmorvant
