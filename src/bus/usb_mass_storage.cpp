#include "bus/usb_mass_storage.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <unistd.h>

namespace zelmorvant {

namespace {

// Standard and class requests the device answers (bmRequestType, bRequest).
constexpr u8 kGetStatus = 0;
constexpr u8 kClearFeature = 1;
constexpr u8 kSetAddress = 5;
constexpr u8 kGetDescriptor = 6;
constexpr u8 kGetConfiguration = 8;
constexpr u8 kSetConfiguration = 9;
constexpr u8 kGetMaxLun = 0xFE;
constexpr u8 kBulkOnlyReset = 0xFF;

// USB 1.1, class defined by the interface, 64-byte control packets, vendor
// 0x0000, product 0x0001, release 1.00, strings 1 and 2, no serial number,
// one configuration.
constexpr std::array<u8, 18> kDeviceDescriptor = {
    0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01,
};

// One configuration (bus powered, 100 mA) with one mass-storage interface
// (SCSI transparent command set, bulk-only transport) and its two bulk
// endpoints: IN 1 and OUT 2, 64 bytes each.
constexpr std::array<u8, 32> kConfigurationDescriptor = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration
    0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,  // interface
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,              // bulk IN 1
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,              // bulk OUT 2
};

// String 0 lists the supported languages: US English only.
constexpr std::array<u8, 4> kLanguageIds = {0x04, 0x03, 0x09, 0x04};

// Command and status wrappers of the bulk-only transport.
constexpr u32 kCbwSignature = 0x43425355;  // "USBC"
constexpr u32 kCswSignature = 0x53425355;  // "USBS"
constexpr u32 kCbwLength = 31;
constexpr u32 kCswLength = 13;
constexpr u32 kMaxCbwTransfer = 65536;

// Transport states.
constexpr u32 kStateCommand = 0;
constexpr u32 kStateDataIn = 1;
constexpr u32 kStateDataOut = 2;
constexpr u32 kStateStatus = 3;

// CSW status values.
constexpr u8 kPassed = 0;
constexpr u8 kFailed = 1;
constexpr u8 kPhaseError = 2;

// Sense keys and additional sense codes.
constexpr u8 kMediumError = 3;
constexpr u8 kIllegalRequest = 5;
constexpr u8 kAscInvalidOpcode = 0x20;
constexpr u8 kAscLbaOutOfRange = 0x21;
constexpr u8 kAscWriteError = 0x0C;
constexpr u8 kAscReadError = 0x11;

constexpr u32 kBlockSize = 512;
// The largest READ(10) or WRITE(10) the device accepts at all.
constexpr u64 kMaxTransferBytes = 1048576;

u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u32 be32(const u8* p) { return (static_cast<u32>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
void putLe32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}
void appendBe32(std::vector<u8>& out, u32 v) {
    out.push_back(static_cast<u8>(v >> 24));
    out.push_back(static_cast<u8>(v >> 16));
    out.push_back(static_cast<u8>(v >> 8));
    out.push_back(static_cast<u8>(v));
}

// A string descriptor: length, type 3, then each character as its byte
// followed by 0.
std::vector<u8> stringDescriptor(std::string_view text) {
    std::vector<u8> out{static_cast<u8>(2 + 2 * text.size()), 0x03};
    for (char c : text) {
        out.push_back(static_cast<u8>(c));
        out.push_back(0);
    }
    return out;
}

bool readAll(int fd, u64 offset, u8* data, std::size_t length) {
    while (length > 0) {
        const ssize_t got = ::pread(fd, data, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // an error, or the file ends early
        data += got;
        offset += static_cast<u64>(got);
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool writeAll(int fd, u64 offset, const u8* data, std::size_t length) {
    while (length > 0) {
        const ssize_t put = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        offset += static_cast<u64>(put);
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

bool syncData(int fd) {
    int result;
    do {
        result = ::fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

}  // namespace

UsbMassStorage::~UsbMassStorage() {
    if (fd_ >= 0) ::close(fd_);
}

void UsbMassStorage::attach(int fd, u64 size) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
    size_ = size;
    reset();
}

void UsbMassStorage::reset() {
    address_ = 0;
    pendingAddress_ = 0;
    addressPending_ = false;
    configuration_ = 0;
    response_.clear();
    responseOffset_ = 0;
    state_ = kStateCommand;
    data_.clear();
    dataOffset_ = 0;
    transferred_ = 0;
    status_ = kPassed;
}

// ---- Control endpoint ------------------------------------------------------

std::int32_t UsbMassStorage::controlTransfer(u32 pid, u8* buffer, u32& length) {
    switch (pid) {
        case 0: {  // SETUP
            if (length != 8) {
                length = 0;
                return kStall;
            }
            response_.clear();
            responseOffset_ = 0;
            const u8 requestType = buffer[0];
            const u8 request = buffer[1];
            const u32 value = buffer[2] | (buffer[3] << 8);
            const u32 maxLength = buffer[6] | (buffer[7] << 8);
            const bool directionIn = (requestType & 0x80) != 0;
            bool stall = false;
            if (requestType == 0x80 && request == kGetDescriptor) {
                switch (value >> 8) {
                    case 1: response_.assign(kDeviceDescriptor.begin(), kDeviceDescriptor.end()); break;
                    case 2: response_.assign(kConfigurationDescriptor.begin(), kConfigurationDescriptor.end()); break;
                    case 3:
                        switch (value & 0xFF) {
                            case 0: response_.assign(kLanguageIds.begin(), kLanguageIds.end()); break;
                            case 1: response_ = stringDescriptor("Zelmorvant"); break;
                            default: response_ = stringDescriptor("MP3 storage"); break;
                        }
                        break;
                    default: stall = true; break;
                }
            } else if (requestType == 0x00 && request == kSetAddress) {
                // The new address only counts after the status stage, so the
                // status stage itself still reaches the device at the old one.
                if (value > 127) {
                    stall = true;
                } else {
                    pendingAddress_ = static_cast<u8>(value);
                    addressPending_ = true;
                }
            } else if (requestType == 0x00 && request == kSetConfiguration) {
                if (value > 1) {
                    stall = true;
                } else {
                    configuration_ = static_cast<u8>(value);
                }
            } else if (requestType == 0x80 && request == kGetConfiguration) {
                response_.push_back(configuration_);
            } else if (requestType == 0xA1 && request == kGetMaxLun) {
                response_.push_back(0);  // a single logical unit
            } else if (requestType == 0x21 && request == kBulkOnlyReset) {
                state_ = kStateCommand;
                data_.clear();
                dataOffset_ = 0;
                transferred_ = 0;
                status_ = kPassed;
            } else if (request == kGetStatus) {
                if (directionIn) {
                    response_.assign(2, 0);
                } else {
                    stall = true;
                }
            } else if (request == kClearFeature) {
                // Halt features are not modelled: the endpoints never halt themselves.
                stall = directionIn;
            } else {
                stall = true;
            }
            if (stall) {
                response_.clear();
                length = 0;
                return kStall;
            }
            if (response_.size() > maxLength) response_.resize(maxLength);
            length = 8;
            return kSuccess;
        }
        case 1:  // OUT: no request of this device takes data
            if (length != 0) {
                length = 0;
                return kStall;
            }
            break;
        case 2:  // IN
            if (length != 0) {
                const u32 left = static_cast<u32>(response_.size()) - responseOffset_;
                const u32 count = std::min(length, left);
                // An empty response has no storage at all: memcpy must not see its null pointer.
                if (count != 0) std::memcpy(buffer, response_.data() + responseOffset_, count);
                responseOffset_ += count;
                length = count;
                return kSuccess;
            }
            break;
        default: length = 0; return kStall;
    }
    // A zero-length OUT or IN is the status stage.
    if (addressPending_) {
        address_ = pendingAddress_;
        addressPending_ = false;
    }
    length = 0;
    return kSuccess;
}

// ---- Bulk-only transport -----------------------------------------------------

UsbMassStorage::BulkResult UsbMassStorage::bulkOut(const u8* data, u32& length) {
    if (state_ == kStateCommand) {
        const bool valid = length == kCbwLength && le32(data) == kCbwSignature && data[13] == 0 && data[14] >= 1 &&
                           data[14] <= 16 && (data[12] & 0x7F) == 0 && le32(data + 8) <= kMaxCbwTransfer;
        if (!valid) {
            length = 0;
            return BulkResult::Stall;
        }
        tag_ = le32(data + 4);
        transferLength_ = le32(data + 8);
        directionIn_ = (data[12] & 0x80) != 0;
        status_ = kPassed;
        data_.clear();
        dataOffset_ = 0;
        transferred_ = 0;
        writeOffset_ = 0;
        command(data + 15, data[14]);
        return BulkResult::Done;
    }
    if (state_ != kStateDataOut) {
        length = 0;
        return BulkResult::Stall;
    }
    if (data_.size() + length > transferLength_) {
        // The host sends more than its CBW announced.
        status_ = kPhaseError;
        state_ = kStateStatus;
        length = 0;
        return BulkResult::Stall;
    }
    data_.insert(data_.end(), data, data + length);
    transferred_ += length;
    if (data_.size() == transferLength_) {
        // Write-through: the guest is told the data is written only once the
        // file system has it on the device.
        if (!writeAll(fd_, writeOffset_, data_.data(), data_.size()) || !syncData(fd_)) {
            status_ = kFailed;
            senseKey_ = kMediumError;
            additionalSense_ = kAscWriteError;
        }
        data_.clear();
        state_ = kStateStatus;
    }
    return BulkResult::Done;
}

UsbMassStorage::BulkResult UsbMassStorage::bulkIn(u8* buffer, u32& length) {
    if (state_ == kStateDataIn) {
        const u32 left = static_cast<u32>(data_.size()) - dataOffset_;
        const u32 count = std::min(length, left);
        // A zero-length IN may come without a buffer: memcpy must not see its null pointer.
        if (count != 0) std::memcpy(buffer, data_.data() + dataOffset_, count);
        dataOffset_ += count;
        transferred_ += count;
        length = count;
        if (dataOffset_ == data_.size()) {
            data_.clear();
            dataOffset_ = 0;
            state_ = kStateStatus;
        }
        return BulkResult::Done;
    }
    if (state_ == kStateStatus) {
        if (length < kCswLength) {
            length = 0;
            return BulkResult::Stall;
        }
        putLe32(buffer, kCswSignature);
        putLe32(buffer + 4, tag_);
        putLe32(buffer + 8, transferLength_ - std::min(transferred_, transferLength_));
        buffer[12] = status_;
        length = kCswLength;
        state_ = kStateCommand;
        return BulkResult::Done;
    }
    // Command or data-out: nothing to send yet; the host retries next frame.
    length = 0;
    return BulkResult::Pending;
}

// ---- SCSI commands -----------------------------------------------------------

void UsbMassStorage::command(const u8* block, u32 length) {
    // Bytes beyond the command's own length read as 0.
    std::array<u8, 16> cb{};
    if (length != 0) std::memcpy(cb.data(), block, std::min<u32>(length, 16));

    state_ = kStateStatus;
    data_.clear();
    dataOffset_ = 0;
    bool producesData = false;

    switch (cb[0]) {
        case 0x00:  // TEST UNIT READY
        case 0x1B:  // START STOP UNIT
        case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
        case 0x35:  // SYNCHRONIZE CACHE: every write is already on disk
            break;
        case 0x03:  // REQUEST SENSE: fixed format, then the condition is reported
            data_ = {0x70, 0, senseKey_, 0, 0, 0, 0, 10, 0, 0, 0, 0, additionalSense_, 0, 0, 0, 0, 0};
            if (data_.size() > cb[4]) data_.resize(cb[4]);
            senseKey_ = 0;
            additionalSense_ = 0;
            producesData = true;
            break;
        case 0x12: {  // INQUIRY: direct-access, removable, SCSI-2 format
            static constexpr std::string_view kIdentity = "Zelmornt"
                                                          "MP3 storage     "
                                                          "0001";
            data_ = {0x00, 0x80, 0x02, 0x02, 31, 0, 0, 0};
            data_.insert(data_.end(), kIdentity.begin(), kIdentity.end());
            if (data_.size() > cb[4]) data_.resize(cb[4]);
            producesData = true;
            break;
        }
        case 0x1A:  // MODE SENSE(6): header only, no write protection
            data_ = {0x03, 0x00, 0x00, 0x00};
            if (data_.size() > cb[4]) data_.resize(cb[4]);
            producesData = true;
            break;
        case 0x23:  // READ FORMAT CAPACITIES: one formatted-media descriptor
            data_ = {0x00, 0x00, 0x00, 0x08};
            appendBe32(data_, static_cast<u32>(size_ / kBlockSize));
            data_.insert(data_.end(), {0x02, 0x00, 0x02, 0x00});
            producesData = true;
            break;
        case 0x25:  // READ CAPACITY(10): last block and block length
            appendBe32(data_, static_cast<u32>(size_ / kBlockSize - 1));
            appendBe32(data_, kBlockSize);
            producesData = true;
            break;
        case 0x5A:  // MODE SENSE(10): header only
            data_ = {0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
            producesData = true;
            break;
        case 0x28:    // READ(10)
        case 0x2A: {  // WRITE(10)
            const bool read = cb[0] == 0x28;
            const u64 offset = static_cast<u64>(be32(&cb[2])) * kBlockSize;
            const u64 bytes = static_cast<u64>((cb[7] << 8) | cb[8]) * kBlockSize;
            if (offset > size_ || bytes > std::min(size_ - offset, kMaxTransferBytes)) {
                status_ = kFailed;
                senseKey_ = kIllegalRequest;
                additionalSense_ = kAscLbaOutOfRange;
                break;
            }
            if (transferLength_ != bytes || directionIn_ != read) {
                status_ = kPhaseError;
                break;
            }
            if (!read) {
                writeOffset_ = offset;
                if (bytes != 0) state_ = kStateDataOut;
                return;
            }
            data_.resize(static_cast<std::size_t>(bytes));
            if (!readAll(fd_, offset, data_.data(), data_.size())) {
                data_.clear();
                status_ = kFailed;
                senseKey_ = kMediumError;
                additionalSense_ = kAscReadError;
                break;
            }
            producesData = true;
            break;
        }
        default:
            status_ = kFailed;
            senseKey_ = kIllegalRequest;
            additionalSense_ = kAscInvalidOpcode;
            break;
    }

    if (producesData) {
        if (directionIn_) {
            if (data_.size() > transferLength_) data_.resize(transferLength_);
            if (transferLength_ != 0) state_ = kStateDataIn;
        } else {
            // The host expects no data or means to send some: a phase error.
            data_.clear();
            status_ = kPhaseError;
        }
    } else if (transferLength_ != 0 && status_ == kPassed) {
        status_ = kPhaseError;
    }
    if (state_ != kStateDataIn) data_.clear();
}

// ---- Save states ---------------------------------------------------------------

UsbMassStorage::Transport UsbMassStorage::transport() const {
    return Transport{
        address_, pendingAddress_, addressPending_, configuration_, response_,   responseOffset_, state_,
        tag_,     transferLength_, directionIn_,    data_,          dataOffset_, transferred_,    writeOffset_,
        status_,  senseKey_,       additionalSense_};
}

void UsbMassStorage::setTransport(const Transport& t) {
    address_ = t.address;
    pendingAddress_ = t.pendingAddress;
    addressPending_ = t.addressPending;
    configuration_ = t.configuration;
    response_ = t.response;
    responseOffset_ = t.responseOffset;
    state_ = t.state;
    tag_ = t.tag;
    transferLength_ = t.transferLength;
    directionIn_ = t.directionIn;
    data_ = t.data;
    dataOffset_ = t.dataOffset;
    transferred_ = t.transferred;
    writeOffset_ = t.writeOffset;
    status_ = t.status;
    senseKey_ = t.senseKey;
    additionalSense_ = t.additionalSense;
}

void UsbMassStorage::Transport::saveState(StateWriter& w) const {
    w.u8v(address);
    w.u8v(pendingAddress);
    w.boolean(addressPending);
    w.u8v(configuration);
    w.blob(response.data(), response.size());
    w.u32v(responseOffset);
    w.u32v(state);
    w.u32v(tag);
    w.u32v(transferLength);
    w.boolean(directionIn);
    w.blob(data.data(), data.size());
    w.u32v(dataOffset);
    w.u32v(transferred);
    w.u64v(writeOffset);
    w.u8v(status);
    w.u8v(senseKey);
    w.u8v(additionalSense);
}

bool UsbMassStorage::Transport::loadState(StateReader& r, u64 imageSize) {
    // A bulk transfer moves at most what one command asks for; the device
    // never buffers more than a few of the controller's transfers.
    constexpr std::size_t kBufferLimit = 16u << 20;
    address = r.u8v();
    pendingAddress = r.u8v();
    addressPending = r.boolean();
    configuration = r.u8v();
    r.blob(response, kBufferLimit);
    responseOffset = r.u32v();
    state = r.u32v();
    tag = r.u32v();
    transferLength = r.u32v();
    directionIn = r.boolean();
    r.blob(data, kBufferLimit);
    dataOffset = r.u32v();
    transferred = r.u32v();
    writeOffset = r.u64v();
    status = r.u8v();
    senseKey = r.u8v();
    additionalSense = r.u8v();
    if (!r.ok()) return false;
    if (state > 3) return r.fail("the USB disk is in an unknown transport state");
    if (responseOffset > response.size() || dataOffset > data.size())
        return r.fail("a USB disk buffer offset is out of range");
    if (state == 2 &&
        (data.size() > transferLength || writeOffset > imageSize || transferLength > imageSize - writeOffset))
        return r.fail("a USB disk write would leave the image");
    return true;
}

}  // namespace zelmorvant
