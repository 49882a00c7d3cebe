/*
 * Serializes the processor state into a fixed 260-byte little-endian record and saves it, with the
 * whole SDRAM, as two files. The byte helpers append to one growing vector. Both files go through
 * the same write-then-rename step, so each name holds either its earlier file or a complete new
 * one. The RAM file is written before the CPU file.
 */
#include "session/checkpoint.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace zelmorvant {

namespace {

// Least significant byte first: 0x11223344 is appended as 44 33 22 11.
void putWord(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putWords(std::vector<std::uint8_t>& out, const std::uint32_t* words, int count) {
    for (int i = 0; i < count; ++i) putWord(out, words[i]);
}

// One byte followed by three zero bytes.
void putFlag(std::vector<std::uint8_t>& out, std::uint8_t v) { putWord(out, v); }

// Writes to a temporary name beside the target and renames it into place.
bool writeFileAtomically(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const std::string temp = path + ".tmp";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) return false;
    const bool written = std::fwrite(data, 1, size, f) == size;
    const bool closed = std::fclose(f) == 0;
    std::error_code ec;
    // A short write or a failing close discards the temporary file and leaves any earlier file at
    // path untouched.
    if (!written || !closed) {
        std::filesystem::remove(temp, ec);
        return false;
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

}  // namespace

bool writeExecutionCheckpoint(const std::string& prefix, const ARM920TState& s, const Bus& bus) {
    std::vector<std::uint8_t> cpu;
    cpu.reserve(260);
    putWord(cpu, 1);  // format version
    putWords(cpu, s.r, 16);
    putWord(cpu, s.cpsr);
    putWord(cpu, s.spsr);
    putWords(cpu, s.bankUser, 2);
    putWords(cpu, s.bankSupervisor, 3);
    putWords(cpu, s.bankIrq, 3);
    putWords(cpu, s.bankAbort, 3);
    putWords(cpu, s.bankUndefined, 3);
    putWord(cpu, s.control);
    putWord(cpu, s.translationTableBase);
    putWord(cpu, s.domainAccessControl);
    putWord(cpu, s.faultStatus);
    putWord(cpu, s.faultAddress);
    putWord(cpu, s.fpsr);
    for (const FpaRegister& f : s.fpa) {
        putFlag(cpu, f.tag);
        cpu.insert(cpu.end(), f.value, f.value + sizeof f.value);
    }
    putFlag(cpu, s.halted);
    putFlag(cpu, s.waitingForInterrupt);
    // The fields before the FPA entries are 39 words (156 bytes) and the two trailing flags add 8,
    // so the FPA entries must come to 96 bytes. Any other layout fails this check before either
    // file is written.
    if (cpu.size() != 260) return false;

    // The RAM file first: a checkpoint whose CPU file exists is complete.
    return writeFileAtomically(prefix + ".ram.bin", bus.sdram(), Bus::kSdramSize) &&
           writeFileAtomically(prefix + ".cpu.bin", cpu.data(), cpu.size());
}

}  // namespace zelmorvant
