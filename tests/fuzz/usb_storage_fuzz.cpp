// The USB mass-storage device as the guest's host controller drives it: a
// stream of control stages, command block wrappers with arbitrary SCSI
// command blocks, bulk data and status reads, and resets, over a 64 KB disk
// held in memory. Lengths handed back never exceed the room offered or the
// bytes given.
//
// Input: a sequence of operations, each an opcode byte (modulo 7) and its
// operands; operands past the end of the input read as 0.
//   0 SETUP         8 bytes of setup packet
//   1 control OUT   length byte (0-64), then that many bytes
//   2 control IN    16-bit room
//   3 CBW           16 command block bytes, length byte, flags byte, 16-bit
//                   transfer length, 32-bit tag; flags bit 0 spoils the
//                   signature, bit 7 is the direction (device to host)
//   4 bulk OUT      16-bit length (up to 4 KB), then that many bytes
//   5 bulk IN       16-bit room
//   6 reset

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bus/usb_mass_storage.h"
#include "fuzz_support.h"

namespace {

using zelmorvant::u32;
using zelmorvant::u8;
using zelmorvant::UsbMassStorage;
using zelmorvant::fuzz::finding;

constexpr std::size_t kDiskBytes = 64 * 1024;

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    u8 byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    u32 word16() { return byte() | (u32{byte()} << 8); }
    u32 word32() { return word16() | (word16() << 16); }
    void bytes(u8* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out[i] = byte();
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

void put32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<u8> disk(kDiskBytes);
    for (std::size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<u8>(i * 7 + (i >> 9));
    const zelmorvant::fuzz::MemoryFile image(disk.data(), disk.size());
    UsbMassStorage device;
    device.attach(::dup(image.fd()), kDiskBytes);
    device.reset();

    Reader in(data, size);
    std::vector<u8> buffer;
    // A bound on the operations: an input of zeros past its end must not run forever.
    for (int op = 0; op < 4096 && !in.done(); ++op) {
        switch (in.byte() % 7) {
            case 0: {
                u8 setup[8];
                in.bytes(setup, sizeof setup);
                u32 length = sizeof setup;
                device.controlTransfer(0, setup, length);
                if (length > sizeof setup) finding("SETUP consumed more than its packet");
                break;
            }
            case 1: {
                u32 length = in.byte() % 65;
                buffer.assign(length, 0);
                in.bytes(buffer.data(), length);
                device.controlTransfer(1, buffer.data(), length);
                if (length > buffer.size()) finding("control OUT consumed more than it was given");
                break;
            }
            case 2: {
                const u32 room = in.word16();
                buffer.assign(room, 0);
                u32 length = room;
                device.controlTransfer(2, buffer.data(), length);
                if (length > room) finding("control IN produced more than the room offered");
                break;
            }
            case 3: {
                u8 cbw[31] = {};
                in.bytes(cbw + 15, 16);
                const u8 cbLength = in.byte();
                const u8 flags = in.byte();
                const u32 transfer = in.word16();
                const u32 tag = in.word32();
                put32(cbw, (flags & 1) ? 0x43425356 : 0x43425355);
                put32(cbw + 4, tag);
                put32(cbw + 8, transfer);
                cbw[12] = flags & 0x80;
                cbw[13] = 0;
                cbw[14] = cbLength;
                u32 length = sizeof cbw;
                device.bulkOut(cbw, length);
                break;
            }
            case 4: {
                u32 length = in.word16() % 4097;
                buffer.assign(length, 0);
                in.bytes(buffer.data(), length);
                const u32 offered = length;
                device.bulkOut(buffer.data(), length);
                if (length > offered) finding("bulk OUT consumed more than it was given");
                break;
            }
            case 5: {
                const u32 room = in.word16();
                buffer.assign(room, 0);
                u32 length = room;
                device.bulkIn(buffer.data(), length);
                if (length > room) finding("bulk IN produced more than the room offered");
                break;
            }
            case 6: device.reset(); break;
        }
    }
    return 0;
}
