#include "bus/nand.h"

#include "bus/bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>

namespace zelmorvant {

void calculateNandEcc256(const std::uint8_t* data, std::uint8_t* out) {
    std::uint8_t columns = 0;
    std::uint8_t linesLow = 0;   // index bit k = 0
    std::uint8_t linesHigh = 0;  // index bit k = 1
    for (unsigned i = 0; i < 256; ++i) {
        const std::uint8_t t = nand_ecc_table[data[i]];
        columns ^= t & 0x3F;
        if (t & 0x40) {
            // A byte of odd parity flips the line parity of every index group it belongs to.
            linesLow ^= static_cast<std::uint8_t>(~i);
            linesHigh ^= static_cast<std::uint8_t>(i);
        }
    }
    out[0] = static_cast<std::uint8_t>(~columns);
    out[1] = static_cast<std::uint8_t>(~linesLow);
    out[2] = static_cast<std::uint8_t>(~linesHigh);
}

// ---- Image ------------------------------------------------------------------

namespace {

// The controller sends one column and at most three row address cycles to
// its small-page (512 + 16 byte) parts, so no NAND it can drive holds more
// than 2^24 pages of 528 bytes; a longer file is no cartridge dump.
constexpr std::uint64_t kLargestAddressableNand = (std::uint64_t{1} << 24) * NandFlash::kRawPageBytes;

const char* fileKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

}  // namespace

bool NandFlash::load(const std::string& path) {
    // Non-blocking open: a FIFO under this name must not stall the start; it
    // is refused below like anything else that is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::cerr << "[Bus] Error: Could not open cartridge file: " << path << std::endl;
        return false;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info;
    // A directory opens on this host but is no file to read: it gets the plain open failure.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        std::cerr << "[Bus] Error: Could not open cartridge file: " << path << std::endl;
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        std::cerr << "[Bus] Error: Cartridge file is " << fileKind(info.st_mode) << ", not a regular file: " << path
                  << std::endl;
        return false;
    }
    const auto length = static_cast<std::uint64_t>(info.st_size);
    if (length > kLargestAddressableNand) {
        std::cerr << "[Bus] Error: Cartridge file of " << length << " bytes is larger than any NAND flash the "
                  << "controller can address (" << kLargestAddressableNand << " bytes): " << path << std::endl;
        return false;
    }
    setImage({});
    std::vector<std::uint8_t> data;
    try {
        data.resize(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    setImage(std::move(data));

    const std::size_t bytes = image_.size();
    std::ostringstream line;
    line << "[Bus] Loaded NAND Cartridge: " << path << " (" << bytes << " bytes / " << std::fixed
         << std::setprecision(1) << static_cast<double>(bytes) / 1048576.0 << " MB)\n"
         << "[Bus] NAND Format: " << (raw_ ? "Raw 528-byte pages (512 Data + 16 OOB)" : "Flat 512-byte pages")
         << " Total Pages: " << pageCount() << '\n';
    std::cout << line.str() << std::flush;
    return true;
}

void NandFlash::setImage(std::vector<std::uint8_t> image) {
    image_ = std::move(image);
    // A length that is a multiple of both page sizes counts as raw.
    raw_ = image_.size() % kRawPageBytes == 0;
    storedSparePage_ = ~0ull;
    synthesizedPage_ = ~0ull;
}

void NandFlash::copyBootBlock(std::uint8_t* steppingstone) const {
    const std::size_t stride = pageBytes();
    for (std::size_t k = 0; k < kBootBytes / kDataBytes; ++k) {
        if (k * stride + kDataBytes > image_.size()) break;
        std::memcpy(steppingstone + k * kDataBytes, image_.data() + k * stride, kDataBytes);
    }
}

void NandFlash::preloadSdram(std::uint8_t* sdram) const {
    constexpr std::size_t kFirstPage = 384;  // flash data offset 0x30000
    constexpr std::size_t kPages = 128;      // 64 KB
    constexpr std::size_t kFrameOffsets[2] = {0x300000, 0x310000};
    const std::size_t stride = pageBytes();
    if (image_.size() < 512 * stride) return;
    for (std::size_t k = 0; k < kPages; ++k) {
        const std::size_t source = (kFirstPage + k) * stride;
        if (source + kDataBytes > image_.size()) break;
        for (std::size_t base : kFrameOffsets)
            std::memcpy(sdram + base + k * kDataBytes, image_.data() + source, kDataBytes);
    }
}

std::uint8_t NandFlash::deviceCode() const {
    // Toshiba small-page parts: 16 MB, 32 MB or 64 MB of data (plus spare).
    if (image_.size() <= 31'457'280) return 0x73;
    if (image_.size() <= 68'157'440) return 0x75;
    return 0x76;
}

// ---- Chip -------------------------------------------------------------------

void NandFlash::resetChip() {
    command_ = 0x00;
    addressCycles_ = 0;
    column_ = 0;
    page_ = 0;
    idIndex_ = 0;
    readEnabled_ = false;
    spareMode_ = false;
}

void NandFlash::writeCommand(std::uint8_t command) {
    command_ = command;
    addressCycles_ = 0;
    column_ = 0;
    page_ = 0;
    idIndex_ = 0;
    switch (command) {
        case 0x00:  // read, first half page
            readEnabled_ = true;
            spareMode_ = false;
            break;
        case 0x01:  // read, second half page
            column_ = 256;
            readEnabled_ = true;
            spareMode_ = false;
            break;
        case 0x50:  // read spare area
            readEnabled_ = true;
            spareMode_ = true;
            break;
        case 0x90:  // read ID
            readEnabled_ = false;
            break;
        case 0xFF:  // reset
            readEnabled_ = false;
            spareMode_ = false;
            break;
        default:  // program, erase, status: the dump is read-only
            break;
    }
}

void NandFlash::writeAddress(std::uint8_t address) {
    if (command_ == 0x90) {
        idIndex_ = 0;  // the ID sequence restarts with every address cycle
        return;
    }
    // The spare-area command has no column cycle: its first cycle is the page's low byte.
    const std::uint32_t cycle = command_ == 0x50 ? addressCycles_ + 1 : addressCycles_;
    if (cycle == 0) {
        column_ = (command_ == 0x01 ? 256u : 0u) + address;
    } else if (cycle <= 3) {
        const unsigned shift = 8 * (cycle - 1);
        page_ = (page_ & ~(0xFFu << shift)) | (static_cast<std::uint32_t>(address) << shift);
    }
    if (addressCycles_ < 0xFFFFFFFF) ++addressCycles_;
}

void NandFlash::nextPage() {
    column_ = 0;
    page_ = (page_ + 1) & 0xFFFFFF;
}

bool NandFlash::servesStoredSpare() {
    if (!raw_) return false;
    if (storedSparePage_ != page_) {
        storedSparePage_ = page_;
        const std::uint64_t start = static_cast<std::uint64_t>(page_) * kRawPageBytes;
        storedSpare_ = false;
        if (start + kRawPageBytes <= image_.size()) {
            // An erased (all 0xFF) stored spare area is replaced by synthesized ECC.
            for (std::size_t j = 0; j < kSpareBytes; ++j) storedSpare_ |= image_[start + kDataBytes + j] != 0xFF;
        }
    }
    return storedSpare_;
}

const std::array<std::uint8_t, NandFlash::kSpareBytes>& NandFlash::synthesizedSpare() {
    if (synthesizedPage_ != page_) {
        synthesizedPage_ = page_;
        synthesized_.fill(0xFF);
        const std::uint64_t start = static_cast<std::uint64_t>(page_) * pageBytes();
        if (start + kDataBytes <= image_.size()) {
            calculateNandEcc256(image_.data() + start, synthesized_.data());
            calculateNandEcc256(image_.data() + start + 256, synthesized_.data() + 3);
        }
    }
    return synthesized_;
}

std::uint8_t NandFlash::spareByte(std::uint32_t index) {
    if (index >= kSpareBytes) return 0xFF;
    if (servesStoredSpare()) return image_[static_cast<std::uint64_t>(page_) * kRawPageBytes + kDataBytes + index];
    return synthesizedSpare()[index];
}

std::uint32_t NandFlash::readByte() {
    if (image_.empty()) return 0xFF;
    if (command_ == 0x90) {
        const std::uint32_t i = idIndex_;
        if (idIndex_ < 3) ++idIndex_;
        switch (i) {
            case 0: return 0x98;  // Toshiba
            case 1: return deviceCode();
            case 2: return 0x00;
            default: return 0xFF;
        }
    }
    if (!readEnabled_) return 0xFF;

    if (spareMode_) {
        const std::uint8_t value = spareByte(column_);
        if (++column_ >= kSpareBytes) nextPage();
        return value;
    }
    if (column_ >= kRawPageBytes) nextPage();
    std::uint8_t value;
    if (column_ < kDataBytes) {
        const std::uint64_t offset = static_cast<std::uint64_t>(page_) * pageBytes() + column_;
        value = offset < image_.size() ? image_[offset] : 0xFF;
    } else {
        value = spareByte(column_ - kDataBytes);
    }
    if (++column_ >= kRawPageBytes) nextPage();
    return value;
}

// ---- Bus side ---------------------------------------------------------------

bool Bus::loadCartridge(const std::string& path) {
    ++codeGeneration;  // the Steppingstone and SDRAM are rewritten behind the store hooks
    ++validityEpoch;
    if (!nand.load(path)) return false;
    nand.copyBootBlock(bootSram_.data());
    std::cout << "[Bus] Steppingstone: Autonomously loaded first 4096 boot bytes into SRAM at 0x00000000." << std::endl;
    nand.preloadSdram(sdram_.get());
    return true;
}

// The data port is a device access like any register: owed ticks go first.
u32 Bus::readNandByte() {
    settleTicks();
    return nand.readByte();
}

void Bus::writeNandCmd(u8 value) {
    settleTicks();
    nand.writeCommand(value);
}

void Bus::writeNandAddr(u8 value) {
    settleTicks();
    nand.writeAddress(value);
}

u32 Bus::readNandRegister(u32 address) {
    switch (address & 0x00FFFFFF) {
        case nand_reg::kNfcmd: return nand.command();
        case nand_reg::kNfaddr: return 0;
        case nand_reg::kNfdata: return readNandByte() & 0xFF;
        case nand_reg::kNfstat: return 1;        // always ready
        default: return registerValue(address);  // NFCONF, NFECC: stored; no hardware ECC
    }
}

void Bus::writeNandRegister(u32 address, u32 value) {
    switch (address & 0x00FFFFFF) {
        case nand_reg::kNfcmd: writeNandCmd(static_cast<u8>(value)); return;
        case nand_reg::kNfaddr: writeNandAddr(static_cast<u8>(value)); return;
        case nand_reg::kNfdata: return;  // the dump is read-only
        default:
            if (u32* slot = registerSlot(address)) *slot = value;
            return;
    }
}

// ---- Save states ---------------------------------------------------------------

NandFlash::Position NandFlash::position() const {
    return Position{command_, addressCycles_, column_, page_, idIndex_, readEnabled_, spareMode_};
}

void NandFlash::setPosition(const Position& p) {
    command_ = p.command;
    addressCycles_ = p.addressCycles;
    column_ = p.column;
    page_ = p.page;
    idIndex_ = p.idIndex;
    readEnabled_ = p.readEnabled;
    spareMode_ = p.spareMode;
    // The per-page answers are worked out again for the page now streamed.
    storedSparePage_ = ~0ull;
    synthesizedPage_ = ~0ull;
}

void NandFlash::Position::saveState(StateWriter& w) const {
    w.u8v(command);
    w.u32v(addressCycles);
    w.u32v(column);
    w.u32v(page);
    w.u32v(idIndex);
    w.boolean(readEnabled);
    w.boolean(spareMode);
}

bool NandFlash::Position::loadState(StateReader& r) {
    command = r.u8v();
    addressCycles = r.u32v();
    column = r.u32v();
    page = r.u32v();
    idIndex = r.u32v();
    readEnabled = r.boolean();
    spareMode = r.boolean();
    if (r.ok() && (column > kRawPageBytes || page > 0xFFFFFF || idIndex > 3))
        return r.fail("the NAND position is out of range");
    return r.ok();
}

}  // namespace zelmorvant
