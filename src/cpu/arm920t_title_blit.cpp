// Native stand-in for one cartridge's pixel-blit routine (which title, its
// entry address and when it applies: titles/known_titles.h): converts and
// copies a rectangle between two surfaces in one step, then idles for the
// steps the guest loop would have taken.
#include "cpu/arm920t.h"

namespace zelmorvant {

namespace {

constexpr s32 kMaxWidth = 720;
constexpr s32 kMaxHeight = 480;

struct PixelFormat {
    u32 bytesPerPixel;
    u32 loss[3];  // bits dropped from an 8-bit channel: red, green, blue
    u32 shift[3];
    u32 mask[3];
    u32 alpha;  // per-surface alpha (source format only)
};

// Reads guest bytes through a one-page window: bytes of the last 1 KiB page
// that translated into SDRAM are read straight from it, everything else
// through the guest read path. A failed translation reads 0 and leaves no
// pending fault behind.
class GuestByteReader {
public:
    explicit GuestByteReader(Bus& bus) : bus_(bus) {}

    u8 read(u32 address) {
        if ((address & ~0x3FFu) == tag_) return host_[address & 0x3FF];
        u32 physical;
        if (bus_.translateForAccess(address, false, physical)) {
            const u32 offset = physical - Bus::kSdramBase;
            if (offset < Bus::kSdramSize) {
                tag_ = address & ~0x3FFu;
                host_ = bus_.sdram() + (offset & ~0x3FFu);
                return host_[address & 0x3FF];
            }
            return bus_.read8(address);
        }
        bus_.clearPendingFault();
        return 0;
    }

    u32 readPixel(u32 address, u32 bytes) {
        u32 value = 0;
        for (u32 i = 0; i < bytes; ++i) value |= u32{read(address + i)} << (8 * i);
        return value;
    }

private:
    Bus& bus_;
    u32 tag_ = 0xFFFFFFFF;
    const u8* host_ = nullptr;
};

// Record fields read through the guest path; a failed read counts as 0.
u32 guestWord(Bus& bus, u32 address) {
    const u32 value = bus.read32(address);
    bus.clearPendingFault();
    return value;
}

u8 guestByte(Bus& bus, u32 address) {
    const u8 value = bus.read8(address);
    bus.clearPendingFault();
    return value;
}

PixelFormat readFormat(Bus& bus, u32 address) {
    PixelFormat f{};
    f.bytesPerPixel = guestByte(bus, address + 5);
    for (u32 c = 0; c < 3; ++c) {
        f.loss[c] = guestByte(bus, address + 6 + c);
        f.shift[c] = guestByte(bus, address + 10 + c);
        f.mask[c] = guestWord(bus, address + 16 + 4 * c);
    }
    f.alpha = guestByte(bus, address + 36);
    return f;
}

// Shifts by 32 or more give 0, as the wider arithmetic would.
inline u32 shiftRight(u32 value, u32 amount) { return amount < 32 ? value >> amount : 0; }
inline u32 shiftLeft(u32 value, u32 amount) { return amount < 32 ? value << amount : 0; }

inline u32 expand(const PixelFormat& f, u32 pixel, u32 c) {
    return shiftLeft(shiftRight(f.mask[c] & pixel, f.shift[c]), f.loss[c]);
}

inline u32 pack(const PixelFormat& f, const u32 channels[3]) {
    u32 value = 0;
    for (u32 c = 0; c < 3; ++c) {
        if (f.mask[c] != 0) value |= shiftLeft(shiftRight(channels[c], f.loss[c]), f.shift[c]);
    }
    return value;
}

}  // namespace

bool ARM920T::accelerateTitleBlit(u64 deviceTicks) {
    ARM920TState& s = *state_;
    const u32 info = s.r[0];
    u32 source = guestWord(bus_, info);
    const s32 width = static_cast<s32>(guestWord(bus_, info + 4));
    const s32 height = static_cast<s32>(guestWord(bus_, info + 8));
    const s32 sourceSkip = static_cast<s32>(guestWord(bus_, info + 12));
    u32 destination = guestWord(bus_, info + 16);
    const s32 destinationSkip = static_cast<s32>(guestWord(bus_, info + 28));
    const u32 sourceFormatAddress = guestWord(bus_, info + 36);
    const u32 destinationFormatAddress = guestWord(bus_, info + 44);
    if (source == 0 || destination == 0 || sourceFormatAddress == 0 || destinationFormatAddress == 0) return false;
    if (width < 1 || width > kMaxWidth || height < 1 || height > kMaxHeight) return false;
    const PixelFormat from = readFormat(bus_, sourceFormatAddress);
    const PixelFormat to = readFormat(bus_, destinationFormatAddress);
    if (from.bytesPerPixel < 1 || from.bytesPerPixel > 4 || to.bytesPerPixel < 1 || to.bytesPerPixel > 4) return false;

    GuestByteReader sourceReader(bus_);
    GuestByteReader destinationReader(bus_);
    const u32 alpha = from.alpha;
    for (s32 row = 0; row < height; ++row) {
        u32 src = source;
        u32 dst = destination;
        for (s32 column = 0; column < width; ++column) {
            const u32 pixel = sourceReader.readPixel(src, from.bytesPerPixel);
            u32 channels[3];
            for (u32 c = 0; c < 3; ++c) channels[c] = expand(from, pixel, c);
            if (alpha != 255) {
                const u32 under = destinationReader.readPixel(dst, to.bytesPerPixel);
                for (u32 c = 0; c < 3; ++c) {
                    channels[c] = (alpha * channels[c] + (256 - alpha) * expand(to, under, c)) >> 8;
                }
            }
            const u32 packed = pack(to, channels);
            for (u32 i = 0; i < to.bytesPerPixel; ++i) {
                // A byte whose store fails is skipped, without an abort.
                bus_.write8(dst + i, static_cast<u8>(packed >> (8 * i)));
                bus_.clearPendingFault();
            }
            src += from.bytesPerPixel;
            dst += to.bytesPerPixel;
        }
        source += static_cast<u32>(sourceSkip) + static_cast<u32>(width) * from.bytesPerPixel;
        destination += static_cast<u32>(destinationSkip) + static_cast<u32>(width) * to.bytesPerPixel;
    }

    s.r[15] = s.r[14] & 0xFFFFFFFE;
    lastCycles = 1;
    deferredSteps = static_cast<u32>(width) * static_cast<u32>(height) * 4;
    bus_.tick(deviceTicks);
    return true;
}

}  // namespace zelmorvant
