/*
 * After a run, writes a diagnostic report to a stream and raw dump files to the working directory.
 * The report follows a fixed order: kernel log text found by scanning SDRAM, first-level page
 * tables at a fixed address and at the active TTB, the exception vector words, the eight LCD
 * registers, frame statistics, and finally memory words at a fixed address. SDRAM is read directly
 * by physical offset, except for the vectors, which go through MMU translation first.
 */
#include "session/end_of_run_dumps.h"

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>

#include "session/hex_text.h"

namespace zelmorvant {

namespace {

// Truncates any earlier dump of the same name. When the file cannot be opened, nothing is written
// and no error is reported.
void writeFile(const char* name, const std::uint8_t* data, std::uint64_t bytes) {
    std::ofstream file(name, std::ios::binary | std::ios::trunc);
    if (file) file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

std::uint32_t sdramWord(const Bus& bus, std::uint32_t physical) {
    std::uint32_t word;
    // The caller must keep physical within SDRAM and at least 4 bytes before its end; nothing is
    // checked here.
    std::memcpy(&word, bus.sdram() + (physical - Bus::kSdramBase), 4);
    return word;
}

void kernelLog(const Bus& bus, std::ostream& out) {
    out << "\n--- [Linux Kernel dmesg / Log Buffer] ---\n";
    const std::uint8_t* ram = bus.sdram();
    static constexpr char kBanner[] = "Linux version";
    constexpr std::size_t kBannerLength = sizeof kBanner - 1;
    bool found = false;
    // Starting at 3 lets the level check read ram[i - 3] without going below the array.
    for (std::uint32_t i = 3; i + kBannerLength <= Bus::kSdramSize; ++i) {
        if (ram[i] != 'L' || std::memcmp(ram + i, kBanner, kBannerLength) != 0) continue;
        // A kernel log level such as "<5>" stands before the banner.
        if (ram[i - 3] != '<' || ram[i - 1] != '>') continue;
        // Only ram[i - 3] and ram[i - 1] are checked, so any single character may stand between
        // the brackets. The copy starts at the '<'.
        const std::uint32_t start = i - 3;
        std::uint32_t end = start;
        while (end < Bus::kSdramSize && end - start < 32768 && ram[end] != 0) ++end;
        // At most 32768 bytes are copied, stopping at the first NUL or at the end of SDRAM. Only
        // the first matching banner is printed.
        out.write(reinterpret_cast<const char*>(ram + start), end - start);
        out << "\n";
        found = true;
        break;
    }
    if (!found) out << "(Kernel log buffer not yet initialized)\n";
    out << std::string(41, '-') << "\n";
}

void pageTable(const Bus& bus, std::uint32_t table, std::ostream& out) {
    out << "TTB at 0x" << Hex{table} << ":\n";
    // The table has 4096 entries of 4 bytes, 16384 bytes in all. A table not wholly inside SDRAM
    // prints only its heading.
    if (table < Bus::kSdramBase || std::uint64_t{table - Bus::kSdramBase} + 16384 > Bus::kSdramSize) return;
    for (std::uint32_t i = 0; i < 4096; ++i) {
        const std::uint32_t d = sdramWord(bus, table + i * 4);
        if (d == 0) continue;
        // Entry i covers the 1 MiB at i << 20; for example, entry 0x300 maps VA 0x30000000.
        out << "  VA 0x" << Hex{i << 20} << " -> desc 0x" << Hex{d};
        // In the ARM first-level descriptor, low bits 2 mean a section whose base is bits 31..20,
        // and 1 means a coarse table whose base is bits 31..10. Other types print only the raw
        // word.
        if ((d & 3) == 2) out << " (Section PA 0x" << Hex{d & 0xFFF00000u} << ")";
        if ((d & 3) == 1) out << " (Coarse PT PA 0x" << Hex{d & 0xFFFFFC00u} << ")";
        out << "\n";
    }
}

}  // namespace

void writeEndOfRunDumps(Machine& machine, const DisplayDecoderSettings& decoder, std::uint64_t syncedPresentations,
                        std::ostream& out) {
    Bus& bus = machine.bus;
    kernelLog(bus, out);

    out << "\n--- [Page Table & MMU Inspection] ---\n";
    const std::uint32_t ttb = machine.state.translationTableBase;
    out << "Active TTB: 0x" << Hex{ttb} << "\n";
    pageTable(bus, 0x30004000, out);
    // Clearing the low 14 bits aligns the register value to the 16 KiB table boundary.
    pageTable(bus, ttb & ~0x3FFFu, out);

    out << "\n--- [Exception Vectors Inspection (0xFFFF0000)] ---\n";
    // Thirteen words, from 0xFFFF0000 through 0xFFFF0030. A translation fault leaves the word at 0
    // and prints PA 0.
    for (std::uint32_t a = 0xFFFF0000; a <= 0xFFFF0030; a += 4) {
        Arm920TMmu::MmuFault fault{};
        const std::uint32_t physical = bus.mmu.translate(a, bus.sdram(), &fault, false);
        std::uint32_t word = 0;
        if (fault.status == 0) (void)bus.peek32(a, word);
        out << "  [0x" << Hex{a} << "] PA 0x" << Hex{fault.status == 0 ? physical : 0} << " = 0x" << Hex{word} << "\n";
    }

    out << "\n--- [S3C2410 LCD Controller Registers] ---\n";
    const char* names[] = {"LCDCON1:   0x", "LCDCON2:   0x", "LCDCON3:   0x", "LCDCON4:   0x",
                           "LCDCON5:   0x", "LCDSADDR1: 0x", "LCDSADDR2: 0x", "LCDSADDR3: 0x"};
    for (std::uint32_t i = 0; i < 8; ++i) out << names[i] << Hex{bus.registerValue(lcd_reg::kBase + 4 * i)} << "\n";

    const FrameGeometry g = chooseFrameGeometry(bus, decoder);
    out << "Active framebuffer PA: 0x" << Hex{g.address} << "\n";
    // Skipped when the frame is not wholly inside SDRAM, so the nonzero count and fb_active.raw
    // appear only for a frame that can be read.
    if (const std::uint64_t bytes = frameBytesInSdram(g); bytes != 0) {
        const std::uint8_t* frame = bus.sdram() + (g.address - Bus::kSdramBase);
        std::uint64_t nonzero = 0;
        for (std::uint64_t i = 0; i < bytes; ++i) nonzero += frame[i] != 0;
        out << "Active framebuffer nonzero bytes: " << nonzero << "/" << bytes << " ("
            << (g.rgb565 ? "16bpp RGB565" : "12bpp packed") << ")\n";
        writeFile("fb_active.raw", frame, bytes);
    }
    out << "[Display] Complete video sweeps: " << bus.capture.coherentFrames
        << "; abandoned partial sweeps: " << bus.capture.partialSweeps
        << "; captured bytes: " << bus.capture.buffer.size() << "; synchronized presentations: " << syncedPresentations
        << "\n";
    // fb_present.raw is written only once a complete sweep is in the capture buffer.
    if (bus.capture.frameReady) writeFile("fb_present.raw", bus.capture.buffer.data(), bus.capture.buffer.size());

    // These two dumps use fixed offsets and sizes, independent of the geometry chosen above.
    writeFile("fb_30300000.raw", bus.sdram() + 0x300000, 153600);
    writeFile("fb_30310000.raw", bus.sdram() + 0x310000, 153600);
    writeFile("sdram.bin", bus.sdram(), Bus::kSdramSize);
    out << "\n[Debug] Dumped sdram.bin (" << 32 << " MB)\n";
    out << "[Debug] Memory at PA 0x30204ba0:";
    for (std::uint32_t offset = 0; offset <= 0x1C; offset += 4) {
        out << "  [+0x" << Hex{offset} << "]=0x" << Hex{sdramWord(bus, 0x30204BA0 + offset)};
    }
    out << "\n";
}

}  // namespace zelmorvant
