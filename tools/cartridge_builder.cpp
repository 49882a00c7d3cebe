// Builds NAND cartridge images for our own guest programs.
//
// Layout of an image (pages of 512 data bytes):
//   pages 0-7   boot loader (at most 4096 bytes; the chip copies these pages
//               into the Steppingstone at reset)
//   page 8      payload header: magic, load address, length, entry, CRC-32
//   pages 9-    payload, padded with 0xFF to a whole page
// Raw images store each page as 528 bytes: the data, then 16 spare bytes
// holding the 3-byte ECC of each 256-byte half in bytes 0-2 and 3-5 and 0xFF
// in the rest. Flat images store only the data.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/nand.h"

namespace {

constexpr std::size_t kPageData = 512;
constexpr std::size_t kPageSpare = 16;
constexpr std::size_t kBootPages = 8;
constexpr std::size_t kBootBytes = kBootPages * kPageData;
constexpr std::size_t kHeaderPage = 8;
// Written as the header's first word, least significant byte first like every header field, so a
// reader of page 8 can tell a payload header from an erased page of 0xFF.
constexpr std::uint32_t kPayloadMagic = 0x544C505Au;  // "ZPLT"
constexpr std::uint32_t kSdramStart = 0x30000000u;
constexpr std::uint32_t kSdramEnd = 0x32000000u;

// Defaults: payload loaded at 0x30008000, an unset entry falls back to the load address in build,
// raw output, and minPages 0, which adds no pages beyond what the content needs.
struct Options {
    std::string bootPath;
    std::string payloadPath;
    std::string outputPath;
    std::uint32_t load = 0x30008000u;
    std::optional<std::uint32_t> entry;
    bool raw = true;
    std::size_t minPages = 0;
};

void usage() {
    std::cerr << "usage: cartridge_builder --boot BOOT.bin --payload PAYLOAD.bin -o OUT.nand\n"
                 "         [--format raw|flat] [--load ADDR] [--entry ADDR] [--pages N]\n";
}

// Base 0 lets strtoull take decimal, 0x-prefixed hex or 0-prefixed octal: "0x30008000" parses,
// while "12abc", "" and "0x100000000" give nullopt; a leading '-' is rejected because strtoull
// would otherwise wrap it into a huge value.
std::optional<std::uint32_t> parseNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string s(text);
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0' || v > 0xFFFFFFFFull || s[0] == '-') {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// An unreadable path or a failed read gives nullopt, but an empty file gives an empty vector,
// which build rejects separately.
std::optional<std::vector<std::uint8_t>> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The reflected CRC-32 with polynomial 0xEDB88320, all-ones start and final inversion, as zlib
// computes it; 0u - (crc & 1u) is all ones when the low bit is set, so the polynomial is XORed in
// without a branch.
std::uint32_t crc32(const std::vector<std::uint8_t>& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Little-endian: v = 0x30008000 at offset 4 puts 00 80 00 30 in bytes 4 to 7.
void putWord(std::vector<std::uint8_t>& page, std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) page[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Always returns false, so callers can report and fail in one `return fail(...)`.
bool fail(const std::string& message) {
    std::cerr << "cartridge_builder: " << message << '\n';
    return false;
}

// Options are taken in order and a repeated one overwrites the earlier value; -o and --output are
// the same option.
bool parseArgs(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Advances i past the value it returns, so the loop does not read that value again as an
        // option.
        auto value = [&](std::string_view name) -> std::optional<std::string_view> {
            if (i + 1 >= argc) {
                fail(std::string(name) + " needs a value");
                return std::nullopt;
            }
            return std::string_view(argv[++i]);
        };
        if (arg == "--boot" || arg == "--payload" || arg == "-o" || arg == "--output") {
            auto v = value(arg);
            if (!v) return false;
            (arg == "--boot" ? opt.bootPath : arg == "--payload" ? opt.payloadPath : opt.outputPath) = std::string(*v);
        } else if (arg == "--format") {
            auto v = value(arg);
            if (!v) return false;
            if (*v == "raw") {
                opt.raw = true;
            } else if (*v == "flat") {
                opt.raw = false;
            } else {
                return fail("unknown format '" + std::string(*v) + "' (raw or flat)");
            }
        } else if (arg == "--load" || arg == "--entry" || arg == "--pages") {
            auto v = value(arg);
            if (!v) return false;
            auto n = parseNumber(*v);
            if (!n) return fail("bad number for " + std::string(arg) + ": '" + std::string(*v) + "'");
            if (arg == "--load") {
                opt.load = *n;
            } else if (arg == "--entry") {
                opt.entry = *n;
            } else {
                opt.minPages = *n;
            }
        } else {
            usage();
            return fail("unknown argument '" + std::string(arg) + "'");
        }
    }
    if (opt.bootPath.empty() || opt.payloadPath.empty() || opt.outputPath.empty()) {
        usage();
        return fail("--boot, --payload and -o are required");
    }
    return true;
}

// Every check runs before anything is written, so a rejected input leaves no output file and no
// temporary file.
bool build(const Options& opt) {
    auto boot = readFile(opt.bootPath);
    if (!boot) return fail("cannot read boot loader " + opt.bootPath);
    auto payload = readFile(opt.payloadPath);
    if (!payload) return fail("cannot read payload " + opt.payloadPath);
    if (boot->empty()) return fail("boot loader is empty");
    if (boot->size() > kBootBytes) {
        return fail("boot loader is " + std::to_string(boot->size()) + " bytes; the Steppingstone holds 4096");
    }
    if (payload->empty()) return fail("payload is empty");
    const std::uint32_t entry = opt.entry.value_or(opt.load);
    // Summed in 64 bits so load plus size cannot wrap: load 0x30008000 with a 1000-byte payload
    // gives 0x300083E8, and the entry must lie in [load, loadEnd).
    const std::uint64_t loadEnd = std::uint64_t{opt.load} + payload->size();
    if (opt.load < kSdramStart || loadEnd > kSdramEnd || (opt.load & 3u) != 0) {
        return fail("payload must be word-aligned and fit SDRAM (0x30000000-0x31ffffff)");
    }
    if (entry < opt.load || entry >= loadEnd) return fail("entry point lies outside the payload");

    // Data pages: boot block, header, payload.
    const std::size_t payloadPages = (payload->size() + kPageData - 1) / kPageData;
    // Example: a 1000-byte payload needs 2 pages, so the image has 8 boot pages, 1 header page and
    // 2 payload pages, 11 in all, unless --pages asks for more.
    std::size_t pages = kHeaderPage + 1 + payloadPages;
    if (pages < opt.minPages) pages = opt.minPages;
    // A flat image whose length is a multiple of 528 would be taken for a raw
    // one: one more erased page avoids that.
    if (!opt.raw && (pages * kPageData) % (kPageData + kPageSpare) == 0) ++pages;

    // Starts fully erased (0xFF); the boot loader, which is at most 4096 bytes, cannot reach the
    // header at byte 4096, and the payload starts at byte 4608.
    std::vector<std::uint8_t> data(pages * kPageData, 0xFF);
    std::copy(boot->begin(), boot->end(), data.begin());
    std::vector<std::uint8_t> header(kPageData, 0xFF);
    putWord(header, 0, kPayloadMagic);
    putWord(header, 4, opt.load);
    putWord(header, 8, static_cast<std::uint32_t>(payload->size()));
    putWord(header, 12, entry);
    putWord(header, 16, crc32(*payload));
    std::copy(header.begin(), header.end(), data.begin() + kHeaderPage * kPageData);
    std::copy(payload->begin(), payload->end(), data.begin() + (kHeaderPage + 1) * kPageData);

    std::vector<std::uint8_t> image;
    if (opt.raw) {
        // Each page becomes 528 bytes; spare bytes 6 to 15 stay 0xFF.
        image.reserve(pages * (kPageData + kPageSpare));
        for (std::size_t p = 0; p < pages; ++p) {
            const std::uint8_t* page = data.data() + p * kPageData;
            image.insert(image.end(), page, page + kPageData);
            std::uint8_t spare[kPageSpare];
            std::memset(spare, 0xFF, sizeof spare);
            // The same ECC the chip model synthesizes for pages without spare bytes.
            zelmorvant::calculateNandEcc256(page, spare);
            zelmorvant::calculateNandEcc256(page + 256, spare + 3);
            image.insert(image.end(), spare, spare + kPageSpare);
        }
    } else {
        image = std::move(data);
    }

    // Write next to the target and rename, so a failed run leaves no half image.
    const std::string temp = opt.outputPath + ".tmp";
    {
        // Any earlier file with the temporary name is truncated.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return fail("cannot create " + temp);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        // Closing flushes the buffer, so checking the stream after close also catches write errors
        // that happened during the flush.
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(temp, ignored);
            return fail("cannot write " + temp);
        }
    }
    std::error_code ec;
    // Replaces an existing output file; if the rename fails, the temporary file is removed so no
    // stray file is left.
    std::filesystem::rename(temp, opt.outputPath, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return fail("cannot rename " + temp + " to " + opt.outputPath);
    }
    return true;
}

}  // namespace

// Exits 1 on any argument or build error, after its message has gone to standard error, and 0 once
// the image is in place.
int main(int argc, char** argv) {
    Options opt;
    if (!parseArgs(argc, argv, opt)) return 1;
    return build(opt) ? 0 : 1;
}
