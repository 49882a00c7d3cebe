/*
 * Exercises a USB mass-storage device model through its control endpoint and its bulk-only
 * transport, with a real image file in a scratch folder as the medium. The fixture builds a sparse
 * image, optionally fills its start with a position-dependent byte pattern, and attaches a file
 * descriptor to the device. Its helpers wrap the raw calls: controlTransfer takes pid 0 for SETUP,
 * 1 for OUT and 2 for IN, while bulkOut and bulkIn carry command wrappers, data and status
 * wrappers. run() drives one command in the required order of wrapper, optional data-in phase,
 * then the 13-byte status wrapper. The bulk and SCSI tables reset the device before each case and
 * most read sense afterwards to check the condition left behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus/usb_mass_storage.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Bulk = UsbMassStorage::BulkResult;

// "12 01 10" -> {0x12, 0x01, 0x10}
Bytes hex(const std::string& text) {
    // Splits on whitespace, so the double spaces used to group bytes in the tables are skipped,
    // and parses each word in base 16.
    Bytes out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        // Requiring exactly two characters per word stops a typo such as "1" or "123" from
        // silently shifting every later byte of an expected table.
        if (word.size() != 2) throw std::invalid_argument("not a byte: " + word);
        out.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    }
    return out;
}

// A string descriptor spelled out the way a USB analyser shows it.
Bytes utf16Descriptor(const std::string& text) {
    // The length byte is 2 for the header plus 2 per character, and the type byte is 3. Each
    // character becomes a little-endian 16-bit unit with a zero high byte, so this only fits
    // ASCII. Example: a 10-character string gives 22 = 0x16 bytes, as checked at the end of the
    // descriptor test.
    Bytes out{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (unsigned char c : text) out.insert(out.end(), {c, 0});
    return out;
}

// The byte at `offset` of the pattern the tests put into images.
std::uint8_t patternByte(std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 7) ^ (offset >> 9)); }

// Builds the 8-byte SETUP packet: request type, request, then value, index and length, each as a
// little-endian 16-bit field. Example: (0x80, 6, 0x0200, 0, 32) gives 80 06 00 02 00 00 20 00.
Bytes setupPacket(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                  std::uint16_t length) {
    return {type,
            request,
            static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8)};
}

// A SCSI command block of up to 16 bytes.
struct CommandBlock {
    // Fixed 16-byte storage plus the used count, so encode() can copy exactly `size` bytes into
    // the wrapper's command field.
    std::array<std::uint8_t, 16> bytes{};
    std::size_t size = 0;
    CommandBlock() = default;
    // Longer input is cut to 16 bytes, so the copy into the 31-byte wrapper can never run past
    // byte 30.
    CommandBlock(const Bytes& b) : size(std::min<std::size_t>(b.size(), 16)) {
        std::copy_n(b.begin(), size, bytes.begin());
    }
    // Lets a Cbw initializer write `.cb = {0x03, 0, ...}` directly.
    CommandBlock(std::initializer_list<std::uint8_t> list) : CommandBlock(Bytes(list)) {}
};

// The fields of one command wrapper. `length` is the data transfer length the host announces, and
// `in` selects the device-to-host direction.
struct Cbw {
    std::uint32_t tag = 0x1234ABCD;
    std::uint32_t length = 0;
    bool in = true;
    CommandBlock cb;
};

// Lays out the 31-byte wrapper: three little-endian words at offsets 0, 4 and 8 (signature, tag,
// length), the flags at 12, LUN 0 at 13, the command length at 14 and the command from 15 on.
// Example: the default tag 0x1234ABCD lands as CD AB 34 12 in bytes 4–7.
Bytes encode(const Cbw& c) {
    Bytes out(31, 0);
    const std::uint32_t words[3] = {0x43425355, c.tag, c.length};
    for (int w = 0; w < 3; ++w)
        for (int b = 0; b < 4; ++b) out[4 * w + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
    // Only bit 7 carries the direction; the wrapper test shows that setting any other flag bit
    // makes the device refuse the wrapper.
    out[12] = c.in ? 0x80 : 0x00;
    out[13] = 0;
    out[14] = static_cast<std::uint8_t>(c.cb.size);
    std::copy_n(c.cb.bytes.begin(), c.cb.size, out.begin() + 15);
    return out;
}

// The LBA sits big-endian in bytes 2–5 and the block count big-endian in bytes 7–8. Example:
// read10(3, 4) gives 28 00 00 00 00 03 00 00 04 00.
Bytes read10(std::uint32_t lba, std::uint16_t blocks, std::uint8_t opcode = 0x28) {
    return {opcode,
            0,
            static_cast<std::uint8_t>(lba >> 24),
            static_cast<std::uint8_t>(lba >> 16),
            static_cast<std::uint8_t>(lba >> 8),
            static_cast<std::uint8_t>(lba),
            0,
            static_cast<std::uint8_t>(blocks >> 8),
            static_cast<std::uint8_t>(blocks),
            0};
}
// Same layout with the other opcode, so read and write limits are tested on identical fields.
Bytes write10(std::uint32_t lba, std::uint16_t blocks) { return read10(lba, blocks, 0x2A); }

struct Csw {
    std::uint32_t signature = 0, tag = 0, residue = 0;
    // The default of -1 matches none of the 0, 1 or 2 the tests expect, so a missing or malformed
    // status wrapper always fails the check.
    int status = -1;
};

// Reads the little-endian words at 0, 4 and 8 and the status byte at 12. It needs at least 13
// bytes, which status() checks before calling it.
Csw decodeCsw(const Bytes& b) {
    auto word = [&](int at) {
        return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
               (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
    };
    return {word(0), word(4), word(8), b[12]};
}

// An image file in a scratch folder, attached to a fresh device.
class UsbMassStorageDevice : public ::testing::Test {
protected:
    // Members initialise in declaration order, so dir must stay above imagePath, whose initialiser
    // uses dir.path().
    testing::TempDir dir{"zv-usbdev"};
    std::string imagePath = (dir.path() / "music.img").string();
    // Held by pointer so DestructorClosesTheImage can destroy the device in the middle of a test.
    std::unique_ptr<UsbMassStorage> dev = std::make_unique<UsbMassStorage>();

    // A sparse image of `size` bytes whose first `patternBytes` carry patternByte(), attached
    // through a descriptor opened with `openFlags`.
    void makeImage(std::uint64_t size, std::uint64_t patternBytes = 0, int openFlags = O_RDWR) {
        {
            // The inner scope closes the stream before the truncate below, so the pattern bytes
            // are on disk before the file is resized.
            std::ofstream out(imagePath, std::ios::binary | std::ios::trunc);
            for (std::uint64_t i = 0; i < patternBytes; ++i) out.put(static_cast<char>(patternByte(i)));
        }
        // Grows the file to `size` with a hole that reads back as zeros, or cuts it if the pattern
        // was longer.
        ASSERT_EQ(::truncate(imagePath.c_str(), static_cast<off_t>(size)), 0);
        const int fd = ::open(imagePath.c_str(), openFlags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The descriptor is handed to the device and not closed here; the destructor test shows
        // that the device closes it.
        dev->attach(fd, size);
    }

    // Reads the file directly, bypassing the device, so writes can be checked on the medium
    // itself; a short read fails the gcount expectation.
    Bytes fileBytes(std::uint64_t offset, std::size_t count) {
        std::ifstream in(imagePath, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        Bytes out(count);
        in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
        EXPECT_EQ(static_cast<std::size_t>(in.gcount()), count);
        return out;
    }

    std::int32_t setup(const Bytes& packet) {
        // controlTransfer takes a mutable buffer and a length reference it may update, so the
        // const packet is copied first.
        Bytes copy = packet;
        std::uint32_t length = static_cast<std::uint32_t>(copy.size());
        return dev->controlTransfer(0, copy.data(), length);
    }
    // The data stage of a control read: IN packets of `packet` bytes until a short one.
    Bytes controlRead(std::uint32_t packet = 64) {
        Bytes all;
        for (;;) {
            // Prefilled with 0xEE, but only the `length` bytes the device reports are kept, so
            // stale filler never reaches the result.
            Bytes buffer(packet, 0xEE);
            std::uint32_t length = packet;
            EXPECT_EQ(dev->controlTransfer(2, buffer.data(), length), UsbMassStorage::kSuccess);
            all.insert(all.end(), buffer.begin(), buffer.begin() + length);
            // A packet shorter than offered, including an empty one, ends the data stage. An
            // 18-byte device descriptor ends after one packet, and a request with no data ends
            // with an empty result.
            if (length < packet) return all;
        }
    }
    std::int32_t statusStage(std::uint32_t pid) {
        std::uint32_t length = 0;
        // A zero length with a null buffer is the status stage;
        // SetAddressTakesEffectOnlyAfterTheStatusStage shows that an IN with a buffer counts as a
        // data stage instead.
        return dev->controlTransfer(pid, nullptr, length);
    }

    Bulk sendOut(const Bytes& bytes) {
        std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
        const Bulk result = dev->bulkOut(bytes.data(), length);
        // Only a completed transfer must consume every byte; after Stall or Pending the returned
        // length is not checked.
        if (result == Bulk::Done) {
            EXPECT_EQ(length, bytes.size());
        }
        return result;
    }
    Bulk receiveIn(Bytes& into, std::uint32_t room) {
        into.assign(room, 0xEE);
        std::uint32_t length = room;
        const Bulk result = dev->bulkIn(into.data(), length);
        // Shrinks to what the device wrote, so after Pending the vector is empty.
        into.resize(length);
        return result;
    }
    // Reads the data phase in 64-byte packets until `expected` bytes or a short packet.
    Bytes dataIn(std::uint32_t expected) {
        Bytes all, packet;
        while (all.size() < expected) {
            EXPECT_EQ(receiveIn(packet, 64), Bulk::Done);
            all.insert(all.end(), packet.begin(), packet.end());
            // A short packet ends the phase early, leaving the caller's size check to catch a
            // truncated transfer.
            if (packet.size() < 64) break;
        }
        return all;
    }
    Csw status() {
        Bytes packet;
        EXPECT_EQ(receiveIn(packet, 64), Bulk::Done);
        EXPECT_EQ(packet.size(), 13u);
        // Returns the default Csw, with status -1, instead of decoding a packet of the wrong size.
        if (packet.size() != 13) return {};
        return decodeCsw(packet);
    }

    // One whole command: CBW, the data phase of an in-direction CBW, CSW.
    struct Outcome {
        Bytes data;
        Csw csw;
    };
    Outcome run(const Cbw& c, std::uint32_t expectedData) {
        EXPECT_EQ(sendOut(encode(c)), Bulk::Done);
        Outcome o;
        // Callers pass 0 for out-direction or failing commands, so the next IN reads the status
        // wrapper rather than expecting data.
        if (expectedData > 0) o.data = dataIn(expectedData);
        o.csw = status();
        return o;
    }
    // REQUEST SENSE: {key, ASC}
    std::pair<int, int> sense() {
        // Asks for 18 bytes of sense under tag 77, then returns byte 2 and byte 12 of the data
        // whole; {-1, -1} means the data phase came back short.
        const Outcome o = run({.tag = 77, .length = 18, .in = true, .cb = {0x03, 0, 0, 0, 18, 0}}, 18);
        EXPECT_EQ(o.csw.status, 0);
        if (o.data.size() != 18) return {-1, -1};
        return {o.data[2], o.data[12]};
    }
};

// ---- Control endpoint ------------------------------------------------------

struct DescriptorCase {
    const char* name;
    std::uint16_t value;
    std::uint16_t length;
    Bytes expected;
};

// A descriptor request's value holds the type in its high byte and the index in its low byte, e.g.
// 0x0301 asks for string 1. Each case checks that the reply is cut to the requested length.
TEST_F(UsbMassStorageDevice, DescriptorsAreByteExactAndCutToTheRequestedLength) {
    makeImage(1 << 20);
    const Bytes device = hex("12 01 10 01 00 00 00 40 00 00 01 00 00 01 01 02 00 01");
    const Bytes configuration = hex("09 02 20 00 01 01 00 80 32  09 04 00 00 02 08 06 50 00 "
                                    "07 05 81 02 40 00 00  07 05 02 02 40 00 00");
    const DescriptorCase cases[] = {
        {"device", 0x0100, 0xFF, device},
        {"device, first 8 bytes", 0x0100, 8, Bytes(device.begin(), device.begin() + 8)},
        {"configuration", 0x0200, 0xFF, configuration},
        {"configuration header only", 0x0200, 9, Bytes(configuration.begin(), configuration.begin() + 9)},
        {"languages", 0x0300, 0xFF, hex("04 03 09 04")},
        {"manufacturer", 0x0301, 0xFF, utf16Descriptor("Zelmorvant")},
        {"product", 0x0302, 0xFF, utf16Descriptor("MP3 storage")},
        {"any other string", 0x03EE, 0xFF, utf16Descriptor("MP3 storage")},
        {"nothing asked", 0x0100, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases never reset the device: each new SETUP replaces whatever was left of the
        // previous reply.
        ASSERT_EQ(setup(setupPacket(0x80, 6, c.value, 0, c.length)), UsbMassStorage::kSuccess);
        EXPECT_EQ(controlRead(), c.expected);
    }
    // Hard-coded lengths cross-checked against the bytes themselves.
    EXPECT_EQ(device.size(), device[0]);
    EXPECT_EQ(configuration.size(), configuration[2]);
    EXPECT_EQ(utf16Descriptor("Zelmorvant"), hex("16 03 5A 00 65 00 6C 00 6D 00 6F 00 72 00 76 00 61 00 6E 00 74 00"));
}

// The request asks for 32 configuration bytes. The host offers 8, then 30, of which only the
// remaining 24 arrive, and then 8 again, which returns 0 bytes and so marks the end.
TEST_F(UsbMassStorageDevice, ControlReadComesInPacketsOfTheOfferedSize) {
    makeImage(1 << 20);
    ASSERT_EQ(setup(setupPacket(0x80, 6, 0x0200, 0, 32)), UsbMassStorage::kSuccess);
    Bytes first(8), second(30);
    std::uint32_t n1 = 8, n2 = 30, n3 = 8;
    EXPECT_EQ(dev->controlTransfer(2, first.data(), n1), UsbMassStorage::kSuccess);
    EXPECT_EQ(dev->controlTransfer(2, second.data(), n2), UsbMassStorage::kSuccess);
    EXPECT_EQ(n1, 8u);
    EXPECT_EQ(n2, 24u);  // the rest of 32
    EXPECT_EQ(first, hex("09 02 20 00 01 01 00 80"));
    // second[0] is byte 8 of the configuration and second[23] is byte 31, its last.
    EXPECT_EQ(second[0], 0x32);
    EXPECT_EQ(second[23], 0x00);
    EXPECT_EQ(second[19], 0x02);  // OUT endpoint address
    Bytes third(8);
    EXPECT_EQ(dev->controlTransfer(2, third.data(), n3), UsbMassStorage::kSuccess);
    EXPECT_EQ(n3, 0u);
}

struct RequestCase {
    const char* name;
    Bytes packet;
    std::int32_t result;
    Bytes response;
};

// Covers the accepted standard and class requests and the stall cases around them: wrong direction
// bit, wrong recipient, wrong type, out-of-range values and unsupported requests. SET_ADDRESS 127
// passes while 128 stalls, and a GET_STATUS length of 1 cuts the 2-byte reply to one byte.
TEST_F(UsbMassStorageDevice, EveryStandardAndClassRequestAndItsStallCases) {
    makeImage(1 << 20);
    const std::int32_t ok = UsbMassStorage::kSuccess, stall = UsbMassStorage::kStall;
    const RequestCase cases[] = {
        {"GET_DESCRIPTOR of type 4", setupPacket(0x80, 6, 0x0400, 0, 64), stall, {}},
        {"GET_DESCRIPTOR of type 0", setupPacket(0x80, 6, 0x0000, 0, 64), stall, {}},
        {"GET_DESCRIPTOR addressed to the interface", setupPacket(0x81, 6, 0x0100, 0, 64), stall, {}},
        {"SET_ADDRESS 128", setupPacket(0x00, 5, 128, 0, 0), stall, {}},
        {"SET_ADDRESS 127", setupPacket(0x00, 5, 127, 0, 0), ok, {}},
        {"SET_CONFIGURATION 2", setupPacket(0x00, 9, 2, 0, 0), stall, {}},
        {"GET_CONFIGURATION", setupPacket(0x80, 8, 0, 0, 1), ok, hex("00")},
        {"GET_STATUS device", setupPacket(0x80, 0, 0, 0, 2), ok, hex("00 00")},
        {"GET_STATUS endpoint", setupPacket(0x82, 0, 0, 0x81, 2), ok, hex("00 00")},
        {"GET_STATUS cut to one byte", setupPacket(0x80, 0, 0, 0, 1), ok, hex("00")},
        {"GET_STATUS as an OUT request", setupPacket(0x00, 0, 0, 0, 2), stall, {}},
        {"CLEAR_FEATURE endpoint halt", setupPacket(0x02, 1, 0, 0x81, 0), ok, {}},
        {"CLEAR_FEATURE as an IN request", setupPacket(0x82, 1, 0, 0x81, 0), stall, {}},
        {"Get Max LUN", setupPacket(0xA1, 0xFE, 0, 0, 1), ok, hex("00")},
        {"Get Max LUN with the wrong type", setupPacket(0xA0, 0xFE, 0, 0, 1), stall, {}},
        {"Bulk-Only Mass Storage Reset", setupPacket(0x21, 0xFF, 0, 0, 0), ok, {}},
        {"SET_INTERFACE", setupPacket(0x01, 11, 0, 0, 0), stall, {}},
        {"SET_FEATURE", setupPacket(0x00, 3, 1, 0, 0), stall, {}},
        {"vendor request", setupPacket(0xC0, 0x33, 0, 0, 4), stall, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(setup(c.packet), c.result);
        if (c.result == ok) {
            // Requests with no data stage read back as empty, because the first IN gets 0 bytes.
            EXPECT_EQ(controlRead(), c.response);
        }
    }
}

TEST_F(UsbMassStorageDevice, SetupMustBeEightBytesAndOutDataStalls) {
    makeImage(1 << 20);
    // Sizes on both sides of eight must stall. For size 0 the buffer keeps one byte so data() is
    // not null, while the length passed still says 0.
    for (std::uint32_t size : {0u, 7u, 9u}) {
        Bytes packet = setupPacket(0x80, 6, 0x0100, 0, 18);
        packet.resize(size ? size : 1);
        std::uint32_t length = size;
        EXPECT_EQ(dev->controlTransfer(0, packet.data(), length), UsbMassStorage::kStall) << size;
    }
    // A stalled SETUP leaves no response behind.
    std::uint32_t room = 64;
    Bytes buffer(64);
    // The IN succeeds but carries 0 bytes, so no earlier reply survived the stalls.
    EXPECT_EQ(dev->controlTransfer(2, buffer.data(), room), UsbMassStorage::kSuccess);
    EXPECT_EQ(room, 0u);

    Bytes packet = setupPacket(0x80, 6, 0x0100, 0, 18);
    std::uint32_t length = 8;
    EXPECT_EQ(dev->controlTransfer(0, packet.data(), length), UsbMassStorage::kSuccess);
    EXPECT_EQ(length, 8u);  // all eight bytes consumed
    // No request of this device has an OUT data stage.
    Bytes data(4, 0);
    length = 4;
    EXPECT_EQ(dev->controlTransfer(1, data.data(), length), UsbMassStorage::kStall);
}

// Value 1 configures the device and 0 unconfigures it; GET_CONFIGURATION reads back the stored
// value.
TEST_F(UsbMassStorageDevice, ConfigurationIsStoredAndReadBack) {
    makeImage(1 << 20);
    EXPECT_FALSE(dev->configured());
    ASSERT_EQ(setup(setupPacket(0x00, 9, 1, 0, 0)), UsbMassStorage::kSuccess);
    EXPECT_TRUE(dev->configured());
    ASSERT_EQ(setup(setupPacket(0x80, 8, 0, 0, 1)), UsbMassStorage::kSuccess);
    EXPECT_EQ(controlRead(), hex("01"));
    // A refused value keeps the old one.
    EXPECT_EQ(setup(setupPacket(0x00, 9, 2, 0, 0)), UsbMassStorage::kStall);
    EXPECT_TRUE(dev->configured());
    ASSERT_EQ(setup(setupPacket(0x00, 9, 0, 0, 0)), UsbMassStorage::kSuccess);
    EXPECT_FALSE(dev->configured());
}

TEST_F(UsbMassStorageDevice, SetAddressTakesEffectOnlyAfterTheStatusStage) {
    makeImage(1 << 20);
    // Both pids must complete the address change. reset() at the top of each pass brings the
    // address back to 0, so the second pass starts clean.
    for (std::uint32_t statusPid : {1u, 2u}) {
        SCOPED_TRACE(statusPid == 1 ? "status OUT" : "status IN");
        dev->reset();
        ASSERT_EQ(setup(setupPacket(0x00, 5, 5, 0, 0)), UsbMassStorage::kSuccess);
        EXPECT_EQ(dev->address(), 0);
        // An IN with a buffer is a data stage, not the status stage.
        Bytes buffer(8);
        std::uint32_t length = 8;
        EXPECT_EQ(dev->controlTransfer(2, buffer.data(), length), UsbMassStorage::kSuccess);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(dev->address(), 0);
        EXPECT_EQ(statusStage(statusPid), UsbMassStorage::kSuccess);
        EXPECT_EQ(dev->address(), 5);
        // A second status stage changes nothing.
        EXPECT_EQ(statusStage(statusPid), UsbMassStorage::kSuccess);
        EXPECT_EQ(dev->address(), 5);
    }
    // A refused address leaves nothing pending.
    EXPECT_EQ(setup(setupPacket(0x00, 5, 200, 0, 0)), UsbMassStorage::kStall);
    EXPECT_EQ(statusStage(2), UsbMassStorage::kSuccess);
    EXPECT_EQ(dev->address(), 5);
}

TEST_F(UsbMassStorageDevice, ResetReturnsToAddressZeroUnconfiguredAndIdle) {
    makeImage(1 << 20);
    ASSERT_EQ(setup(setupPacket(0x00, 5, 9, 0, 0)), UsbMassStorage::kSuccess);
    ASSERT_EQ(statusStage(2), UsbMassStorage::kSuccess);
    ASSERT_EQ(setup(setupPacket(0x00, 9, 1, 0, 0)), UsbMassStorage::kSuccess);
    // The device is left halfway through a write: the wrapper is accepted, but its 512 data bytes
    // are never sent.
    ASSERT_EQ(sendOut(encode({.length = 512, .in = false, .cb = write10(0, 1)})), Bulk::Done);
    ASSERT_EQ(dev->address(), 9);
    dev->reset();
    EXPECT_EQ(dev->address(), 0);
    EXPECT_FALSE(dev->configured());
    // The half-done WRITE is forgotten: an IN waits for a command again.
    Bytes packet;
    EXPECT_EQ(receiveIn(packet, 64), Bulk::Pending);
    // The image was made without a pattern, so zeros here mean the abandoned write never reached
    // the file.
    EXPECT_EQ(fileBytes(0, 4), Bytes(4, 0));
    // A pending address does not survive a reset either.
    ASSERT_EQ(setup(setupPacket(0x00, 5, 3, 0, 0)), UsbMassStorage::kSuccess);
    dev->reset();
    EXPECT_EQ(statusStage(2), UsbMassStorage::kSuccess);
    EXPECT_EQ(dev->address(), 0);
}

TEST_F(UsbMassStorageDevice, BulkOnlyResetAbandonsATransferAndClearsTheStatus) {
    makeImage(1 << 20);
    // A phase error, then a reset before its CSW was collected.
    ASSERT_EQ(sendOut(encode({.length = 8, .in = true, .cb = {0x00, 0, 0, 0, 0, 0}})), Bulk::Done);
    // The class reset request arrives while that status wrapper is still waiting to be collected.
    ASSERT_EQ(setup(setupPacket(0x21, 0xFF, 0, 0, 0)), UsbMassStorage::kSuccess);
    Bytes packet;
    // Pending means the device is back to waiting for a command and the old status wrapper is
    // gone.
    EXPECT_EQ(receiveIn(packet, 64), Bulk::Pending);
    const Outcome o = run({.tag = 5, .length = 0, .in = false, .cb = {0x00, 0, 0, 0, 0, 0}}, 0);
    EXPECT_EQ(o.csw.status, 0);
    // Tag 5 proves that the wrapper read is the new command's own and not the abandoned one.
    EXPECT_EQ(o.csw.tag, 5u);
}

TEST_F(UsbMassStorageDevice, DestructorClosesTheImage) {
    makeImage(1 << 20);
    // A second descriptor to the same file, attached so this test can observe its fate.
    const int fd = ::open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    dev->attach(fd, 1 << 20);
    EXPECT_TRUE(dev->isOpen());
    EXPECT_EQ(dev->size(), 1u << 20);
    ASSERT_NE(::fcntl(fd, F_GETFD), -1);
    dev.reset();
    // fcntl with F_GETFD fails on a descriptor that is no longer open, which is how the close is
    // seen.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed, so its lock is gone with it
}

// ---- Bulk-only transport -------------------------------------------------------

struct CbwCase {
    const char* name;
    std::vector<std::pair<std::size_t, std::uint8_t>> patches;  // byte offset, new value
    std::size_t size;                                           // the wrapper's length after patching
    bool accepted;
};

// Starts from a valid 36-byte INQUIRY wrapper and patches single bytes. The cases show that only a
// 31-byte wrapper with LUN 0, a command length of 1–16, no flag bits except bit 7 and a transfer
// length of at most 65536 is accepted.
TEST_F(UsbMassStorageDevice, CommandWrapperValidation) {
    makeImage(1 << 20);
    const Cbw inquiry{.tag = 0xCAFEF00D, .length = 36, .in = true, .cb = {0x12, 0, 0, 0, 36, 0}};
    const CbwCase cases[] = {
        {"valid", {}, 31, true},
        {"30 bytes", {}, 30, false},
        {"32 bytes", {}, 32, false},
        {"signature", {{3, 0x44}}, 31, false},
        {"LUN 1", {{13, 1}}, 31, false},
        {"command length 0", {{14, 0}}, 31, false},
        {"command length 16", {{14, 16}}, 31, true},
        {"command length 17", {{14, 17}}, 31, false},
        {"flag bit 0", {{12, 0x81}}, 31, false},
        {"flag bit 6", {{12, 0xC0}}, 31, false},
        {"length 65536", {{8, 0x00}, {10, 0x01}}, 31, true},
        {"length 65537", {{8, 0x01}, {10, 0x01}}, 31, false},
        {"length 2^24 + 36", {{11, 0x01}}, 31, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev->reset();
        Bytes wrapper = encode(inquiry);
        // Patches go in before the resize, so the 30-byte case loses byte 30 and the 32-byte case
        // gains a trailing zero.
        for (const auto& [at, value] : c.patches) wrapper[at] = value;
        wrapper.resize(c.size, 0);
        std::uint32_t length = static_cast<std::uint32_t>(wrapper.size());
        const Bulk result = dev->bulkOut(wrapper.data(), length);
        Bytes packet;
        if (!c.accepted) {
            EXPECT_EQ(result, Bulk::Stall);
            // Still waiting for a command: nothing to send.
            EXPECT_EQ(receiveIn(packet, 64), Bulk::Pending);
            continue;
        }
        EXPECT_EQ(result, Bulk::Done);
        EXPECT_EQ(length, 31u);
        EXPECT_EQ(dataIn(36).size(), 36u);
        const Csw csw = status();
        EXPECT_EQ(csw.signature, 0x53425355u);
        EXPECT_EQ(csw.tag, 0xCAFEF00Du);
        // Only bytes 8–10 are read, enough for every accepted case. Example: "length 65536" makes
        // bytes 8–10 read 00 00 01, so the residue is 65536 − 36 = 65500.
        const std::uint32_t announced = wrapper[8] | (wrapper[9] << 8) | (wrapper[10] << 16);
        EXPECT_EQ(csw.residue, announced - 36);
        EXPECT_EQ(csw.status, 0);
    }
}

TEST_F(UsbMassStorageDevice, TransportStatesStallOrHoldTheWrongDirection) {
    // The whole 1 MiB image carries the pattern, so any block read can be checked byte for byte.
    makeImage(1 << 20, 1 << 20);
    Bytes packet;
    const Bytes junk(13, 0);
    // State 0: an IN waits (the controller keeps the TD for a later frame).
    EXPECT_EQ(receiveIn(packet, 64), Bulk::Pending);
    EXPECT_TRUE(packet.empty());

    // State 1 (data-in): an OUT stalls and the data stays.
    ASSERT_EQ(sendOut(encode({.tag = 1, .length = 1024, .in = true, .cb = read10(0, 2)})), Bulk::Done);
    // An OUT during the data-in phase stalls without disturbing it: all 1024 bytes still follow.
    EXPECT_EQ(sendOut(junk), Bulk::Stall);
    Bytes data = dataIn(1024);
    ASSERT_EQ(data.size(), 1024u);
    EXPECT_EQ(data[1023], patternByte(1023));

    // State 3 (status): an OUT stalls, a short buffer stalls, then the CSW.
    EXPECT_EQ(sendOut(junk), Bulk::Stall);
    // The status wrapper is 13 bytes, so a 12-byte buffer stalls, and the wrapper is still
    // delivered to the next full-sized IN.
    EXPECT_EQ(receiveIn(packet, 12), Bulk::Stall);
    Csw csw = status();
    EXPECT_EQ(csw.tag, 1u);
    EXPECT_EQ(csw.residue, 0u);
    EXPECT_EQ(csw.status, 0);

    // State 2 (data-out): an IN waits for the data.
    ASSERT_EQ(sendOut(encode({.tag = 2, .length = 512, .in = false, .cb = write10(3, 1)})), Bulk::Done);
    EXPECT_EQ(receiveIn(packet, 64), Bulk::Pending);
    // All 512 bytes go in one OUT, which completes the data phase and makes the status wrapper
    // ready.
    EXPECT_EQ(sendOut(Bytes(512, 0xA5)), Bulk::Done);
    csw = status();
    EXPECT_EQ(csw.tag, 2u);
    EXPECT_EQ(csw.status, 0);
    // The CSW is sent once: back to waiting for a command.
    EXPECT_EQ(receiveIn(packet, 64), Bulk::Pending);
}

// The wrapper announces one 512-byte block. 448 bytes are taken, then a 128-byte packet would
// bring the total to 576 and stalls. The residue counts only the 448 bytes accepted before the
// overflow: 512 − 448 = 64.
TEST_F(UsbMassStorageDevice, TooMuchWriteDataIsAPhaseErrorAndNothingIsWritten) {
    makeImage(1 << 20, 1 << 20);
    ASSERT_EQ(sendOut(encode({.tag = 9, .length = 512, .in = false, .cb = write10(1, 1)})), Bulk::Done);
    EXPECT_EQ(sendOut(Bytes(448, 0x11)), Bulk::Done);
    EXPECT_EQ(sendOut(Bytes(128, 0x11)), Bulk::Stall);
    const Csw csw = status();
    EXPECT_EQ(csw.status, 2);
    EXPECT_EQ(csw.residue, 512u - 448u);
    // Block 1 still holds its pattern, so the 448 accepted bytes were never written; writes are
    // made only once the whole data phase has arrived.
    const Bytes after = fileBytes(512, 512);
    for (std::size_t i = 0; i < after.size(); ++i) ASSERT_EQ(after[i], patternByte(512 + i)) << i;
}

// ---- SCSI commands ---------------------------------------------------------

struct ScsiCase {
    const char* name;
    Cbw cbw;
    Bytes data;  // expected data phase
    int status;
    std::uint32_t residue;
};

TEST_F(UsbMassStorageDevice, ScsiCommandTable) {
    // 1 MiB / 512 = 2048 blocks, so READ CAPACITY reports last LBA 2047 = 0x7FF and block length
    // 512 = 0x200, and READ FORMAT CAPACITIES holds the count 0x800.
    makeImage(1 << 20);                                                            // 2048 blocks
    const Bytes inquiry = hex("00 80 02 02 1F 00 00 00  5A 65 6C 6D 6F 72 6E 74 "  // Zelmornt
                              "4D 50 33 20 73 74 6F 72 61 67 65 20 20 20 20 20 "   // "MP3 storage     "
                              "30 30 30 31");                                      // 0001
    const Bytes noSense = hex("70 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 00 00 00");
    // Residue is the announced length minus the bytes sent. Example: INQUIRY with 255 allocated
    // sends 36 bytes, so 255 − 36 = 219; MODE SENSE(6) sends 4 of 192, leaving 188. The data is
    // capped by the smaller of the allocation and the wrapper's length.
    const ScsiCase cases[] = {
        {"TEST UNIT READY", {.length = 0, .in = false, .cb = hex("00 00 00 00 00 00")}, {}, 0, 0},
        {"START STOP UNIT", {.length = 0, .in = false, .cb = hex("1B 00 00 00 02 00")}, {}, 0, 0},
        {"PREVENT ALLOW MEDIUM REMOVAL", {.length = 0, .in = false, .cb = hex("1E 00 00 00 01 00")}, {}, 0, 0},
        {"SYNCHRONIZE CACHE", {.length = 0, .in = false, .cb = hex("35 00 00 00 00 00 00 00 00 00")}, {}, 0, 0},
        {"TEST UNIT READY expecting data", {.length = 8, .in = true, .cb = hex("00 00 00 00 00 00")}, {}, 2, 8},
        {"REQUEST SENSE", {.length = 18, .in = true, .cb = hex("03 00 00 00 12 00")}, noSense, 0, 0},
        {"REQUEST SENSE, 8 allocated",
         {.length = 18, .in = true, .cb = hex("03 00 00 00 08 00")},
         Bytes(noSense.begin(), noSense.begin() + 8),
         0,
         10},
        {"INQUIRY", {.length = 36, .in = true, .cb = hex("12 00 00 00 24 00")}, inquiry, 0, 0},
        {"INQUIRY, 255 allocated", {.length = 255, .in = true, .cb = hex("12 00 00 00 FF 00")}, inquiry, 0, 219},
        {"INQUIRY, 5 allocated",
         {.length = 36, .in = true, .cb = hex("12 00 00 00 05 00")},
         Bytes(inquiry.begin(), inquiry.begin() + 5),
         0,
         31},
        {"INQUIRY, CBW shorter",
         {.length = 20, .in = true, .cb = hex("12 00 00 00 24 00")},
         Bytes(inquiry.begin(), inquiry.begin() + 20),
         0,
         0},
        {"INQUIRY, CBW length 0", {.length = 0, .in = true, .cb = hex("12 00 00 00 24 00")}, {}, 0, 0},
        {"INQUIRY, out-direction CBW", {.length = 36, .in = false, .cb = hex("12 00 00 00 24 00")}, {}, 2, 36},
        {"MODE SENSE(6)", {.length = 192, .in = true, .cb = hex("1A 00 3F 00 C0 00")}, hex("03 00 00 00"), 0, 188},
        {"MODE SENSE(6), 2 allocated", {.length = 2, .in = true, .cb = hex("1A 00 3F 00 02 00")}, hex("03 00"), 0, 0},
        {"READ FORMAT CAPACITIES",
         {.length = 252, .in = true, .cb = hex("23 00 00 00 00 00 00 00 FC 00")},
         hex("00 00 00 08  00 00 08 00  02 00 02 00"),
         0,
         240},
        {"READ CAPACITY(10)",
         {.length = 8, .in = true, .cb = hex("25 00 00 00 00 00 00 00 00 00")},
         hex("00 00 07 FF  00 00 02 00"),
         0,
         0},
        {"MODE SENSE(10)",
         {.length = 8, .in = true, .cb = hex("5A 00 3F 00 00 00 00 00 08 00")},
         hex("00 06 00 00 00 00 00 00"),
         0,
         0},
        {"FORMAT UNIT (unsupported)", {.length = 0, .in = false, .cb = hex("04 00 00 00 00 00")}, {}, 1, 0},
        {"VERIFY (unsupported) expecting data",
         {.length = 512, .in = true, .cb = hex("2F 00 00 00 00 00 00 00 01 00")},
         {},
         1,
         512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev->reset();
        Cbw cbw = c.cbw;
        // The case index goes into the tag, so a status wrapper left over from an earlier case
        // cannot pass the tag check.
        cbw.tag = 0x600D0000u + static_cast<std::uint32_t>(&c - cases);
        // The expected data's size decides how much is read, so a case with no data reads its
        // status wrapper at once.
        const Outcome o = run(cbw, static_cast<std::uint32_t>(c.data.size()));
        EXPECT_EQ(o.data, c.data);
        EXPECT_EQ(o.csw.signature, 0x53425355u);
        EXPECT_EQ(o.csw.tag, cbw.tag);
        EXPECT_EQ(o.csw.status, c.status);
        EXPECT_EQ(o.csw.residue, c.residue);
        // Only the unsupported commands leave a condition to report.
        const auto [key, asc] = sense();
        // Unsupported opcodes report key 5 with ASC 0x20, while phase errors and passes leave
        // sense at zero.
        EXPECT_EQ(key, c.status == 1 ? 5 : 0);
        EXPECT_EQ(asc, c.status == 1 ? 0x20 : 0);
    }
}

TEST_F(UsbMassStorageDevice, ReadCapacityOfTheMusicImage) {
    // 256 MiB holds 524288 blocks, so the last LBA is 524287 = 0x7FFFF and the capacity list holds
    // the count 0x80000.
    makeImage(256ull << 20);
    const Outcome o = run({.length = 8, .in = true, .cb = hex("25 00 00 00 00 00 00 00 00 00")}, 8);
    EXPECT_EQ(o.data, hex("00 07 FF FF 00 00 02 00"));
    EXPECT_EQ(o.csw.status, 0);
    const Outcome f = run({.length = 12, .in = true, .cb = hex("23 00 00 00 00 00 00 00 0C 00")}, 12);
    EXPECT_EQ(f.data, hex("00 00 00 08 00 08 00 00 02 00 02 00"));
}

struct LimitCase {
    const char* name;
    bool read;
    std::uint32_t lba;
    std::uint16_t blocks;
    std::uint32_t cbwLength;
    bool in;
    int status;
    int senseKey;
    int asc;
};

TEST_F(UsbMassStorageDevice, ReadWriteLimitsAndTheirSense) {
    // Cases mark a pass as 0, a refused command as 1 with its sense key and ASC, and a mismatch
    // between the wrapper and the command as 2 with no sense. A start of 8192 with zero blocks
    // passes, but 8193 is refused even though it moves nothing. 2048 blocks is within the device's
    // limit, but 1 MiB cannot match a wrapper length of at most 65536, and 2049 blocks is refused
    // outright with sense.
    makeImage(4 << 20, 4 << 20);  // 8192 blocks, so that the 1 MB limit differs from the image end
    const LimitCase cases[] = {
        {"last block", true, 8191, 1, 512, true, 0, 0, 0},
        {"across the end", true, 8191, 2, 1024, true, 1, 5, 0x21},
        {"nothing at the end", true, 8192, 0, 0, true, 0, 0, 0},
        {"nothing beyond the end", true, 8193, 0, 0, true, 1, 5, 0x21},
        {"largest LBA", true, 0xFFFFFFFF, 1, 512, true, 1, 5, 0x21},
        {"1 MB is allowed but does not fit a CBW", true, 0, 2048, 65536, true, 2, 0, 0},
        {"more than 1 MB", true, 0, 2049, 65536, true, 1, 5, 0x21},
        {"CBW length 511 for one block", true, 0, 1, 511, true, 2, 0, 0},
        {"CBW length 513 for one block", true, 0, 1, 513, true, 2, 0, 0},
        {"READ with an out-direction CBW", true, 0, 1, 512, false, 2, 0, 0},
        {"WRITE with an in-direction CBW", false, 0, 1, 512, true, 2, 0, 0},
        {"WRITE across the end", false, 8190, 3, 1536, false, 1, 5, 0x21},
        {"WRITE of nothing", false, 8, 0, 0, false, 0, 0, 0},
        {"WRITE of 1 MB + 1 block", false, 0, 2049, 65536, false, 1, 5, 0x21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev->reset();
        const Cbw cbw{.tag = 0x11,
                      .length = c.cbwLength,
                      .in = c.in,
                      .cb = c.read ? read10(c.lba, c.blocks) : write10(c.lba, c.blocks)};
        // Data flows only for a passing read with a non-zero length; every other case goes
        // straight to the status wrapper.
        const bool dataFollows = c.status == 0 && c.read && c.cbwLength > 0;
        const Outcome o = run(cbw, dataFollows ? c.cbwLength : 0);
        EXPECT_EQ(o.csw.status, c.status);
        // Nothing moved unless the command passed.
        EXPECT_EQ(o.csw.residue, c.cbwLength - (dataFollows ? c.cbwLength : 0));
        if (dataFollows) {
            ASSERT_EQ(o.data.size(), c.cbwLength);
            const std::uint64_t at = static_cast<std::uint64_t>(c.lba) * 512;
            for (std::size_t i = 0; i < o.data.size(); ++i) ASSERT_EQ(o.data[i], patternByte(at + i)) << i;
        }
        EXPECT_EQ(sense(), std::make_pair(c.senseKey, c.asc));
    }
    // None of the refused writes touched the file.
    const Bytes tail = fileBytes((8190ull) * 512, 1024);
    for (std::size_t i = 0; i < tail.size(); ++i) ASSERT_EQ(tail[i], patternByte(8190ull * 512 + i)) << i;
}

TEST_F(UsbMassStorageDevice, ReadPastTheEndReportsSenseOnceThenNoSense) {
    makeImage(1 << 20);
    const Outcome o = run({.tag = 3, .length = 512, .in = true, .cb = read10(2048, 1)}, 0);
    EXPECT_EQ(o.csw.status, 1);
    EXPECT_EQ(o.csw.residue, 512u);
    EXPECT_EQ(sense(), std::make_pair(5, 0x21));
    // Reading the sense clears it, so the second REQUEST SENSE finds nothing.
    EXPECT_EQ(sense(), std::make_pair(0, 0));
    // A later good command does not bring the condition back, nor does it clear a fresh one.
    run({.length = 0, .in = false, .cb = hex("99 00 00 00 00 00")}, 0);
    run({.length = 0, .in = false, .cb = hex("00 00 00 00 00 00")}, 0);
    EXPECT_EQ(sense(), std::make_pair(5, 0x20));
}

TEST_F(UsbMassStorageDevice, ReadsMultipleSectorsFromTheImage) {
    makeImage(1 << 20, 1 << 20);
    // Four blocks from LBA 3 are 2048 bytes, which dataIn collects as 32 packets of 64.
    const Outcome o = run({.tag = 4, .length = 4 * 512, .in = true, .cb = read10(3, 4)}, 4 * 512);
    ASSERT_EQ(o.data.size(), 4u * 512);
    EXPECT_EQ(o.data, fileBytes(3 * 512, 4 * 512));
    for (std::size_t i = 0; i < o.data.size(); ++i) ASSERT_EQ(o.data[i], patternByte(3 * 512 + i)) << i;
    EXPECT_EQ(o.csw.status, 0);
    EXPECT_EQ(o.csw.residue, 0u);
}

TEST_F(UsbMassStorageDevice, AZeroLengthInWithoutABufferMovesNothingInTheDataPhase) {
    makeImage(1 << 20, 1 << 20);
    ASSERT_EQ(sendOut(encode({.tag = 5, .length = 512, .in = true, .cb = read10(2, 1)})), Bulk::Done);
    std::uint32_t length = 0;
    // An empty IN with no buffer completes without using up any of the data phase, so all 512
    // bytes still follow.
    EXPECT_EQ(dev->bulkIn(nullptr, length), Bulk::Done);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(dataIn(512), fileBytes(2 * 512, 512));
    const Csw csw = status();
    EXPECT_EQ(csw.tag, 5u);
    EXPECT_EQ(csw.status, 0);
    EXPECT_EQ(csw.residue, 0u);
}

TEST_F(UsbMassStorageDevice, WritesGoThroughToTheFile) {
    makeImage(1 << 20, 1 << 20);
    Bytes payload(2 * 512);
    // 251 does not divide 512, so the two blocks of the payload differ from each other and from
    // the image pattern.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0xFF - i % 251);
    ASSERT_EQ(sendOut(encode({.tag = 0x77, .length = 1024, .in = false, .cb = write10(5, 2)})), Bulk::Done);
    for (std::size_t at = 0; at < payload.size(); at += 64) {
        ASSERT_EQ(sendOut(Bytes(payload.begin() + at, payload.begin() + at + 64)), Bulk::Done);
        // Nothing reaches the file before the last packet.
        if (at + 64 < payload.size()) {
            // Checks block 5's first byte while packets remain: the file keeps its pattern until
            // the data phase is complete.
            ASSERT_EQ(fileBytes(5 * 512, 1)[0], patternByte(5 * 512));
        }
    }
    const Csw csw = status();
    EXPECT_EQ(csw.tag, 0x77u);
    EXPECT_EQ(csw.status, 0);
    EXPECT_EQ(csw.residue, 0u);
    // Read back with plain file I/O while the device still holds the image.
    EXPECT_EQ(fileBytes(5 * 512, 1024), payload);
    // The last byte of block 4 and the first of block 7 border the written range and must be
    // untouched.
    EXPECT_EQ(fileBytes(5 * 512 - 1, 1)[0], patternByte(5 * 512 - 1));
    EXPECT_EQ(fileBytes(7 * 512, 1)[0], patternByte(7 * 512));
    // And through the device.
    const Outcome o = run({.length = 1024, .in = true, .cb = read10(5, 2)}, 1024);
    EXPECT_EQ(o.data, payload);
}

TEST_F(UsbMassStorageDevice, FailedWriteReportsMediumErrorWriteFault) {
    // The write fails because the descriptor is read-only, not because of anything in the command.
    makeImage(1 << 20, 0, O_RDONLY);  // the descriptor refuses writes
    ASSERT_EQ(sendOut(encode({.tag = 8, .length = 512, .in = false, .cb = write10(0, 1)})), Bulk::Done);
    ASSERT_EQ(sendOut(Bytes(512, 0x5A)), Bulk::Done);
    const Csw csw = status();
    EXPECT_EQ(csw.status, 1);
    EXPECT_EQ(csw.residue, 0u);  // the bytes were taken, only the medium failed
    EXPECT_EQ(sense(), std::make_pair(3, 0x0C));
    // The image was made without a pattern, so its first byte stays 0.
    EXPECT_EQ(fileBytes(0, 1)[0], 0);
}

TEST_F(UsbMassStorageDevice, FailedReadReportsMediumErrorUnrecoveredRead) {
    makeImage(1 << 20);
    // The file shrinks behind the device's back: its last blocks cannot be read.
    ASSERT_EQ(::truncate(imagePath.c_str(), 512 * 1024), 0);
    // The read fails before any data is sent, so no data phase is collected and all 512 announced
    // bytes remain as residue.
    const Outcome o = run({.tag = 6, .length = 512, .in = true, .cb = read10(2000, 1)}, 0);
    EXPECT_EQ(o.csw.status, 1);
    EXPECT_EQ(o.csw.residue, 512u);
    EXPECT_EQ(sense(), std::make_pair(3, 0x11));
    // Blocks that still exist read as before.
    const Outcome good = run({.length = 512, .in = true, .cb = read10(10, 1)}, 512);
    EXPECT_EQ(good.csw.status, 0);
    // The image had no pattern, so a surviving block reads back as zeros.
    EXPECT_EQ(good.data, Bytes(512, 0));
}

}  // namespace
}  // namespace zelmorvant
