// Random instruction streams run as compiled blocks (each window starts at
// the current PC, with a random budget) and, on a twin machine, through the
// interpreter for exactly the instructions each window reports; registers,
// flags, banked state, guest time and memory must agree after every window,
// and a window's data-abort exit must match the interpreter's event.
// Instructions no block covers run through the interpreter on both machines,
// as the native engine itself does with them.
//
// The ARM streams are the ones the interpreter is checked with against
// Unicorn; the Thumb streams stay within the accepted Thumb formats. The wild
// streams turn the MMU on over random tables whose descriptors point
// anywhere in the physical space and load and store through arbitrary
// pointers: generated code must reach only the guest state, the run record
// and the two RAM backings (the engine tests also run under AddressSanitizer).
#include "native_block_harness.h"

#include <random>

#include "../cpu/arm_streams.h"

namespace zelmorvant::test {
namespace {

using arm_streams::Stream;

struct DriveStats {
    u32 windows = 0;
    u32 nativeInstructions = 0;
    u32 interpreted = 0;
    u32 aborts = 0;
    u32 codeExits = 0;  // windows ended by a store into a code word of their page
};

// Runs from the current PC (the stream's start) until it reaches `stop`,
// leaves the stream (an exception entry) or `limit` instructions ran; returns
// the first disagreement ("" when none).
// In the cycle model the blocks end before multiplies and block transfers,
// and each window's cycles must add up to the interpreter's estimates.
std::string drive(NativeBlockHarness& h, std::mt19937& rng, u32 stop, u32 limit,
                  const std::vector<std::pair<u32, u32>>& regions, DriveStats& stats, bool cycleModel = false) {
    u32 total = 0;
    const u32 first = h.state().r[15];
    while (total < limit && h.state().r[15] >= first && h.state().r[15] < stop) {
        const translation::Block block = h.form(1 + rng() % 32, true, cycleModel);
        if (block.instructions.empty()) {
            h.stepBoth();
            ++total;
            ++stats.interpreted;
        } else {
            const u32 budget = 1 + rng() % 48;
            const u32 count = static_cast<u32>(block.instructions.size());
            const u32 start = h.state().r[15];
            const NativeOutcome out = h.runNative(block, budget, 0, cycleModel);
            if (!out.compiled) return "block did not compile";
            std::ostringstream where;
            where << std::hex << "window at " << start << " (" << std::dec << count << " instructions, budget "
                  << budget << ", executed " << out.run.executed << ", exit " << out.exit << ")";
            if (out.run.executed == 0 || out.run.executed > budget + count) return "bad count: " + where.str();
            const StepEvent event = h.runTwin(out.run.executed);
            const bool aborted = (out.exit & native_exit::kDataAbort) != 0;
            if (aborted != (event == StepEvent::DataAbort)) return "abort mismatch: " + where.str();
            if (cycleModel && !aborted && out.run.cycles != h.twinCycles) {
                return "cycles " + std::to_string(out.run.cycles) + " interpreter " + std::to_string(h.twinCycles) +
                       ": " + where.str();
            }
            if (cycleModel && !aborted && out.run.currentCycles != h.twin().lastCycles) {
                return "current cycles " + std::to_string(out.run.currentCycles) + ": " + where.str();
            }
            const std::string diff = h.difference(regions);
            if (!diff.empty()) return where.str() + diff;
            ++stats.windows;
            if (out.exit & native_exit::kCodePage) ++stats.codeExits;
            stats.nativeInstructions += out.run.executed;
            total += out.run.executed;
            if (aborted) {
                ++stats.aborts;
                return "";
            }
            continue;
        }
        const std::string diff = h.difference(regions);
        if (!diff.empty()) return "after an interpreted step" + diff;
    }
    return "";
}

std::string codeText(const std::vector<u32>& code) {
    std::ostringstream out;
    out << std::hex;
    for (u32 word : code) out << word << " ";
    return out.str();
}

// ---- ARM streams ----------------------------------------------------------------

struct ArmFamily {
    const char* name;
    arm_streams::Generator generate;
    u32 seed;
    int streams;
    bool cycleModel = false;
};

class NativeBlockArmStreams : public ::testing::TestWithParam<ArmFamily> {};

TEST_P(NativeBlockArmStreams, CompiledBlocksAgreeWithTheInterpreter) {
    const ArmFamily& family = GetParam();
    NativeBlockHarness h;
    std::mt19937 rng(family.seed);
    std::vector<u8> data(kDataSize);
    DriveStats stats;
    int failures = 0;
    for (int i = 0; i < family.streams && failures < 5; ++i) {
        Stream stream = family.generate(rng);
        for (u8& b : data) b = static_cast<u8>(rng());
        h.poke(kDataBase, data.data(), kDataSize);
        std::vector<u32> code = stream.code;
        const u32 end = kCodeStart + 4 * static_cast<u32>(code.size());
        code.push_back(0xEAFFFFFE);  // B . : a one-instruction loop block
        for (u32 k = 0; k < code.size(); ++k) h.poke32(kCodeStart + 4 * k, code[k]);
        ARM920TState& s = h.state();
        for (int r = 0; r < 15; ++r) s.r[r] = stream.regs[r];
        s.r[15] = kCodeStart;
        s.cpsr = stream.cpsr;
        s.spsr = stream.spsr;
        h.syncTwin(family.cycleModel);
        const std::string failure =
            drive(h, rng, end, 400, {{kDataBase, kDataSize}, {kCodeStart, 4 * static_cast<u32>(code.size())}}, stats,
                  family.cycleModel);
        if (!failure.empty()) {
            ADD_FAILURE() << family.name << " stream " << i << " code: " << codeText(stream.code) << "\n" << failure;
            ++failures;
        }
    }
    // The comparison must have covered native execution, not only fallbacks.
    EXPECT_GT(stats.nativeInstructions, static_cast<u32>(family.streams) * 2) << family.name;
}

INSTANTIATE_TEST_SUITE_P(Families, NativeBlockArmStreams,
                         ::testing::Values(ArmFamily{"dataProcessing", arm_streams::dataProcessingStream, 11, 1500},
                                           ArmFamily{"multiply", arm_streams::multiplyStream, 12, 800},
                                           ArmFamily{"memory", arm_streams::memoryStream, 13, 1500},
                                           ArmFamily{"branch", arm_streams::branchStream, 14, 800},
                                           ArmFamily{"psr", arm_streams::psrStream, 15, 400},
                                           ArmFamily{"dataProcessingCycles", arm_streams::dataProcessingStream, 16, 600,
                                                     true},
                                           ArmFamily{"memoryCycles", arm_streams::memoryStream, 17, 600, true},
                                           ArmFamily{"branchCycles", arm_streams::branchStream, 18, 600, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Stores near code ----------------------------------------------------------------

// Memory streams whose pointers aim at the stream's own words (ahead of and
// behind the running instruction), at data on its code page, at the next
// page and at a frame the sweep capture watches. The stored values are often
// harmless instructions, so rewritten streams keep running. Every window must
// end right after a store that rewrote one of its words, and data stores
// must see the same memory and capture as the interpreter.
struct StoreFamily {
    const char* name;
    u32 seed;
    bool cycleModel;
};

class NativeBlockStoreStreams : public ::testing::TestWithParam<StoreFamily> {};

TEST_P(NativeBlockStoreStreams, StoresIntoCodeDataAndTheFrameAgreeWithTheInterpreter) {
    const StoreFamily& family = GetParam();
    NativeBlockHarness h;
    std::mt19937 rng(family.seed);
    h.watchFrame(kDataBase);
    // The sweep begins with the frame's first byte.
    h.bus().write8(kDataBase, 0);
    h.twinBus().write8(kDataBase, 0);
    std::vector<u8> data(kDataSize);
    DriveStats stats;
    int failures = 0;
    for (int i = 0; i < 1500 && failures < 5; ++i) {
        Stream stream = arm_streams::memoryStream(rng);
        std::vector<u32> code = stream.code;
        const u32 end = kCodeStart + 4 * static_cast<u32>(code.size());
        code.push_back(0xEAFFFFFE);
        for (u32 k = 0; k < code.size(); ++k) h.poke32(kCodeStart + 4 * k, code[k]);
        if (i % 8 == 0) {
            for (u8& b : data) b = static_cast<u8>(rng());
            h.poke(kDataBase + 4, data.data() + 4, kDataSize - 4);
        }
        ARM920TState& s = h.state();
        for (int r = 0; r < 15; ++r) s.r[r] = stream.regs[r];
        for (u32 r = 8; r <= 12; ++r) {
            switch (rng() % 4) {
                case 0: s.r[r] = kCodeStart + 4 * (rng() % code.size()); break;   // the stream itself
                case 1: s.r[r] = kCodeStart + 0x200 + 4 * (rng() % 0x40); break;  // data on its page
                case 2: s.r[r] = kCodeStart + 0x400 + 4 * (rng() % 0x40); break;  // the next page
                default: break;                                                   // the frame
            }
        }
        // add rN, rN, #k: a store of it into the stream keeps the stream going.
        for (u32 r = 0; r < 6; ++r) {
            if (rng() % 2) s.r[r] = encodeDataProcessingImmediate(14, 4, false, r, r, 0, rng() & 0xFF);
        }
        s.r[15] = kCodeStart;
        s.cpsr = stream.cpsr;
        s.spsr = stream.spsr;
        h.syncTwin(family.cycleModel);
        const std::string failure =
            drive(h, rng, end, 400, {{kCodeStart - 0x1000, 0x4000}, {kDataBase, kDataSize}}, stats, family.cycleModel);
        if (!failure.empty()) {
            ADD_FAILURE() << family.name << " stream " << i << " code: " << codeText(stream.code) << "\n" << failure;
            ++failures;
        }
    }
    EXPECT_GT(stats.nativeInstructions, 3000u);
    EXPECT_GT(stats.codeExits, 20u);
}

INSTANTIATE_TEST_SUITE_P(Models, NativeBlockStoreStreams,
                         ::testing::Values(StoreFamily{"legacy", 41, false}, StoreFamily{"cycles", 42, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Thumb streams ---------------------------------------------------------------

u16 randomThumbAlu(std::mt19937& rng) {
    const u32 rd = rng() % 8, rs = rng() % 8;
    switch (rng() % 5) {
        case 0: return static_cast<u16>((rng() % 3) << 11 | (rng() % 32) << 6 | rs << 3 | rd);         // shifts
        case 1: return static_cast<u16>(0x1800 | (rng() % 4) << 9 | (rng() % 8) << 6 | rs << 3 | rd);  // add/sub
        case 2: return static_cast<u16>(0x2000 | (rng() % 4) << 11 | rd << 8 | (rng() & 0xFF));  // mov/cmp/add/sub #8
        default: return static_cast<u16>(0x4000 | (rng() % 16) << 6 | rs << 3 | rd);  // ALU (register shifts fall back)
    }
}

TEST(NativeBlockThumbStreams, CompiledBlocksAgreeWithTheInterpreter) {
    NativeBlockHarness h;
    std::mt19937 rng(21);
    DriveStats stats;
    int failures = 0;
    for (int i = 0; i < 1500 && failures < 5; ++i) {
        // Slots of one instruction; branches only go forward, at most 8 slots.
        const u32 n = 4 + rng() % 16;
        std::vector<u16> code(n);
        for (u32 k = 0; k < n; ++k) {
            const u32 pick = rng() % 6;
            const u32 target = k + 1 + rng() % std::min<u32>(8, n - k);  // slot index, n = the end
            const u32 offset = (target - k - 2) & 0x7FF;                 // target = k + 2 + offset (halfwords)
            if (pick == 0 && target >= k + 1) {
                code[k] = static_cast<u16>(0xD000 | (rng() % 14) << 8 | (offset & 0xFF));
            } else if (pick == 1) {
                code[k] = static_cast<u16>(0xE000 | offset);
            } else {
                code[k] = randomThumbAlu(rng);
            }
        }
        const u32 end = kCodeStart + 2 * n;
        std::vector<u16> image = code;
        image.push_back(0xE7FE);  // B .
        for (u32 k = 0; k < image.size(); ++k) h.poke(kCodeStart + 2 * k, &image[k], 2);
        ARM920TState& s = h.state();
        for (int r = 0; r < 15; ++r) s.r[r] = interestingValue(rng);
        s.r[15] = kCodeStart;
        s.cpsr = randomFlags(rng) | 0xD3 | psr::kT;
        h.syncTwin();
        const std::string failure = drive(h, rng, end, 400, {}, stats);
        if (!failure.empty()) {
            std::ostringstream text;
            text << std::hex;
            for (u16 half : code) text << half << " ";
            ADD_FAILURE() << "thumb stream " << i << " code: " << text.str() << "\n" << failure;
            ++failures;
        }
    }
    EXPECT_GT(stats.nativeInstructions, 1500u * 2);
}

// Thumb memory, stack, high-register and call streams: loads and stores in
// every addressing form through bases r6, r7 and SP (now and then unaligned),
// PUSH/POP and LDMIA/STMIA, SP and PC arithmetic, high-register ADD/CMP/MOV,
// BL pairs forward and returns through BX LR, POP {PC} and MOV PC, LR into
// Thumb or ARM code. Destinations stay in r0-r5 so the bases mostly survive.
struct ThumbStream {
    std::vector<u16> code;
    u32 regs[15];
};

ThumbStream thumbMemoryStream(std::mt19937& rng, u32 codeStart) {
    ThumbStream stream;
    const u32 n = 4 + rng() % 16;
    std::vector<u16>& code = stream.code;
    code.resize(n);
    auto low = [&] { return rng() % 6; };
    auto base = [&] { return 6 + rng() % 2; };
    for (u32 k = 0; k < n; ++k) {
        const u32 target = k + 1 + rng() % std::min<u32>(8, n - k);  // a slot, n = the end
        const u32 offset = (target - k - 2) & 0x7FF;
        switch (rng() % 16) {
            case 0: code[k] = static_cast<u16>(0x5000 | (rng() % 8) << 9 | low() << 6 | base() << 3 | low()); break;
            case 1:
                code[k] = static_cast<u16>(0x6000 | (rng() % 4) << 11 | (rng() % 32) << 6 | base() << 3 | low());
                break;
            case 2:
                code[k] = static_cast<u16>(0x8000 | (rng() % 2) << 11 | (rng() % 32) << 6 | base() << 3 | low());
                break;
            case 3: code[k] = static_cast<u16>(0x9000 | (rng() % 2) << 11 | low() << 8 | (rng() % 32)); break;
            case 4: code[k] = static_cast<u16>(0x4800 | low() << 8 | (rng() % 16)); break;  // literal from the code
            case 5: code[k] = static_cast<u16>(0xB400 | (rng() % 2) << 8 | (rng() & 0x3F)); break;       // push
            case 6: code[k] = static_cast<u16>(0xBC00 | (rng() % 8 == 0) << 8 | (rng() & 0x3F)); break;  // pop
            case 7: code[k] = static_cast<u16>(0xC000 | (rng() % 2) << 11 | base() << 8 | (rng() & 0xFF)); break;
            case 8: code[k] = static_cast<u16>(0xA000 | (rng() % 2) << 11 | low() << 8 | (rng() & 0xFF)); break;
            case 9: code[k] = static_cast<u16>(0xB000 | (rng() & 0xFF) % 8 | (rng() % 2) << 7); break;  // add/sub sp
            case 10: {  // high registers: ADD/CMP/MOV among r0-r14 and PC as a source; now and then MOV PC, LR
                const u32 op = rng() % 3, rd = rng() % 15, rs = rng() % 16;
                if ((rd < 6 || rd > 7) && rd != 13) {
                    code[k] = static_cast<u16>(0x4400 | op << 8 | (rd >> 3) << 7 | rs << 3 | (rd & 7));
                } else {
                    code[k] = rng() % 8 == 0 ? 0x46F7 : 0x4540 | static_cast<u16>(rs << 3);  // mov pc, lr / cmp r0, rs
                }
                break;
            }
            case 11:  // BL forward: the pair takes two slots
                if (k + 1 < n && target >= k + 2) {
                    const u32 suffixOffset = (target - k - 2) & 0x7FF;  // LR = A + 4, target = LR + 2 * offset
                    code[k] = 0xF000;
                    code[++k] = static_cast<u16>(0xF800 | suffixOffset);
                } else {
                    code[k] = 0x4770;  // bx lr
                }
                break;
            case 12:
                code[k] = rng() % 2 ? 0x4770 : static_cast<u16>(0xD000 | (rng() % 14) << 8 | (offset & 0xFF));
                break;
            default: code[k] = randomThumbAlu(rng); break;
        }
    }
    for (u32 r = 0; r < 6; ++r) stream.regs[r] = rng() % 4 == 0 ? interestingValue(rng) : rng() % 0x40;
    for (u32 r = 6; r < 8; ++r) stream.regs[r] = kDataMiddle + (rng() % 0x400) + (rng() % 8 == 0 ? rng() % 4 : 0);
    for (u32 r = 8; r < 13; ++r) stream.regs[r] = interestingValue(rng);
    stream.regs[13] = kDataMiddle + 4 * (rng() % 0x100) + (rng() % 16 == 0 ? 1 + rng() % 3 : 0);
    // Returns land on the B . after the stream: Thumb (bit 0 set) or the ARM B . after it.
    const u32 end = codeStart + 2 * n;
    stream.regs[14] = rng() % 2 ? end | 1 : (end + 2 + 3) & ~3u;
    return stream;
}

void placeThumbStream(NativeBlockHarness& h, const ThumbStream& stream, u32 codeStart) {
    std::vector<u16> image = stream.code;
    image.push_back(0xE7FE);  // B .
    for (u32 k = 0; k < image.size(); ++k) h.poke(codeStart + 2 * k, &image[k], 2);
    const u32 armStop = (codeStart + 2 * static_cast<u32>(image.size()) + 3) & ~3u;
    h.poke32(armStop, 0xEAFFFFFE);  // B . in ARM state
    ARM920TState& s = h.state();
    for (int r = 0; r < 15; ++r) s.r[r] = stream.regs[r];
    s.r[15] = codeStart;
}

TEST(NativeBlockThumbStreams, MemoryStackAndCallsAgreeWithTheInterpreter) {
    NativeBlockHarness h;
    std::mt19937 rng(23);
    std::vector<u8> data(kDataSize);
    DriveStats stats;
    int failures = 0;
    u32 thumbExits = 0, armExits = 0;
    for (int i = 0; i < 1500 && failures < 5; ++i) {
        for (u8& b : data) b = static_cast<u8>(rng());
        h.poke(kDataBase, data.data(), kDataSize);
        const ThumbStream stream = thumbMemoryStream(rng, kCodeStart);
        placeThumbStream(h, stream, kCodeStart);
        const u32 end = kCodeStart + 2 * static_cast<u32>(stream.code.size());
        h.state().cpsr = randomFlags(rng) | 0xD3 | psr::kT;
        h.syncTwin();
        const std::string failure = drive(
            h, rng, end, 400, {{kDataBase, kDataSize}, {kCodeStart, 2 * static_cast<u32>(stream.code.size())}}, stats);
        if (!failure.empty()) {
            std::ostringstream text;
            text << std::hex;
            for (u16 half : stream.code) text << half << " ";
            ADD_FAILURE() << "thumb memory stream " << i << " code: " << text.str() << "\n" << failure;
            ++failures;
        }
        ((h.state().cpsr & psr::kT) ? thumbExits : armExits) += 1;
    }
    EXPECT_GT(stats.nativeInstructions, 1500u * 3);
    // Both kinds of return were taken.
    EXPECT_GT(armExits, 100u);
    EXPECT_GT(thumbExits, 100u);
}

// ---- Wild MMU streams --------------------------------------------------------------

constexpr u32 kTable = 0x30F00000;  // 16 KiB first-level table

// A physical address anywhere: RAM edges, the boot SRAM, devices, the NAND
// port, unmapped space or simply random.
u32 wildPhysical(std::mt19937& rng) {
    static constexpr u32 kPlaces[] = {0x00000000, 0x00000FFC, 0x00001000, 0x30000000, 0x31FFF000, 0x32000000,
                                      0x4A000000, 0x4E000000, 0x51000000, 0x56000000, 0x5B000000, 0xFFFFF000};
    switch (rng() % 3) {
        case 0: return kPlaces[rng() % std::size(kPlaces)] + ((rng() % 4) << 10);
        case 1: return Bus::kSdramBase + (rng() % Bus::kSdramSize);
        default: return rng();
    }
}

void buildWildTables(NativeBlockHarness& h, std::mt19937& rng) {
    for (u32 i = 0; i < 4096; ++i) {
        u32 descriptor = 0;
        const u32 ap = rng() % 4;
        switch (rng() % 4) {
            case 0: break;  // translation fault
            case 1: descriptor = (wildPhysical(rng) & 0xFFF00000) | ap << 10 | 0x12; break;
            case 2: descriptor = (wildPhysical(rng) & 0xFFFFFC00) | 0x11; break;  // coarse table anywhere
            default: descriptor = rng(); break;                                   // any bits at all
        }
        h.poke32(kTable + 4 * i, descriptor);
    }
    // The code's megabyte maps to itself, readable in every mode.
    h.poke32(kTable + (kCodeStart >> 20) * 4, (kCodeStart & 0xFFF00000) | 3u << 10 | 0x12);
    // A few coarse tables with random entries inside SDRAM.
    for (u32 t = 0; t < 8; ++t) {
        const u32 table = 0x30E00000 + t * 0x400;
        for (u32 e = 0; e < 256; ++e) {
            const u32 kind = rng() % 4;
            const u32 aps = rng() & 0xFF;
            u32 entry = 0;
            if (kind == 1) entry = (wildPhysical(rng) & 0xFFFFF000) | aps << 4 | 2;
            if (kind == 2) entry = (wildPhysical(rng) & 0xFFFF0000) | aps << 4 | 1;
            if (kind == 3) entry = rng();
            h.poke32(table + 4 * e, entry);
        }
        h.poke32(kTable + (0x600 + t) * 4, table | 0x11);
    }
}

u32 wildVirtual(std::mt19937& rng) {
    switch (rng() % 4) {
        case 0: return 0x60000000 + (rng() % 0x800000);  // the coarse-mapped window
        case 1: return kDataBase + (rng() % kDataSize);
        case 2: return (rng() % 2) ? 0xFFFFFFFC - (rng() % 64) : rng() % 0x2000;
        default: return rng();
    }
}

TEST(NativeBlockWildMemory, ArbitraryAddressesAndTablesStayInsideTheGuest) {
    NativeBlockHarness h;
    std::mt19937 rng(31);
    DriveStats stats;
    int failures = 0;
    std::vector<u8> data(kDataSize);
    for (int i = 0; i < 150 && failures < 3; ++i) {
        buildWildTables(h, rng);
        for (u8& b : data) b = static_cast<u8>(rng());
        h.poke(kDataBase, data.data(), kDataSize);
        Stream stream = arm_streams::memoryStream(rng);
        std::vector<u32> code = stream.code;
        const u32 end = kCodeStart + 4 * static_cast<u32>(code.size());
        code.push_back(0xEAFFFFFE);
        for (u32 k = 0; k < code.size(); ++k) h.poke32(kCodeStart + 4 * k, code[k]);
        ARM920TState& s = h.state();
        for (int r = 0; r < 15; ++r) s.r[r] = stream.regs[r];
        for (u32 r = 8; r <= 12; ++r) s.r[r] = wildVirtual(rng) & ((rng() % 2) ? ~3u : ~0u);
        s.r[15] = kCodeStart;
        s.cpsr = (stream.cpsr & 0xF00000C0) | ((rng() % 2) ? mode::kUser : mode::kSupervisor);
        s.spsr = stream.spsr;
        s.control = 0x71;
        s.translationTableBase = kTable;
        s.domainAccessControl = 0x55555555;
        h.syncTwin();
        std::string failure = drive(h, rng, end, 200, {}, stats);
        if (failure.empty()) failure = h.wholeMemoryDifference();
        if (!failure.empty()) {
            ADD_FAILURE() << "wild stream " << i << " code: " << codeText(stream.code) << "\n" << failure;
            ++failures;
        }
        // The next stream starts from a clean MMU on both machines.
        s.control = 0x70;
        s.cpsr = 0xD3;
        h.syncTwin();
    }
    EXPECT_GT(stats.aborts, 10u);
    EXPECT_GT(stats.nativeInstructions, 300u);
}

// The Thumb streams under wild tables: aborts in Thumb state (LR = the
// instruction + 8), a PUSH whose store faults (SP stays lowered), an LDMIA or
// POP that faults part-way.
TEST(NativeBlockWildMemory, ThumbStreamsAbortLikeTheInterpreter) {
    NativeBlockHarness h;
    std::mt19937 rng(33);
    DriveStats stats;
    int failures = 0;
    for (int i = 0; i < 300 && failures < 3; ++i) {
        buildWildTables(h, rng);
        ThumbStream stream = thumbMemoryStream(rng, kCodeStart);
        for (u32 r : {6u, 7u, 13u}) stream.regs[r] = wildVirtual(rng) & ((rng() % 4) ? ~3u : ~0u);
        placeThumbStream(h, stream, kCodeStart);
        ARM920TState& s = h.state();
        s.cpsr = randomFlags(rng) | psr::kT | ((rng() % 2) ? mode::kUser : mode::kSupervisor) | 0xC0;
        s.control = 0x71;
        s.translationTableBase = kTable;
        s.domainAccessControl = 0x55555555;
        h.syncTwin();
        std::string failure = drive(h, rng, kCodeStart + 2 * static_cast<u32>(stream.code.size()), 200, {}, stats);
        if (failure.empty()) failure = h.wholeMemoryDifference();
        if (!failure.empty()) {
            std::ostringstream text;
            text << std::hex;
            for (u16 half : stream.code) text << half << " ";
            ADD_FAILURE() << "wild thumb stream " << i << " code: " << text.str() << "\n" << failure;
            ++failures;
        }
        s.control = 0x70;
        s.cpsr = 0xD3;
        h.syncTwin();
    }
    EXPECT_GT(stats.aborts, 30u);
    EXPECT_GT(stats.nativeInstructions, 300u);
}

}  // namespace
}  // namespace zelmorvant::test
