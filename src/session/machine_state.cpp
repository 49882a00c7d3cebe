/*
 * Saves and restores a whole emulated machine as one byte image. The image is a prelude holding
 * the magic and format version, then the sections HEAD, THMB, CPU, TIME, RUN, the bus's own and
 * SDRM in that order, then a CRC-32C of all bytes before it. encodeMachineState() and
 * decodeMachineState() walk the sections in the same order. Decoding first checks the prelude and
 * checksum, then refuses another cartridge, a damaged section or trailing bytes.
 * stateFitsSession() then compares the state with the running session, and applyMachineState()
 * copies it into the live machine.
 */
#include "session/machine_state.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "engine/x64_execution_engine.h"
#include "session/frame_check.h"
#include "session/version.h"
#include "storage/storage_file.h"

namespace zelmorvant {

namespace {

// SDRAM travels in chunks: untouched (all-zero) ones cost one byte, the
// rest are compressed with zstd at one of its fast levels (a third larger
// than level 1 on game-like data, and half the time), on two threads.
constexpr std::uint32_t kChunkBytes = MachineState::kChunkBytes;
constexpr std::uint32_t kChunkCount = MachineState::kChunkCount;
// Each SDRM chunk starts with one of these kind bytes; a zero chunk has nothing after it, and a
// compressed one is followed by its length and data.
constexpr std::uint8_t kChunkZero = 0, kChunkCompressed = 1;
constexpr int kZstdLevel = -3;

// The magic followed by the 4-byte format version; the 4-byte checksum at the end is counted
// apart, so checkFrame needs at least kPreludeBytes + 4 bytes.
constexpr std::size_t kPreludeBytes = sizeof kStateMagic + 4;
// The version string is cut to this length on save and read back with the same limit.
constexpr std::size_t kVersionLimit = 64;

// A CPSR whose mode bits match none of these seven modes is refused on load, so every loaded
// state's CPSR names one of them.
bool validMode(std::uint32_t cpsr) {
    switch (cpsr & psr::kModeMask) {
        case mode::kUser:
        case mode::kFiq:
        case mode::kIrq:
        case mode::kSupervisor:
        case mode::kAbort:
        case mode::kUndefined:
        case mode::kSystem: return true;
        default: return false;
    }
}

// Compares against one static block of zeros the size of a chunk, so n must not exceed
// kChunkBytes.
bool allZero(const std::uint8_t* p, std::size_t n) {
    static const std::uint8_t zeros[kChunkBytes] = {};
    return std::memcmp(p, zeros, n) == 0;
}

// Runs work(first, end) over [0, count) split in two halves.
template <typename Work>
void inTwoHalves(std::uint32_t count, Work work) {
    // With an odd count the thread takes one more, e.g. 7 gives [0,3) here and [3,7) on the
    // thread. join() comes before returning because the thread's lambda holds references to work
    // and count in this frame.
    const std::uint32_t half = count / 2;
    std::thread other([&] { work(half, count); });
    work(0, half);
    other.join();
}

// The compressed chunks of SDRAM, each thread's in one arena of its own.
struct CompressedSdram {
    // data points into one of the arenas, so a CompressedSdram must outlive every use of its
    // chunks, such as writeSdram().
    struct Chunk {
        const std::uint8_t* data = nullptr;  // nullptr: all zero
        std::uint32_t length = 0;
    };
    std::vector<Chunk> chunks = std::vector<Chunk>(kChunkCount);
    std::unique_ptr<std::uint8_t[]> arenas[2];
    std::size_t bytes = 0;
};

void compressSdram(const std::uint8_t* sdram, CompressedSdram& out) {
    // Each arena is sized bound times its chunk count, so every chunk fits even if none shrinks.
    const std::size_t bound = ZSTD_compressBound(kChunkBytes);
    std::size_t used[2] = {0, 0};
    inTwoHalves(kChunkCount, [&](std::uint32_t first, std::uint32_t end) {
        // Each thread writes only its own arena, its own used[] slot and its own range of chunks,
        // so no locking is needed; the half that starts at 0 is arena 0.
        const int half = first == 0 ? 0 : 1;
        out.arenas[half] = std::make_unique_for_overwrite<std::uint8_t[]>(bound * (end - first));
        std::uint8_t* arena = out.arenas[half].get();
        std::size_t at = 0;
        ZSTD_CCtx* context = ZSTD_createCCtx();
        for (std::uint32_t i = first; i < end; ++i) {
            const std::uint8_t* chunk = sdram + std::size_t{i} * kChunkBytes;
            if (allZero(chunk, kChunkBytes)) continue;
            // Room of at least bound is always left: before chunk i, at is at most (i - first) *
            // bound, and the arena holds bound for every chunk of this half.
            const std::size_t length = ZSTD_compressCCtx(context, arena + at, bound, chunk, kChunkBytes, kZstdLevel);
            // Cannot fail with a bound-sized room; a chunk that did is
            // written as one byte, which a load refuses, rather than lost.
            out.chunks[i] = {arena + at, ZSTD_isError(length) ? 1u : static_cast<std::uint32_t>(length)};
            at += out.chunks[i].length;
        }
        ZSTD_freeCCtx(context);
        used[half] = at;
    });
    // The total lets encodeMachineState() reserve its whole buffer before writing.
    out.bytes = used[0] + used[1];
}

void writeSdram(StateWriter& w, const CompressedSdram& sdram) {
    w.beginSection("SDRM");
    // Chunk size and count come first, so a reader that cuts SDRAM differently refuses the section
    // before reading any chunk.
    w.u32v(kChunkBytes);
    w.u32v(kChunkCount);
    for (const CompressedSdram::Chunk& chunk : sdram.chunks) {
        if (chunk.data == nullptr) {
            w.u8v(kChunkZero);
            continue;
        }
        w.u8v(kChunkCompressed);
        w.blob(chunk.data, chunk.length);
    }
    w.endSection();
}

// Works in two passes. The first only checks kind bytes and takes views of the compressed data
// without copying, so a malformed section fails before anything is decompressed. The second
// decompresses on two threads, and zero chunks stay null in the output.
bool readSdram(StateReader& r, std::vector<std::unique_ptr<std::uint8_t[]>>& chunks) {
    StateReader s(nullptr, 0);
    if (!r.section("SDRM", s)) return false;
    // If the size differs, the count is not read; either way finish() carries the failure out to
    // the outer reader.
    if (s.u32v() != kChunkBytes || s.u32v() != kChunkCount) {
        s.fail("the SDRAM is cut in chunks of another size");
        return s.finish(r);
    }
    struct Piece {
        const std::uint8_t* data = nullptr;
        std::uint32_t length = 0;
    };
    std::vector<Piece> pieces(kChunkCount);
    for (Piece& piece : pieces) {
        const std::uint8_t kind = s.u8v();
        // Stops at the first read failure, so the message reported is the first one.
        if (!s.ok()) break;
        if (kind == kChunkZero) continue;
        if (kind != kChunkCompressed) {
            s.fail("an SDRAM chunk has an unknown kind");
            break;
        }
        piece.length = s.u32v();
        if (s.ok() && piece.length == 0) s.fail("an SDRAM chunk is empty");
        piece.data = s.view(piece.length);
    }
    if (!s.finish(r)) return false;

    chunks.clear();
    chunks.resize(kChunkCount);
    // Starts at 1 for every chunk, so zero chunks count as whole; each thread writes only its own
    // indices.
    std::vector<std::uint8_t> whole(kChunkCount, 1);
    inTwoHalves(kChunkCount, [&](std::uint32_t first, std::uint32_t end) {
        ZSTD_DCtx* context = ZSTD_createDCtx();
        for (std::uint32_t i = first; i < end; ++i) {
            if (pieces[i].data == nullptr) continue;
            // The declared content size is checked before allocating, so a frame that claims any
            // other size is marked broken without being decompressed. zstd's special values for an
            // unknown or unreadable size also differ from kChunkBytes.
            if (ZSTD_getFrameContentSize(pieces[i].data, pieces[i].length) != kChunkBytes) {
                whole[i] = 0;
                continue;
            }
            chunks[i] = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBytes);
            const std::size_t length =
                ZSTD_decompressDCtx(context, chunks[i].get(), kChunkBytes, pieces[i].data, pieces[i].length);
            // Only a frame that decompresses to exactly one chunk counts as whole.
            whole[i] = !ZSTD_isError(length) && length == kChunkBytes;
        }
        ZSTD_freeDCtx(context);
    });
    // One broken chunk in either half fails the whole section.
    if (std::find(whole.begin(), whole.end(), 0) != whole.end())
        return r.fail("section SDRM: an SDRAM chunk does not decompress to its size");
    return true;
}

// The write order is the format: readCpu() reads the same fields in the same order, so the two
// must change together. Each FPA value goes out as its raw bytes, sizeof f.value of them.
void writeCpu(StateWriter& w, const ARM920TState& s, std::uint32_t deferredSteps) {
    w.beginSection("CPU ");
    for (std::uint32_t v : s.r) w.u32v(v);
    w.u32v(s.cpsr);
    w.u32v(s.spsr);
    for (std::uint32_t v : s.bankUser) w.u32v(v);
    for (std::uint32_t v : s.bankSupervisor) w.u32v(v);
    for (std::uint32_t v : s.bankIrq) w.u32v(v);
    for (std::uint32_t v : s.bankAbort) w.u32v(v);
    for (std::uint32_t v : s.bankUndefined) w.u32v(v);
    for (std::uint32_t v : {s.control, s.translationTableBase, s.domainAccessControl, s.faultStatus, s.faultAddress})
        w.u32v(v);
    for (const FpaRegister& f : s.fpa) {
        w.u8v(f.tag);
        w.raw(f.value, sizeof f.value);
    }
    w.u32v(s.fpsr);
    w.u8v(s.halted);
    w.u8v(s.waitingForInterrupt);
    w.u32v(deferredSteps);
    w.endSection();
}

bool readCpu(StateReader& r, ARM920TState& s, std::uint32_t& deferredSteps) {
    StateReader c(nullptr, 0);
    if (!r.section("CPU ", c)) return false;
    // Starts from a default state, so nothing from an earlier load or from the caller lingers in
    // members this section does not hold.
    s = ARM920TState{};
    for (std::uint32_t& v : s.r) v = c.u32v();
    s.cpsr = c.u32v();
    s.spsr = c.u32v();
    for (std::uint32_t& v : s.bankUser) v = c.u32v();
    for (std::uint32_t& v : s.bankSupervisor) v = c.u32v();
    for (std::uint32_t& v : s.bankIrq) v = c.u32v();
    for (std::uint32_t& v : s.bankAbort) v = c.u32v();
    for (std::uint32_t& v : s.bankUndefined) v = c.u32v();
    for (std::uint32_t* v :
         {&s.control, &s.translationTableBase, &s.domainAccessControl, &s.faultStatus, &s.faultAddress})
        *v = c.u32v();
    for (FpaRegister& f : s.fpa) {
        f.tag = c.u8v();
        c.raw(f.value, sizeof f.value);
        // Tags 0 to 2 are accepted. Every check below is guarded by c.ok(), so the first failure's
        // message is the one kept.
        if (c.ok() && f.tag > 2) c.fail("an FPA register has an unknown tag");
    }
    s.fpsr = c.u32v();
    s.halted = c.u8v();
    s.waitingForInterrupt = c.u8v();
    deferredSteps = c.u32v();
    if (c.ok() && !validMode(s.cpsr)) c.fail("the processor is in no known mode");
    if (c.ok() && (s.halted > 1 || s.waitingForInterrupt > 1)) c.fail("a processor flag is neither 0 nor 1");
    // The range checks run once every field has been read; deferred steps are capped at 1,000,000.
    if (c.ok() && deferredSteps > 1'000'000) c.fail("the processor owes too many deferred steps");
    return c.finish(r);
}

// idleTicks belongs to the scheduler, not the timeline, but travels in this section.
void writeTimeline(StateWriter& w, const ExecutionTimeline& t, std::uint64_t idleTicks) {
    w.beginSection("TIME");
    w.boolean(t.cycleTimed);
    w.u64v(t.instructionsPerTick);
    w.u64v(t.tickPhase);
    w.u32v(t.cachedClockHz);
    w.u64v(t.cachedTicksPerCycle);
    w.u64v(t.tickFraction);
    w.u64v(t.cycleTicks);
    w.u64v(t.now);
    w.u64v(idleTicks);
    w.endSection();
}

bool readTimeline(StateReader& r, ExecutionTimeline& t, std::uint64_t& idleTicks) {
    StateReader s(nullptr, 0);
    if (!r.section("TIME", s)) return false;
    t.cycleTimed = s.boolean();
    t.instructionsPerTick = s.u64v();
    t.tickPhase = s.u64v();
    t.cachedClockHz = s.u32v();
    t.cachedTicksPerCycle = s.u64v();
    t.tickFraction = s.u64v();
    t.cycleTicks = s.u64v();
    t.now = s.u64v();
    idleTicks = s.u64v();
    // Example: a ratio of 4 allows phases 0 to 3, while a ratio of 0 or above 16 is refused. The
    // cycle fraction must fit in 32 bits.
    if (s.ok() && (t.instructionsPerTick == 0 || t.instructionsPerTick > 16 || t.tickPhase >= t.instructionsPerTick))
        s.fail("the instruction ratio or its phase is out of range");
    if (s.ok() && t.tickFraction > 0xFFFFFFFFull) s.fail("the cycle fraction is out of range");
    return s.finish(r);
}

void writeRunPosition(StateWriter& w, const RunLoop::Position& p) {
    w.beginSection("RUN ");
    w.u64v(p.steps);
    w.u64v(p.nextEvent);
    w.boolean(p.jumpedToSdram);
    w.endSection();
}

bool readRunPosition(StateReader& r, RunLoop::Position& p) {
    StateReader s(nullptr, 0);
    if (!r.section("RUN ", s)) return false;
    p.steps = s.u64v();
    p.nextEvent = s.u64v();
    p.jumpedToSdram = s.boolean();
    return s.finish(r);
}

// The thumbnail has its own section after HEAD, so readStateHeader() can read both and stop there.
// Its dimensions are written first and checked on load.
void writeHeader(StateWriter& w, const StateHeader& h) {
    w.beginSection("HEAD");
    w.u64v(h.cartridge.size);
    w.u32v(h.cartridge.crc);
    w.blob(h.emulatorVersion.data(), h.emulatorVersion.size());
    w.u64v(h.guestTime);
    w.endSection();
    w.beginSection("THMB");
    w.u32v(kThumbnailWidth);
    w.u32v(kThumbnailHeight);
    for (std::uint16_t pixel : h.thumbnail) w.u16v(pixel);
    w.endSection();
}

bool readHeader(StateReader& r, StateHeader& h) {
    StateReader s(nullptr, 0);
    if (!r.section("HEAD", s)) return false;
    h.cartridge.size = s.u64v();
    h.cartridge.crc = s.u32v();
    std::vector<std::uint8_t> version;
    s.blob(version, kVersionLimit);
    h.emulatorVersion.assign(version.begin(), version.end());
    h.guestTime = s.u64v();
    // HEAD is closed with finish() before THMB is opened, so a HEAD of the wrong length fails here
    // and not inside the thumbnail.
    if (!s.finish(r)) return false;
    StateReader t(nullptr, 0);
    if (!r.section("THMB", t)) return false;
    // If the width differs, the height is not read; the trailing t.ok() keeps a read failure's own
    // message instead of this one.
    if ((t.u32v() != kThumbnailWidth || t.u32v() != kThumbnailHeight) && t.ok()) t.fail("the thumbnail is not 240x160");
    // The rest must be exactly width x height pixels of two bytes, 76,800 bytes for 240 x 160,
    // before any pixel is read.
    if (t.ok() && t.remaining() != std::size_t{kThumbnailWidth} * kThumbnailHeight * 2)
        t.fail("the thumbnail has the wrong length");
    if (t.ok()) {
        h.thumbnail.resize(std::size_t{kThumbnailWidth} * kThumbnailHeight);
        for (std::uint16_t& pixel : h.thumbnail) pixel = t.u16v();
    }
    return t.finish(r);
}

// The prelude and the checksum: what every reader checks before any section.
bool checkFrame(const std::uint8_t* data, std::size_t size, std::uint32_t& version, std::string& error) {
    // The size must hold the prelude and the checksum, and the file must begin with the magic;
    // both failures share one message.
    if (size < kPreludeBytes + 4 || std::memcmp(data, kStateMagic, sizeof kStateMagic) != 0) {
        error = "not a Zelmorvant save state";
        return false;
    }
    // The version is read as a little-endian 32-bit value.
    version = static_cast<std::uint32_t>(data[8]) | static_cast<std::uint32_t>(data[9]) << 8 |
              static_cast<std::uint32_t>(data[10]) << 16 | static_cast<std::uint32_t>(data[11]) << 24;
    // A newer version gets its own message naming both numbers; any other mismatch, meaning an
    // older format, is reported as unknown.
    if (version > kStateFormatVersion) {
        error = "written by a newer Zelmorvant (state format " + std::to_string(version) + "; this one reads format " +
                std::to_string(kStateFormatVersion) + ")";
        return false;
    }
    if (version != kStateFormatVersion) {
        error = "unknown state format " + std::to_string(version);
        return false;
    }
    // The checksum covers every byte before the last four, prelude included, and sits
    // little-endian in those four, as encodeMachineState() appends it.
    const std::size_t body = size - 4;
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored |= static_cast<std::uint32_t>(data[body + i]) << (8 * i);
    if (stateChecksum(data, body) != stored) {
        error = "the file is damaged (checksum mismatch)";
        return false;
    }
    return true;
}

// The whole file, in a buffer that is not cleared first.
struct FileBytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
};

// The size is queried apart from the stream; the read must then return exactly that many bytes or
// the load fails.
bool readWholeFile(const std::filesystem::path& path, FileBytes& bytes, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!in || ec) {
        error = "cannot read the file";
        return false;
    }
    // Far more than any state of a 32 MiB machine can take.
    if (size > (std::uintmax_t{1} << 31)) {
        error = "not a Zelmorvant save state (too large)";
        return false;
    }
    bytes.size = static_cast<std::size_t>(size);
    bytes.data = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size + 1);
    if (!in.read(reinterpret_cast<char*>(bytes.data.get()), static_cast<std::streamsize>(size))) {
        error = "cannot read the file";
        return false;
    }
    return true;
}

// Prints the size in hex without leading zeros, a dash, and the CRC as eight hex digits: size
// 0x800000 with CRC 0x1234abcd gives "800000-1234abcd". The same text names the per-cartridge
// folder of state slots.
std::string hexId(const ImageIdentity& id) {
    char text[48];
    std::snprintf(text, sizeof text, "%jx-%08lx", static_cast<std::uintmax_t>(id.size),
                  static_cast<unsigned long>(id.crc & 0xFFFFFFFFu));
    return text;
}

}  // namespace

namespace {

// CRC-32C, the polynomial the processor's crc32 instruction computes: eight
// bytes a cycle or so where the instruction exists, a table elsewhere.
constexpr std::array<std::uint32_t, 256> makeCrc32cTable() {
    // Builds the byte table at compile time by shifting right, the reflected bit order that the
    // instruction path also uses.
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0x82F63B78u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> kCrc32cTable = makeCrc32cTable();

std::uint32_t crc32cTable(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    // One table lookup per byte.
    for (std::size_t i = 0; i < n; ++i) crc = kCrc32cTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// The target attribute lets this compile without enabling SSE4.2 for the whole program;
// stateChecksum() calls it only after its runtime check has found the instruction.
[[gnu::target("sse4.2")]] std::uint32_t crc32cInstruction(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    std::uint64_t c = crc;
    std::size_t i = 0;
    // Eight bytes per instruction, then the table takes whatever is left: 13 bytes take one
    // instruction and five lookups. Both paths compute the same CRC, so the running value carries
    // straight from one to the other.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        c = __builtin_ia32_crc32di(c, word);
    }
    return crc32cTable(static_cast<std::uint32_t>(c), p + i, n - i);
}

}  // namespace

std::uint32_t stateChecksum(const std::uint8_t* data, std::size_t size) {
    // Static, so the processor is checked once; the ~0 start and the final inversion give the
    // standard CRC-32C value on both paths.
    static const bool instruction = __builtin_cpu_supports("sse4.2");
    const std::uint32_t crc = instruction ? crc32cInstruction(~0u, data, size) : crc32cTable(~0u, data, size);
    return ~crc;
}

// Reads the frame straight from SDRAM, using the geometry that chooseFrameGeometry() picks with
// default decoder settings. Each byte is bounds-checked, so any part of the frame outside SDRAM
// stays 0, as do rows past the frame's height. The height is clamped to 0 through 160, so a
// negative height gives no rows.
std::vector<std::uint16_t> lcdThumbnail(const Bus& bus) {
    std::vector<std::uint16_t> pixels(std::size_t{kThumbnailWidth} * kThumbnailHeight, 0);
    const FrameGeometry g = chooseFrameGeometry(bus, DisplayDecoderSettings{});
    const std::uint8_t* ram = bus.sdram();
    const auto byteAt = [&](std::uint64_t address, std::uint8_t& out) {
        if (address < Bus::kSdramBase || address - Bus::kSdramBase >= Bus::kSdramSize) return false;
        out = ram[address - Bus::kSdramBase];
        return true;
    };
    const std::uint32_t rows = static_cast<std::uint32_t>(std::clamp<std::int32_t>(g.height, 0, kThumbnailHeight));
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::uint64_t line = std::uint64_t{g.address} + std::uint64_t{y} * g.stride;
        std::uint16_t* out = pixels.data() + std::size_t{y} * kThumbnailWidth;
        for (std::uint32_t x = 0; x < kThumbnailWidth; ++x) {
            // RGB565 pixels are stored low byte first.
            if (g.rgb565) {
                std::uint8_t lo = 0, hi = 0;
                if (byteAt(line + 2 * x, lo) && byteAt(line + 2 * x + 1, hi))
                    out[x] = static_cast<std::uint16_t>(lo | hi << 8);
                continue;
            }
            // Two 12-bit pixels in three bytes.
            const std::uint64_t at = line + (x / 2) * 3;
            std::uint8_t b0 = 0, b1 = 0, b2 = 0;
            if (!byteAt(at, b0) || !byteAt(at + 1, b1) || !byteAt(at + 2, b2)) continue;
            // x = 0 takes b0 and the high nibble of b1; x = 1 takes the low nibble of b1 and all
            // of b2. Each pair shares the three bytes at (x / 2) * 3.
            const std::uint32_t p = (x & 1) == 0 ? (b0 << 4 | b1 >> 4) : ((b1 & 0x0F) << 8 | b2);
            const std::uint32_t r = (p >> 8) & 0xF, gr = (p >> 4) & 0xF, b = p & 0xF;
            // Each 4-bit channel is widened by repeating its top bits: red 0xF becomes 0x1F and
            // 0x8 becomes 0x11, and green 0xF becomes 0x3F, so full intensity stays full.
            out[x] = static_cast<std::uint16_t>((r << 1 | r >> 3) << 11 | (gr << 2 | gr >> 2) << 5 | (b << 1 | b >> 3));
        }
    }
    return pixels;
}

// Bus state and the thumbnail are captured before SDRAM is compressed. The sections follow the
// prelude in the order decodeMachineState() reads them.
std::vector<std::uint8_t> encodeMachineState(Machine& machine, const RunLoop::Position& position,
                                             const ImageIdentity& cartridge) {
    BusState bus;
    machine.bus.captureState(bus);

    StateHeader header;
    header.formatVersion = kStateFormatVersion;
    header.cartridge = cartridge;
    header.emulatorVersion = std::string(versionString()).substr(0, kVersionLimit);
    header.guestTime = machine.timeline().now;
    header.thumbnail = lcdThumbnail(machine.bus);

    CompressedSdram sdram;
    compressSdram(machine.bus.sdram(), sdram);

    StateWriter w;
    // One allocation: everything but SDRAM is well under a megabyte.
    w.reserve(sdram.bytes + std::size_t{kChunkCount} * 5 + (1u << 20));
    w.raw(kStateMagic, sizeof kStateMagic);
    w.u32v(kStateFormatVersion);
    writeHeader(w, header);
    writeCpu(w, machine.state, machine.cpu.deferredSteps);
    writeTimeline(w, machine.timeline(), machine.scheduler.idleTicks);
    writeRunPosition(w, position);
    bus.saveState(w);
    writeSdram(w, sdram);
    // The checksum covers every byte written so far, magic included, and is the last thing
    // written.
    w.u32v(stateChecksum(w.bytes().data(), w.bytes().size()));
    return std::move(w.bytes());
}

bool decodeMachineState(const std::uint8_t* data, std::size_t size, const ImageIdentity& cartridge,
                        std::uint64_t usbImageSize, MachineState& out, std::string& error) {
    std::uint32_t version = 0;
    if (!checkFrame(data, size, version, error)) return false;
    // The section reader gets everything between the prelude and the checksum.
    StateReader r(data + kPreludeBytes, size - kPreludeBytes - 4);
    out.header.formatVersion = version;
    if (!readHeader(r, out.header)) {
        error = "the file is damaged: " + r.error();
        return false;
    }
    // HEAD is read before this check, so the message can name both cartridges.
    if (out.header.cartridge.size != cartridge.size || out.header.cartridge.crc != cartridge.crc) {
        error =
            "saved with another cartridge (" + hexId(out.header.cartridge) + "; this one is " + hexId(cartridge) + ")";
        return false;
    }
    // The sections are read in writing order; && stops at the first failure, whose message
    // r.error() carries.
    if (!(readCpu(r, out.cpu, out.deferredSteps) && readTimeline(r, out.timeline, out.idleTicks) &&
          readRunPosition(r, out.position) && out.bus.loadState(r, usbImageSize) && readSdram(r, out.sdramChunks))) {
        error = "the file is damaged: " + r.error();
        return false;
    }
    // Every byte must belong to a section, so a file with trailing bytes is refused even though
    // its checksum matched.
    if (r.remaining() != 0) {
        error = "the file is damaged: extra bytes after the last section";
        return false;
    }
    return true;
}

// Checks what the file alone cannot show: that the state matches this session's timing mode,
// instruction ratio and USB disk. applyMachineState() does not repeat these checks.
bool stateFitsSession(const MachineState& state, const Machine& machine, std::string& error) {
    const ExecutionTimeline& now = machine.scheduler.timeline;
    if (state.timeline.cycleTimed != now.cycleTimed) {
        error = std::string("saved under ") + (state.timeline.cycleTimed ? "automatic" : "legacy") +
                " timing; this session uses " + (now.cycleTimed ? "automatic" : "legacy") + " timing";
        return false;
    }
    if (state.timeline.instructionsPerTick != now.instructionsPerTick) {
        error = "saved at " + std::to_string(state.timeline.instructionsPerTick) +
                " CPU steps per tick; this session uses " + std::to_string(now.instructionsPerTick);
        return false;
    }
    const bool attached = machine.bus.usb.present;
    if (state.bus.usb.present != attached) {
        error = attached ? "saved without a USB disk; this session has one attached"
                         : "saved with a USB disk attached; start the session with --usb-storage";
        return false;
    }
    // With a disk on both sides, only its size is compared.
    if (attached && state.bus.usb.diskSize != machine.bus.usb.device.size()) {
        error = "saved with a USB disk of another size";
        return false;
    }
    return true;
}

// SDRAM is filled first, then the bus, CPU and timeline. enter() and the TLB restore run only
// after the CPU state is in place, since per the comment below the MMU copy is rebuilt from CP15.
void applyMachineState(Machine& machine, const MachineState& state, X64ExecutionEngine* native) {
    // SDRAM first, chunk by chunk on two threads; a zero chunk is written
    // only where memory is not zero already (untouched memory stays unmapped).
    std::uint8_t* sdram = machine.bus.sdram();
    inTwoHalves(kChunkCount, [&](std::uint32_t first, std::uint32_t end) {
        for (std::uint32_t i = first; i < end; ++i) {
            std::uint8_t* chunk = sdram + std::size_t{i} * kChunkBytes;
            if (state.sdramChunks[i] != nullptr) {
                std::memcpy(chunk, state.sdramChunks[i].get(), kChunkBytes);
            } else if (!allZero(chunk, kChunkBytes)) {
                std::memset(chunk, 0, kChunkBytes);
            }
        }
    });
    machine.bus.applyState(state.bus);
    machine.state = state.cpu;
    machine.cpu.deferredSteps = state.deferredSteps;
    // No pending step event survives from before the load.
    machine.cpu.stepEvent = StepEvent::None;
    machine.timeline() = state.timeline;
    machine.scheduler.idleTicks = state.idleTicks;
    // The MMU copy follows CP15 again (the TLB emptied), then the saved TLB
    // entries come back. The interpreter's decoded pages need nothing: a
    // slot is used only while its word equals the word in memory.
    machine.engine().enter(state.timeline.cycleTimed);
    machine.bus.restoreTlb(state.bus);
    // The native engine's translated code is dropped, since the guest memory it came from has just
    // been replaced.
    if (native != nullptr) native->resetCodeCache();
}

bool saveMachineStateFile(const std::filesystem::path& path, Machine& machine, const RunLoop::Position& position,
                          const ImageIdentity& cartridge, std::string& error) {
    const std::vector<std::uint8_t> bytes = encodeMachineState(machine, position, cartridge);
    std::error_code ec;
    // Errors creating the folders are ignored here; a folder that is still missing makes the write
    // below fail and report.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::filesystem::path side = path;
    side += ".saving";
    // The bytes go to "<path>.saving", and writeFileReplacing() is given both that side file and
    // the target.
    if (!writeFileReplacing(side, path, bytes.data(), bytes.size())) {
        error = "cannot write the file";
        return false;
    }
    return true;
}

bool loadMachineStateFile(const std::filesystem::path& path, const ImageIdentity& cartridge, std::uint64_t usbImageSize,
                          MachineState& out, std::string& error) {
    FileBytes bytes;
    // Both steps share one error string, and && stops at the first failure, so that failure's
    // message is the one returned.
    return readWholeFile(path, bytes, error) &&
           decodeMachineState(bytes.data.get(), bytes.size, cartridge, usbImageSize, out, error);
}

// Checks the prelude and checksum of the whole file but parses only HEAD and THMB, with no
// cartridge check.
bool readStateHeader(const std::filesystem::path& path, StateHeader& out, std::string& error) {
    FileBytes bytes;
    std::uint32_t version = 0;
    if (!readWholeFile(path, bytes, error) || !checkFrame(bytes.data.get(), bytes.size, version, error)) return false;
    StateReader r(bytes.data.get() + kPreludeBytes, bytes.size - kPreludeBytes - 4);
    out.formatVersion = version;
    if (!readHeader(r, out)) {
        error = "the file is damaged: " + r.error();
        return false;
    }
    return true;
}

std::string stateCartridgeId(const ImageIdentity& cartridge) { return hexId(cartridge); }

// Example: slot 3 of the cartridge "800000-1234abcd" is
// sessionsFolder/states/800000-1234abcd/slot3.state.
std::filesystem::path stateSlotPath(const std::filesystem::path& sessionsFolder, const ImageIdentity& cartridge,
                                    int slot) {
    return sessionsFolder / "states" / stateCartridgeId(cartridge) / ("slot" + std::to_string(slot) + ".state");
}

}  // namespace zelmorvant
