// LCD controller: frame geometry from the registers, and the complete-sweep
// frame capture that the guest's stores feed.
#include "bus/lcd.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bus/bus.h"

namespace zelmorvant {

namespace lcd {

namespace {
// BPPMODE values as found in LCDCON1 bits 1-4.
constexpr std::uint32_t kBppModeTft16 = 12;
constexpr std::uint32_t kBppModeStn12 = 4;
constexpr std::uint32_t kBppModeTft1 = 8;
// A frame of 240 x 160 RGB565 pixels, and of 12-bit packed pixels.
constexpr std::uint32_t kRgb565FrameBytes = 76800;
constexpr std::uint32_t kPacked12FrameBytes = 57600;

}  // namespace

// PAGEWIDTH is bits 0-10 and OFFSIZE bits 11-21, both in halfwords. For example, PAGEWIDTH 240
// with OFFSIZE 0 gives 480 bytes.
std::uint32_t lineBytes(std::uint32_t lcdsaddr3) {
    const std::uint32_t pageWidth = lcdsaddr3 & 0x7FF;
    const std::uint32_t offSize = (lcdsaddr3 >> 11) & 0x7FF;
    return 2 * (offSize + pageWidth);
}

// The mode bits decide first. Any other mode, or LCDCON1 = 0, falls through to the span test. A
// span strictly between 57600 and 76800, or a missing address, leaves the answer to the MMU flag.
bool isRgb565(const LcdGeometryInput& in) {
    if (in.lcdcon1 != 0) {
        const std::uint32_t bppMode = (in.lcdcon1 >> 1) & 0xF;
        if (bppMode == kBppModeTft16) return true;
        if (bppMode == kBppModeStn12 || bppMode == kBppModeTft1) return false;
    }
    // No usable mode: judge by the size of the frame the two addresses span.
    if (in.lcdsaddr1 != 0 && in.lcdsaddr2 != 0) {
        const std::uint32_t span = ((in.lcdsaddr2 * 2u) & 0x3FFFFFFEu) - frameStart(in.lcdsaddr1);
        if (span >= kRgb565FrameBytes) return true;
        if (span <= kPacked12FrameBytes) return false;
    }
    return in.mmuEnabled;
}

std::uint32_t stride(const LcdGeometryInput& in) {
    // The stride is never narrower than the pixel format needs. For example, packed 12-bit with a
    // 480-byte line gives 480.
    const std::uint32_t base = isRgb565(in) ? kRgb565Stride : kPacked12Stride;
    if (in.lcdsaddr3 == 0) return base;
    return std::max(base, lineBytes(in.lcdsaddr3));
}

std::int32_t height(const LcdGeometryInput& in) {
    if (in.lcdcon2 == 0) return static_cast<std::int32_t>(kDefaultHeight);
    // LINEVAL is bits 14-23 and counts lines minus one, so 239 gives 240.
    return static_cast<std::int32_t>(((in.lcdcon2 >> 14) & 0x3FF) + 1);
}

}  // namespace lcd

LcdGeometryInput Bus::lcdGeometryInput() const {
    LcdGeometryInput in;
    in.lcdcon1 = registerValue(lcd_reg::kBase + lcd_reg::kLcdcon1);
    in.lcdcon2 = registerValue(lcd_reg::kBase + lcd_reg::kLcdcon2);
    in.lcdsaddr1 = registerValue(lcd_reg::kBase + lcd_reg::kLcdsaddr1);
    in.lcdsaddr2 = registerValue(lcd_reg::kBase + lcd_reg::kLcdsaddr2);
    in.lcdsaddr3 = registerValue(lcd_reg::kBase + lcd_reg::kLcdsaddr3);
    in.mmuEnabled = mmu.enabled;
    return in;
}

bool Bus::isLcd16Bpp() const { return lcd::isRgb565(lcdGeometryInput()); }
u32 Bus::getFramebufferStride() const { return lcd::stride(lcdGeometryInput()); }
s32 Bus::getFramebufferHeight() const { return lcd::height(lcdGeometryInput()); }
// For example, 480 * 240 = 115200 bytes.
s32 Bus::getFramebufferSize() const { return static_cast<s32>(getFramebufferStride()) * getFramebufferHeight(); }

u32 Bus::frameAddress() const {
    const u32 lcdsaddr1 = registerValue(lcd_reg::kBase + lcd_reg::kLcdsaddr1);
    if (lcdsaddr1 != 0) return lcd::frameStart(lcdsaddr1);
    // Where the cartridge loader put the flash's boot picture.
    return mmu.enabled ? 0x30310000 : 0x30300000;
}

void Bus::writeLcdRegister(u32 address, u32 value) {
    if (u32* slot = registerSlot(address)) *slot = value;
    // LCDCON1..LCDSADDR3 shape the frame; the rest of the block is plain storage.
    if ((address & 0xFFFFFF) <= lcd_reg::kLcdsaddr3) refreshHostFrameCapture();
}

void Bus::refreshHostFrameCapture() {
    const LcdGeometryInput in = lcdGeometryInput();
    const u32 address = lcd::frameStart(in.lcdsaddr1);
    const u32 defaultStride = lcd::isRgb565(in) ? lcd::kRgb565Stride : lcd::kPacked12Stride;
    u32 stride = defaultStride;
    bool contiguous = true;
    if (in.lcdsaddr3 != 0) {
        const u32 line = lcd::lineBytes(in.lcdsaddr3);
        // A line longer than the pixel data, for example one with OFFSIZE padding, leaves gaps in
        // the frame, so the capture stays off.
        contiguous = line <= defaultStride;
        stride = std::max(defaultStride, line);
    }
    const u32 height = static_cast<u32>(lcd::height(in));
    const u32 lineval = (in.lcdcon2 >> 14) & 0x3FF;
    // A 240-line panel always; the 160-line one only for video cartridges.
    const bool heightAccepted =
        (in.lcdcon2 != 0 && lineval == 239) || (capture.videoCartridge && (in.lcdcon2 == 0 || lineval == 159));
    const u64 bytes = u64{stride} * height;
    const bool active = capture.sweepsEnabled && (in.lcdcon1 & 1) != 0 && heightAccepted && address >= kSdramBase &&
                        contiguous && u64{address - kSdramBase} + bytes <= kSdramSize;
    // An inactive capture gets size 0, which makes recordFrameWrite ignore every store.
    const u32 start = active ? address : 0;
    const u32 size = active ? static_cast<u32>(bytes) : 0;
    // An unchanged region keeps its buffer and frameReady. Any change discards them and waits for
    // a new sweep.
    if (start == frameCaptureBase && size == frameCaptureBytes) return;  // a ready frame stays ready

    frameCaptureBase = start;
    frameCaptureBytes = size;
    capture.buffer.assign(size, 0);
    // One bit per byte, rounded up to whole words: 115200 bytes need 1800 words.
    capture.writtenBits.assign((size + 63) / 64, 0);
    capture.writtenCount = 0;
    capture.waitingForStart = true;
    capture.frameReady = false;
}

void Bus::recordFrameWrite(u32 address, u32 length) {
    FrameCapture& c = capture;
    // An address below the base wraps to a large offset and is refused by the first test.
    const u32 offset = address - frameCaptureBase;
    if (offset >= frameCaptureBytes || length == 0 || offset >= c.buffer.size()) return;
    if (offset == 0) {
        // A new sweep begins at the frame's first byte.
        if (c.writtenCount != 0) ++c.partialSweeps;
        std::fill(c.writtenBits.begin(), c.writtenBits.end(), 0);
        c.writtenCount = 0;
        c.waitingForStart = false;
    } else if (c.waitingForStart) {
        // Stores made before the first byte of the frame is written are not counted.
        return;
    }

    // A store that runs past the region is cut off at its end.
    const u32 end = offset + std::min(length, frameCaptureBytes - offset);  // exclusive
    u32 bit = offset;
    while (bit < end) {
        const u32 word = bit / 64;
        const u32 first = bit % 64;
        const u32 count = std::min<u32>(64 - first, end - bit);
        // The case of 64 is handled separately because shifting by 64 is undefined. For example,
        // bit 60 to end 70 gives mask 0xF << 60 in word 0, then 6 low bits in word 1.
        const u64 mask = (count == 64 ? ~u64{0} : ((u64{1} << count) - 1)) << first;
        const u64 fresh = mask & ~c.writtenBits[word];
        c.writtenBits[word] |= mask;
        // Only newly set bits are counted, so rewriting a byte does not advance the sweep.
        c.writtenCount += static_cast<u64>(std::popcount(fresh));
        bit += count;
    }

    if (c.writtenCount == frameCaptureBytes) {
        // The frame is copied from SDRAM as it stands now, and the next frame again needs a store
        // at offset 0.
        std::memcpy(c.buffer.data(), sdram_.get() + (frameCaptureBase - kSdramBase), frameCaptureBytes);
        ++c.coherentFrames;
        c.writtenCount = 0;
        c.waitingForStart = true;
        c.frameReady = true;
    }
}

// coherentFrames and partialSweeps keep their values.
void Bus::resetFrameCapture() {
    capture.sweepsEnabled = false;
    capture.videoCartridge = false;
    frameCaptureBase = 0;
    frameCaptureBytes = 0;
    capture.buffer.clear();
    capture.writtenBits.clear();
    capture.writtenCount = 0;
    capture.waitingForStart = true;
    capture.frameReady = false;
}

}  // namespace zelmorvant
