#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace zelmorvant {

// A short description of a cartridge image, for information only.
struct CartridgeInfo {
    std::string name;
    std::uint64_t size = 0;
    bool hasBootloader = false;
    bool hasLinuxKernel = false;
};

class CartParser {
public:
    static CartridgeInfo parse(const std::vector<std::uint8_t>& image);
    static void printInfo(const CartridgeInfo& info);
    static void printInfo(const CartridgeInfo& info, std::ostream& out);
};

}  // namespace zelmorvant
