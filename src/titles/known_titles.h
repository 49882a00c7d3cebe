#pragma once

// Everything this emulator knows about particular cartridge titles: the
// table of known images (length and CRC-32), what each one needs (its CPU
// ratio, complete video sweeps, the Crazy Jack frame layout, the boxing
// title's blit shortcut, the MP3 player's disk) and the guest facts those
// quirks rest on. It sees no bus: the session applies the quirks record to
// the machine during set-up, the processor reads the blit routine's address
// from here, and the launcher asks here whether a file is the MP3 cartridge.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace zelmorvant {

// Length and standard CRC-32 (reflected, polynomial 0xEDB88320) of an image.
struct ImageIdentity {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// Over bytes already in memory, fed to the CRC in bounded chunks.
ImageIdentity identifyImage(const std::uint8_t* data, std::size_t size);
// Over a stream read chunk by chunk; the image is never held whole. False
// when the stream fails before its end.
bool identifyImageStream(std::istream& in, ImageIdentity& identity);

// What a known title needs beyond its CPU ratio and video flag, one bit each.
enum TitleQuirk : unsigned {
    kNoQuirk = 0,
    kTitleBlit = 1u << 0,        // its sprite routine has a native stand-in (title_blit below)
    kCrazyJackLayout = 1u << 1,  // switches to a 12-bit frame once its game starts (crazy_jack below)
    kMusicPlayer = 1u << 2,      // the MP3 player, whose songs live on the USB disk
};

// One cartridge title that needs settings of its own, known by the length
// and CRC-32 of its whole NAND image.
struct KnownCartridge {
    std::uint64_t size;
    std::uint32_t crc;
    const char* title;
    std::uint64_t ratio;  // CPU steps per peripheral tick
    bool video;           // video cartridge: frames are taken from complete sweeps
    unsigned quirks;      // TitleQuirk bits
};

// The row of the known-title table for this image, or nullptr. Both the
// length and the CRC must match.
const KnownCartridge* identifyCartridge(std::uint64_t size, std::uint32_t crc);

// The known-title table in its order, for inspection.
std::size_t knownCartridgeCount();
const KnownCartridge& knownCartridge(std::size_t index);

// What an image's identity means for a session, before any option is
// weighed: an unknown image has no row and no quirk.
struct TitleQuirks {
    const KnownCartridge* row = nullptr;
    std::uint64_t ratio = 1;  // the row's CPU ratio, 1 without a row
    bool videoSweeps = false;
    bool titleBlit = false;
    bool crazyJackLayout = false;
    bool musicPlayer = false;
};

TitleQuirks titleQuirks(const ImageIdentity& image);

// True when the file at `path` is the MP3 player cartridge's image. A file
// of any other length is turned down before a byte of it is read.
bool isMusicPlayerImage(const std::string& path);

// The boxing title's pixel-blit routine, which the processor can run in one
// step (cpu/arm920t_title_blit.cpp). The game calls it at this address; the
// stand-in is taken only while the IIS sample rate lies in this window, and
// at any other rate the guest's own code runs.
namespace title_blit {
inline constexpr std::uint32_t kEntry = 0x40110CC4;
inline constexpr std::uint32_t kMinSampleRate = 20000;
inline constexpr std::uint32_t kMaxSampleRate = 24000;
}  // namespace title_blit

// The Crazy Jack cartridge draws a 12-bit frame behind 16-bit LCD registers
// once its game starts; the menu before it is an ordinary 16-bit frame. The
// game's registers put the frame at 0x302A0000 with 480-byte lines.
namespace crazy_jack {
inline constexpr std::uint32_t kFrameAddress = 0x302A0000;
inline constexpr std::uint32_t kLcdcon1 = 0x579;
inline constexpr std::uint32_t kStride = 480;
// The run loop looks at the frame every this many steps.
inline constexpr std::uint64_t kCheckInterval = 1'000'000;
}  // namespace crazy_jack

// What the layout detection sees of the frame the LCD registers describe.
struct LcdFrameView {
    std::uint32_t address = 0;  // guest physical address
    std::uint64_t stride = 0;   // bytes per line
    std::uint32_t lcdcon1 = 0;
    // The frame in host memory, or nullptr when it does not lie wholly in
    // SDRAM; at least 160 lines of kStride bytes when the address is the game's.
    const std::uint8_t* pixels = nullptr;
};

// The switch is recognised by the frame going blank after it had content.
class CrazyJackLayoutDetector {
public:
    static constexpr std::uint32_t kFrameAddress = crazy_jack::kFrameAddress;
    static constexpr std::uint32_t kLcdcon1 = crazy_jack::kLcdcon1;
    static constexpr std::uint32_t kStride = crazy_jack::kStride;

    // Looks at the frame once; writes the "[Display] Crazy Jack game layout"
    // line and returns true when the layout flag changed.
    bool check(const LcdFrameView& frame, std::uint64_t step, std::ostream& out);

    bool contentSeen() const { return contentSeen_; }
    bool layoutOn() const { return layoutOn_; }

private:
    bool contentSeen_ = false;
    bool layoutOn_ = false;
};

// Video players load the RealVideo decoder library; once this function of it
// is mapped, the title plays video although its image is not a known one.
namespace real_video {
inline constexpr const char* kDecoderExport = "RV40toYUV420Transform";
// The probe walks guest memory, so it starts late and runs seldom.
inline constexpr std::uint64_t kFirstCheck = 1'000'000'000;
inline constexpr std::uint64_t kCheckInterval = 250'000'000;
}  // namespace real_video

}  // namespace zelmorvant
