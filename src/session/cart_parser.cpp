/*
 * Gives a rough, informational description of a cartridge image: its size, whether its first word
 * is an ARM branch, and whether kernel strings appear near the start. parse never throws; a short
 * image only records its size. printInfo writes the result as fixed text, to standard output or to
 * a given stream.
 */
#include "session/cart_parser.h"

#include <algorithm>
#include <iostream>
#include <string_view>

namespace zelmorvant {
namespace {

constexpr std::size_t kMinimumImage = 512;
constexpr std::size_t kKernelSearchWindow = 1 << 20;

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

CartridgeInfo CartParser::parse(const std::vector<std::uint8_t>& image) {
    CartridgeInfo info;
    info.size = image.size();
    // Under 512 bytes only the size is kept; the name stays empty and both flags stay false.
    if (image.size() < kMinimumImage) return info;

    // Bits 27..25 = 101 is the ARM B/BL encoding, whatever the condition and link bits.
    const std::uint32_t first = image[0] | (image[1] << 8) | (image[2] << 16) | (std::uint32_t{image[3]} << 24);
    // The word is assembled little-endian. For example, bytes 12 34 56 EA give 0xEA563412, whose
    // bits 27..25 are 101, so the result is true.
    info.hasBootloader = ((first >> 25) & 7u) == 5u;

    // Only the first MiB is searched, or the whole image if it is smaller. Either string anywhere
    // in that range counts.
    const std::string_view head(reinterpret_cast<const char*>(image.data()),
                                std::min(image.size(), kKernelSearchWindow));
    info.hasLinuxKernel = contains(head, "Linux") || contains(head, "vmlinux");
    info.name = "Nikko digiBLAST Cartridge";
    return info;
}

void CartParser::printInfo(const CartridgeInfo& info) { printInfo(info, std::cout); }

void CartParser::printInfo(const CartridgeInfo& info, std::ostream& out) {
    // MB here means bytes divided by 1048576; for example, 33554432 bytes prints as 32.
    out << "--- [digiBLAST Cartridge Information] ---\n"
        << "Cartridge:     " << info.name << '\n'
        << "ROM Size:      " << info.size << " bytes (" << static_cast<double>(info.size) / 1048576.0 << " MB)\n"
        << "Bootloader:    " << (info.hasBootloader ? "Present (ARM9 branch at 0x0)" : "None") << '\n'
        << "Linux Kernel:  " << (info.hasLinuxKernel ? "Detected" : "Raw binary") << '\n'
        << "-----------------------------------------\n";
}

}  // namespace zelmorvant
