#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus_state.h"
#include "session/cart_presets.h"
#include "session/machine.h"
#include "session/run_loop.h"

namespace zelmorvant {

class X64ExecutionEngine;

// Save states: the whole machine in one versioned file.
//
// The file is a fixed prelude (magic, format version), then tagged sections
// with their lengths: the header ("HEAD": cartridge CRC-32 and length,
// emulator version, guest time), the thumbnail ("THMB"), the processor
// ("CPU "), the timeline ("TIME"), the run loop's position ("RUN "), the
// devices, memories and TLB (see BusState) and SDRAM ("SDRM", 64 KiB chunks,
// zero chunks skipped, the others compressed with zstd), and last a CRC-32C of everything
// before it. Nothing host-side is kept: no code cache, no window, no audio
// device, no file handle.
inline constexpr char kStateMagic[8] = {'Z', 'E', 'L', 'M', 'S', 'T', 'A', 'T'};
inline constexpr std::uint32_t kStateFormatVersion = 1;
inline constexpr std::uint32_t kThumbnailWidth = 240;
inline constexpr std::uint32_t kThumbnailHeight = 160;

// What a launcher shows of a state without loading it.
struct StateHeader {
    std::uint32_t formatVersion = 0;
    ImageIdentity cartridge;
    std::string emulatorVersion;
    std::uint64_t guestTime = 0;  // ticks of 1/20,000,000 s
    // 240x160 RGB565 pixels of the LCD frame at save time, row by row.
    std::vector<std::uint16_t> thumbnail;
};

// A state read in full and checked, ready to be put into a machine.
struct MachineState {
    StateHeader header;
    ARM920TState cpu{};
    std::uint32_t deferredSteps = 0;
    ExecutionTimeline timeline;
    std::uint64_t idleTicks = 0;
    RunLoop::Position position;
    BusState bus;
    // SDRAM in chunks; nullptr for a chunk of zeros.
    static constexpr std::uint32_t kChunkBytes = 64 * 1024;
    static constexpr std::uint32_t kChunkCount = Bus::kSdramSize / kChunkBytes;
    std::vector<std::unique_ptr<std::uint8_t[]>> sdramChunks;
};

// The file's checksum (CRC-32C) over `size` bytes.
std::uint32_t stateChecksum(const std::uint8_t* data, std::size_t size);

// The LCD frame the registers describe, scaled to nothing: the first 240x160
// pixels as RGB565 (12-bit frames widened, lines past the frame black).
std::vector<std::uint16_t> lcdThumbnail(const Bus& bus);

// The whole machine as file bytes. Owed device ticks are delivered first,
// which changes nothing the guest can see.
std::vector<std::uint8_t> encodeMachineState(Machine& machine, const RunLoop::Position& position,
                                             const ImageIdentity& cartridge);

// Reads and checks every byte: the magic, the format version, the checksum,
// the cartridge, then each section's length and values. On failure `error`
// holds one line for the user (no "[...]" prefix, no newline) and `out` is
// unspecified; nothing else is touched. usbImageSize is the size of the
// session's USB disk (0: none attached), which a state must agree with.
bool decodeMachineState(const std::uint8_t* data, std::size_t size, const ImageIdentity& cartridge,
                        std::uint64_t usbImageSize, MachineState& out, std::string& error);

// Checks the state against the session it is to enter: the same timing model
// and CPU ratio, the USB disk attached or not as when it was saved.
bool stateFitsSession(const MachineState& state, const Machine& machine, std::string& error);

// Puts a decoded state into the machine: devices, memories, processor,
// timeline; the MMU copy and the TLB are rebuilt, the native code cache (when
// there is a native engine) is emptied.
void applyMachineState(Machine& machine, const MachineState& state, X64ExecutionEngine* native);

// The file side: an atomic write (side file, fsync, rename; folders made as
// needed) and a whole-file read with decodeMachineState's checks.
bool saveMachineStateFile(const std::filesystem::path& path, Machine& machine, const RunLoop::Position& position,
                          const ImageIdentity& cartridge, std::string& error);
bool loadMachineStateFile(const std::filesystem::path& path, const ImageIdentity& cartridge, std::uint64_t usbImageSize,
                          MachineState& out, std::string& error);
// The header and thumbnail only (the checksum is still verified).
bool readStateHeader(const std::filesystem::path& path, StateHeader& out, std::string& error);

// The cartridge's name among the states: "<length>-<crc>", hex, as the NVRAM files are named.
std::string stateCartridgeId(const ImageIdentity& cartridge);
// <sessions folder>/states/<cartridge id>/slot<N>.state, N from 0 to 9.
std::filesystem::path stateSlotPath(const std::filesystem::path& sessionsFolder, const ImageIdentity& cartridge,
                                    int slot);
inline constexpr int kStateSlots = 10;

}  // namespace zelmorvant
