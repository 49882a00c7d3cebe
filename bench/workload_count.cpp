// Counts the ARM instructions the bench workload's Versatile image executes
// from its entry point to its semihosting exit, under Unicorn. The QEMU side
// of bench/run_vs_qemu.sh divides this count by QEMU's run time.

#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

namespace {

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t off) {
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | std::uint32_t{b[off + 3]} << 24;
}
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t off) {
    return static_cast<std::uint16_t>(b[off] | b[off + 1] << 8);
}

struct Count {
    std::uint64_t instructions = 0;
    bool exited = false;
};

void onCode(uc_engine*, std::uint64_t, std::uint32_t, void* user) { ++static_cast<Count*>(user)->instructions; }

void onInterrupt(uc_engine* uc, std::uint32_t, void* user) {
    // The only exception the workload raises is its semihosting exit call.
    static_cast<Count*>(user)->exited = true;
    uc_emu_stop(uc);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: workload_count IMAGE.elf\n";
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<std::uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (elf.size() < 52 ||
        std::memcmp(elf.data(),
                    "\x7f"
                    "ELF\x01\x01",
                    6) != 0 ||
        le16(elf, 18) != 40) {
        std::cerr << "workload_count: " << argv[1] << " is not a 32-bit little-endian ARM ELF file\n";
        return 1;
    }
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK) return 1;
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_926);
    uc_mem_map(uc, 0, 0x08000000, UC_PROT_ALL);        // RAM
    uc_mem_map(uc, 0x101F0000, 0x10000, UC_PROT_ALL);  // UARTs: flag register reads 0 (never full)
    const std::uint32_t phoff = le32(elf, 28);
    const std::uint16_t phentsize = le16(elf, 42), phnum = le16(elf, 44);
    for (unsigned i = 0; i < phnum; ++i) {
        const std::size_t ph = phoff + std::size_t{i} * phentsize;
        if (ph + 32 > elf.size() || le32(elf, ph) != 1) continue;  // PT_LOAD only
        const std::uint32_t offset = le32(elf, ph + 4), paddr = le32(elf, ph + 12), filesz = le32(elf, ph + 16);
        if (std::size_t{offset} + filesz > elf.size()) return 1;
        uc_mem_write(uc, paddr, elf.data() + offset, filesz);
    }
    Count count;
    uc_hook code, intr;
    uc_hook_add(uc, &code, UC_HOOK_CODE, reinterpret_cast<void*>(onCode), &count, 1, 0);
    uc_hook_add(uc, &intr, UC_HOOK_INTR, reinterpret_cast<void*>(onInterrupt), &count, 1, 0);
    const uc_err err = uc_emu_start(uc, le32(elf, 24), 0xFFFFFFFF, 0, 0);
    uc_close(uc);
    if (err != UC_ERR_OK || !count.exited) {
        std::cerr << "workload_count: the image did not reach its exit call (" << uc_strerror(err) << ")\n";
        return 1;
    }
    // The exit call itself is not part of the work.
    std::printf("%llu\n", static_cast<unsigned long long>(count.instructions - 1));
    return 0;
}
