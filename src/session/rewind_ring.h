#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace zelmorvant {

// The states rewind steps back through: whole encoded machine states
// (encodeMachineState), newest last, held in memory only. The bytes they
// hold together never exceed the bound: a new state pushes out the oldest
// ones until it fits, and one larger than the whole bound is not kept.
class RewindRing {
public:
    explicit RewindRing(std::size_t capacityBytes) : capacity_(capacityBytes) {}

    void push(std::vector<std::uint8_t> state);
    bool empty() const { return states_.empty(); }
    std::size_t size() const { return states_.size(); }
    std::size_t bytes() const { return bytes_; }
    std::size_t capacity() const { return capacity_; }
    // The newest state; the ring must not be empty.
    const std::vector<std::uint8_t>& newest() const { return states_.back(); }
    const std::vector<std::uint8_t>& oldest() const { return states_.front(); }
    void dropNewest();

private:
    std::size_t capacity_;
    std::size_t bytes_ = 0;
    std::deque<std::vector<std::uint8_t>> states_;
};

}  // namespace zelmorvant
