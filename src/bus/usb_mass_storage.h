#pragma once

#include <cstdint>
#include <vector>

#include "common/state_stream.h"
#include "common/types.h"

namespace zelmorvant {

// The full-speed device on root port 1 of the USB host controller: a
// bulk-only mass-storage device with a SCSI command set whose medium is a
// disk image file. Guest writes go straight into the file.
class UsbMassStorage {
public:
    UsbMassStorage() = default;
    ~UsbMassStorage();
    UsbMassStorage(const UsbMassStorage&) = delete;
    UsbMassStorage& operator=(const UsbMassStorage&) = delete;

    // Takes over an image already opened for reading and writing (and locked
    // by the caller); size is its length in bytes, a multiple of 512. The
    // descriptor is closed by the destructor.
    void attach(int fd, u64 size);
    bool isOpen() const { return fd_ >= 0; }
    u64 size() const { return size_; }

    // Bus or port reset: address 0, unconfigured, transport state 0, empty
    // buffers, status 0.
    void reset();
    u8 address() const { return address_; }
    bool configured() const { return configuration_ != 0; }

    // One control-endpoint stage. pid 0 SETUP, 1 OUT, 2 IN. `buffer` holds
    // the stage's data (replaced by the response for IN); `length` is the
    // buffer's size on entry and the bytes consumed or produced on return.
    // Returns 0 for success and 2 for a stall.
    static constexpr std::int32_t kSuccess = 0;
    static constexpr std::int32_t kStall = 2;
    std::int32_t controlTransfer(u32 pid, u8* buffer, u32& length);

    // Bulk-only transport on endpoint 2 (OUT) and endpoint 1 (IN).
    enum class BulkResult : u8 {
        Done,  // `length` bytes were moved
        Stall,
        Pending,  // an IN the device cannot answer yet: the transfer stays queued
    };
    // `length`: bytes offered (OUT) or room in the buffer (IN) on entry,
    // bytes consumed or produced on return.
    BulkResult bulkOut(const u8* data, u32& length);
    BulkResult bulkIn(u8* buffer, u32& length);

    // Executes one SCSI command block.
    void command(const u8* cb, u32 length);

    // The device's address, configuration and bulk-only transport state:
    // what a save state keeps (the image and its descriptor stay the
    // session's). Load refuses offsets outside their buffers and a write
    // that would leave an image of `imageSize` bytes.
    struct Transport {
        u8 address = 0;
        u8 pendingAddress = 0;
        bool addressPending = false;
        u8 configuration = 0;
        std::vector<u8> response;
        u32 responseOffset = 0;
        u32 state = 0;
        u32 tag = 0;
        u32 transferLength = 0;
        bool directionIn = false;
        std::vector<u8> data;
        u32 dataOffset = 0;
        u32 transferred = 0;
        u64 writeOffset = 0;
        u8 status = 0;
        u8 senseKey = 0;
        u8 additionalSense = 0;
        void saveState(StateWriter& w) const;
        bool loadState(StateReader& r, u64 imageSize);
    };
    Transport transport() const;
    void setTransport(const Transport& transport);

private:
    int fd_ = -1;
    u64 size_ = 0;
    u8 address_ = 0;
    u8 pendingAddress_ = 0;
    bool addressPending_ = false;
    u8 configuration_ = 0;
    std::vector<u8> response_;
    u32 responseOffset_ = 0;
    u32 state_ = 0;  // 0 command, 1 data-in, 2 data-out, 3 status
    u32 tag_ = 0;
    u32 transferLength_ = 0;
    bool directionIn_ = false;
    std::vector<u8> data_;
    u32 dataOffset_ = 0;
    u32 transferred_ = 0;
    u64 writeOffset_ = 0;
    u8 status_ = 0;
    u8 senseKey_ = 0;
    u8 additionalSense_ = 0;
};

}  // namespace zelmorvant
