/*
 * Dumps a snapshot of the running machine into the working directory, named after the step count.
 * It writes optional profile tables, the framebuffer bytes taken straight from SDRAM, and the
 * captured presented frame when one is ready. It ends with a key=value text report of the CPU,
 * clocks, MMIO registers, audio and session settings. Each file is opened on its own, so one
 * failure does not stop the earlier dumps; the text report returns early when it cannot be opened.
 */
#include "session/snapshot.h"

#include <fstream>
#include <ios>
#include <sstream>

#include "session/pc_profile.h"
#include "session/session_audio.h"
#include "session/session_display.h"

namespace zelmorvant {

namespace {

void writeBytes(const std::string& path, const std::uint8_t* data, std::uint64_t bytes) {
    // Truncation makes a second snapshot at the same step replace the old file; a path that cannot
    // be opened is skipped silently.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return;
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

}  // namespace

void writeSnapshot(const SnapshotContext& c, std::uint64_t steps) {
    Machine& m = *c.machine;
    Bus& bus = m.bus;
    const ARM920TState& s = m.state;
    const std::string base = "snapshot_" + std::to_string(steps);

    // The profile keeps one fixed name, so each snapshot overwrites the previous table instead of
    // keeping one per step.
    if (c.pcProfile != nullptr) (void)c.pcProfile->save("pc_profile.csv");
    if (c.mmioProfile) (void)bus.saveMmioProfile(base + "_mmio.csv");
    const FrameGeometry g = chooseFrameGeometry(bus, c.decoder);
    if (const std::uint64_t frameBytes = frameBytesInSdram(g); frameBytes != 0) {
        // The guest address becomes an offset into the host copy of SDRAM: a frame at
        // Bus::kSdramBase + 0x100000 starts 0x100000 bytes into sdram(). A zero byte count skips
        // the dump.
        writeBytes(base + ".raw", bus.sdram() + (g.address - Bus::kSdramBase), frameBytes);
    }
    if (bus.capture.frameReady) writeBytes(base + "_present.raw", bus.capture.buffer.data(), bus.capture.buffer.size());

    std::ofstream txt(base + ".txt", std::ios::trunc);
    if (!txt) return;
    // hex switches back to decimal after each value so later dec entries stay decimal; mmio
    // reports a register as read through the bus.
    const auto hex = [&](const char* key, std::uint32_t v) { txt << key << '=' << std::hex << v << std::dec << '\n'; };
    const auto dec = [&](const char* key, auto v) { txt << key << '=' << v << '\n'; };
    const auto mmio = [&](const char* key, std::uint32_t address) { hex(key, bus.readMmio(address, false)); };

    dec("steps", steps);
    hex("PC", s.r[15]);
    hex("CPSR", s.cpsr);
    hex("TTB", bus.mmu.translationTableBase);
    hex("framebuffer", g.address);
    // format follows the geometry chosen with the decoder settings, while lcd_format is what the
    // LCD registers say, so the two are reported separately.
    dec("format", g.rgb565 ? "16bpp" : "12bpp");
    dec("lcd_format", bus.isLcd16Bpp() ? "16bpp" : "12bpp");
    dec("stride", g.stride);
    dec("height", g.height);
    dec("coherent_frames", bus.capture.coherentFrames);
    dec("partial_sweeps", bus.capture.partialSweeps);
    dec("synced_presentations", c.display != nullptr ? c.display->presentedFrames() : 0);
    dec("display_selection", c.decoder.selectionAutomatic ? "auto" : "explicit");
    dec("display_compatibility", g.compatibility ? 1 : 0);
    hex("cartridge_crc32", c.cartridgeCrc);
    mmio("lcdcon1", lcd_reg::kBase + lcd_reg::kLcdcon1);
    dec("timing", c.automaticTiming ? "auto" : "legacy");
    dec("guest_ticks", m.scheduler.timeline.now);
    dec("idle_ticks", m.scheduler.idleTicks);
    dec("cartridge_preset", c.presetName);
    dec("cpu_steps_per_tick", c.cpuRatio);
    dec("display_override", c.displayOverride ? 1 : 0);
    dec("audio_rate", bus.getAudioSampleRate());
    dec("fclk", bus.clocks.fclk);
    dec("hclk", bus.clocks.hclk);
    dec("pclk", bus.clocks.pclk);
    // FCLK is reported when bit 30 of the CP15 control value is set, otherwise HCLK.
    dec("execution_clock", (s.control & (1u << 30)) != 0 ? bus.clocks.fclk : bus.clocks.hclk);
    hex("cp15_control", s.control);
    mmio("mpllcon", 0x4C000004);
    mmio("clkslow", 0x4C000010);
    mmio("clkdivn", 0x4C000014);
    dec("dropped_samples", c.audio != nullptr ? c.audio->droppedSamples() : 0);
    dec("audio_submitted_frames", c.audio != nullptr ? c.audio->submittedFrames() : 0);
    dec("audio_queued_frames", c.audio != nullptr ? c.audio->getQueuedFrames() : 0);
    dec("audio_empty_queue_events", c.audio != nullptr ? c.audio->emptyQueueEvents() : 0);
    mmio("dma_source", 0x4B000098);
    mmio("dma_remaining", 0x4B000094);
    mmio("iismod", 0x55000004);
    mmio("iiscon", 0x55000000);
    mmio("tcfg0", 0x51000000);
    mmio("tcfg1", 0x51000004);
    mmio("tcon", 0x51000008);
    mmio("tcntb4", 0x5100003C);
    mmio("tcnto4", 0x51000040);
    mmio("iispsr", 0x55000008);
    mmio("iiccon", 0x54000000);
    mmio("iicstat", 0x54000004);
    mmio("ucon0", 0x50000004);
    mmio("srcpnd", 0x4A000000);
    mmio("intpnd", 0x4A000010);
    mmio("intmsk", 0x4A000008);
    mmio("subsrcpnd", 0x4A000018);
    mmio("intsubmsk", 0x4A00001C);
    // Registers r0 to r15 follow in hex, so r15 repeats the PC above.
    for (int i = 0; i < 16; ++i) hex(("r" + std::to_string(i)).c_str(), s.r[i]);
    dec("timing_model", c.automaticTiming ? "register_cycle_estimate" : "legacy_instruction_ratio");
    dec("timing_calibration", "unverified");
    dec("requested_engine", c.nativeRequested ? "jit" : "interpreter");
    dec("effective_engine", c.effectiveEngine);
    dec("internal_ticks_per_second", 20000000);
    dec("host_instruction_cap_mips", c.automaticTiming ? 0.0 : c.instructionCapMips);
    dec("host_pacing", c.hostPacing ? 1 : 0);
}

}  // namespace zelmorvant
