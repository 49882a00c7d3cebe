// Save and load time of a whole machine (32 MiB SDRAM), as the session does
// them: encode and write the file atomically (side file, fsync, rename);
// read, check and decode it, and put it into a machine.
//
//   save_state_bench [cartridge.nand] [folder]
//
// With a cartridge the machine first runs it for a while (a real guest's
// SDRAM, mostly untouched); then the same machine with every byte of SDRAM
// written, once with data like a game's (frames, tables, code) and once with
// random bytes (the worst case for the compression). Each figure is the
// median of 7 runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "session/machine.h"
#include "session/machine_state.h"

using namespace zelmorvant;

namespace {

// CPU time of the whole process, all threads: on a busy machine the wall
// time says more about the neighbours than about us.
double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double medianMs(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void measure(const char* name, Machine& machine, const ImageIdentity& id, const std::filesystem::path& path) {
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    std::vector<double> saves, encodes, loads, decodes, applies, saveCpu, loadCpu;
    std::uintmax_t size = 0;
    for (int run = 0; run < 7; ++run) {
        std::string error;
        const double c0 = cpuMs();
        const auto t0 = Clock::now();
        if (!saveMachineStateFile(path, machine, RunLoop::Position{}, id, error)) {
            std::fprintf(stderr, "save failed: %s\n", error.c_str());
            return;
        }
        const auto t1 = Clock::now();
        const double c1 = cpuMs();
        MachineState state;
        if (!loadMachineStateFile(path, id, 0, state, error) || !stateFitsSession(state, machine, error)) {
            std::fprintf(stderr, "load failed: %s\n", error.c_str());
            return;
        }
        const auto t2 = Clock::now();
        applyMachineState(machine, state, nullptr);
        const auto t3 = Clock::now();
        const double c3 = cpuMs();
        // The parts: encoding alone, decoding from memory alone.
        const std::vector<std::uint8_t> bytes = encodeMachineState(machine, RunLoop::Position{}, id);
        const auto t4 = Clock::now();
        MachineState again;
        (void)decodeMachineState(bytes.data(), bytes.size(), id, 0, again, error);
        const auto t5 = Clock::now();
        saves.push_back(ms(t0, t1));
        saveCpu.push_back(c1 - c0);
        loadCpu.push_back(c3 - c1);
        loads.push_back(ms(t1, t3));
        applies.push_back(ms(t2, t3));
        encodes.push_back(ms(t3, t4));
        decodes.push_back(ms(t4, t5));
        size = std::filesystem::file_size(path);
    }
    std::printf(
        "%-31s save %7.2f ms (encode %7.2f, CPU %7.2f)  load %7.2f ms (decode %7.2f, apply %6.2f, CPU %7.2f)  %8.1f "
        "KiB\n",
        name, medianMs(saves), medianMs(encodes), medianMs(saveCpu), medianMs(loads), medianMs(decodes),
        medianMs(applies), medianMs(loadCpu), static_cast<double>(size) / 1024.0);
}

// What a game leaves in memory: 16-bit frames with gradients and flat areas,
// tables of small integers, code-like words; every byte of SDRAM written.
void fillLikeAGame(Bus& bus) {
    std::mt19937 random(7);
    u8* ram = bus.sdram();
    for (u32 chunk = 0; chunk < Bus::kSdramSize; chunk += 0x10000) {
        u8* p = ram + chunk;
        switch ((chunk >> 16) % 4) {
            case 0:  // frame: RGB565 gradient with noise in the low bits
                for (u32 i = 0; i < 0x10000; i += 2) {
                    const u16 pixel =
                        static_cast<u16>(((i >> 5) & 0x1F) << 11 | ((i >> 9) & 0x3F) << 5 | (random() & 3));
                    p[i] = static_cast<u8>(pixel);
                    p[i + 1] = static_cast<u8>(pixel >> 8);
                }
                break;
            case 1:  // table of small integers
                for (u32 i = 0; i < 0x10000; i += 4) {
                    const u32 v = random() % 1000;
                    std::memcpy(p + i, &v, 4);
                }
                break;
            case 2:  // code-like words: a few opcodes with varying registers and offsets
                for (u32 i = 0; i < 0x10000; i += 4) {
                    static const u32 ops[] = {0xE5900000, 0xE2800000, 0xE1A00000, 0xEB000000, 0xE3500000};
                    const u32 v = ops[random() % 5] | (random() & 0xF) << 12 | (random() & 0xFF);
                    std::memcpy(p + i, &v, 4);
                }
                break;
            default:  // sample data: a sine-like tone
                for (u32 i = 0; i < 0x10000; i += 2) {
                    const std::int16_t v = static_cast<std::int16_t>(((i * 37) % 2000) - 1000);
                    std::memcpy(p + i, &v, 2);
                }
                break;
        }
    }
}

void fillRandom(Bus& bus) {
    std::mt19937_64 random(11);
    for (u32 i = 0; i < Bus::kSdramSize; i += 8) {
        const u64 v = random();
        std::memcpy(bus.sdram() + i, &v, 8);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
    const std::filesystem::path path = folder / "save_state_bench.state";
    Machine machine;
    ImageIdentity id;
    if (argc > 1) {
        if (!machine.bus.loadCartridge(argv[1])) return 1;
        id = identifyImage(machine.bus.nand.image().data(), machine.bus.nand.image().size());
        machine.engine().enter(false);
        std::uint64_t steps = 0;
        while (steps < 3'000'000 && machine.state.halted == 0) {
            const std::uint64_t ran = machine.engine().run(machine.timeline(), 4096, ~0ull);
            if (ran == 0) machine.engine().step(machine.timeline());
            steps += ran == 0 ? 1 : ran;
        }
        std::fflush(stdout);
        std::printf("\n");
        measure("cartridge after 3M steps", machine, id, path);
    }
    fillLikeAGame(machine.bus);
    measure("32 MiB written, game-like data", machine, id, path);
    fillRandom(machine.bus);
    measure("32 MiB written, random bytes", machine, id, path);
    std::filesystem::remove(path);
    return 0;
}
