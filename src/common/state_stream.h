#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/types.h"

namespace zelmorvant {

// The byte stream a save state is written in: little-endian fixed-width
// fields, grouped in sections that carry a four-letter tag and their length.
// Each device writes and reads its own fields in a fixed order; the version
// in the file's header, not the stream, says which order that is.
class StateWriter {
public:
    void u8v(u8 v) { bytes_.push_back(v); }
    void boolean(bool v) { u8v(v ? 1 : 0); }
    void u16v(u16 v) { putLe(v, 2); }
    void u32v(u32 v) { putLe(v, 4); }
    void u64v(u64 v) { putLe(v, 8); }
    void raw(const void* data, std::size_t length) {
        const auto* p = static_cast<const u8*>(data);
        bytes_.insert(bytes_.end(), p, p + length);
    }
    // A length-prefixed block (u32 length, then the bytes).
    void blob(const void* data, std::size_t length) {
        u32v(static_cast<u32>(length));
        raw(data, length);
    }
    template <typename T>
    void vector16(const std::vector<T>& v) {
        static_assert(sizeof(T) == 2);
        u32v(static_cast<u32>(v.size()));
        for (const T& x : v) u16v(static_cast<u16>(x));
    }

    // Sections nest: begin writes the tag and a length that end fills in.
    void beginSection(const char (&tag)[5]) {
        raw(tag, 4);
        open_.push_back(bytes_.size());
        u32v(0);
    }
    void endSection() {
        const std::size_t at = open_.back();
        open_.pop_back();
        const u32 length = static_cast<u32>(bytes_.size() - at - 4);
        for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<u8>(length >> (8 * i));
    }

    void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
    std::vector<u8>& bytes() { return bytes_; }
    const std::vector<u8>& bytes() const { return bytes_; }

private:
    void putLe(u64 v, int width) {
        for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<u8>(v >> (8 * i)));
    }

    std::vector<u8> bytes_;
    std::vector<std::size_t> open_;
};

// Reads what a StateWriter wrote, trusting nothing: every read is checked
// against the bytes that remain, and the first failure sticks (later reads
// give zeros) with a message that names what was being read. Callers read
// a whole group of fields and test ok() once.
class StateReader {
public:
    StateReader(const u8* data, std::size_t size) : data_(data), size_(size) {}

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // Records a failure found by the caller's own checks (a value out of range).
    bool fail(const std::string& what) {
        if (error_.empty()) error_ = what;
        return false;
    }
    std::size_t remaining() const { return size_ - pos_; }

    u8 u8v() { return static_cast<u8>(getLe(1)); }
    bool boolean() {
        const u8 v = u8v();
        if (v > 1) fail("a flag is neither 0 nor 1");
        return v != 0;
    }
    u16 u16v() { return static_cast<u16>(getLe(2)); }
    u32 u32v() { return static_cast<u32>(getLe(4)); }
    u64 u64v() { return getLe(8); }
    bool raw(void* out, std::size_t length) {
        if (!take(length)) {
            std::memset(out, 0, length);
            return false;
        }
        std::memcpy(out, data_ + pos_ - length, length);
        return true;
    }
    // Points at the next `length` bytes without copying; nullptr when short.
    const u8* view(std::size_t length) { return take(length) ? data_ + pos_ - length : nullptr; }
    // A block written by StateWriter::blob, at most `limit` bytes long.
    bool blob(std::vector<u8>& out, std::size_t limit) {
        const u32 length = u32v();
        if (!ok()) return false;
        if (length > limit) return fail("a block is longer than its limit");
        const u8* p = view(length);
        if (p == nullptr) return false;
        out.assign(p, p + length);
        return true;
    }
    template <typename T>
    bool vector16(std::vector<T>& out, std::size_t limit) {
        static_assert(sizeof(T) == 2);
        const u32 count = u32v();
        if (!ok()) return false;
        if (count > limit) return fail("a list is longer than its limit");
        if (remaining() < std::size_t{count} * 2) return fail("the file ends inside a list");
        out.resize(count);
        for (T& x : out) x = static_cast<T>(u16v());
        return ok();
    }

    // The section with this tag, which must come next: `section` reads its
    // bytes, and this reader moves past them.
    bool section(const char (&tag)[5], StateReader& section) {
        if (!ok()) return false;
        if (remaining() < 8) return fail(std::string("the file ends before section ") + tag);
        if (std::memcmp(data_ + pos_, tag, 4) != 0) return fail(std::string("section ") + tag + " is missing");
        pos_ += 4;
        const u32 length = u32v();
        if (length > remaining()) return fail(std::string("section ") + tag + " runs past the end of the file");
        section = StateReader(data_ + pos_, length);
        section.name_ = tag;
        pos_ += length;
        return true;
    }
    // True when the section was read exactly to its end; otherwise its
    // error (or "has extra bytes") is handed to `parent`.
    bool finish(StateReader& parent) {
        if (ok() && pos_ != size_) fail("extra bytes at its end");
        if (ok()) return true;
        return parent.fail("section " + name_ + ": " + error_);
    }

private:
    bool take(std::size_t length) {
        if (!ok()) return false;
        if (length > size_ - pos_) return fail("the data ends too early");
        pos_ += length;
        return true;
    }
    u64 getLe(int width) {
        if (!take(static_cast<std::size_t>(width))) return 0;
        u64 v = 0;
        for (int i = 0; i < width; ++i) v |= u64{data_[pos_ - width + i]} << (8 * i);
        return v;
    }

    const u8* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
    std::string error_;
    std::string name_;
};

}  // namespace zelmorvant
