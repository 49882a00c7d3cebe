// The rewind ring keeps the newest states within its byte bound.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "session/rewind_ring.h"

namespace zelmorvant {
namespace {

// A state of `size` bytes that says which one it is.
std::vector<std::uint8_t> state(std::uint8_t id, std::size_t size) { return std::vector<std::uint8_t>(size, id); }

TEST(RewindRing, DropsTheOldestOnceTheBoundIsReached) {
    RewindRing ring(100);
    for (std::uint8_t id = 1; id <= 3; ++id) ring.push(state(id, 30));
    EXPECT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring.bytes(), 90u);
    EXPECT_EQ(ring.oldest().front(), 1);
    // 120 bytes would not fit: the oldest goes, the newest is kept whole.
    ring.push(state(4, 30));
    EXPECT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring.bytes(), 90u);
    EXPECT_EQ(ring.oldest().front(), 2);
    EXPECT_EQ(ring.newest().front(), 4);
    EXPECT_EQ(ring.newest().size(), 30u);
    // A larger state pushes out as many as it needs: 30 + 30 + 60 > 100.
    ring.push(state(5, 60));
    EXPECT_EQ(ring.size(), 2u);
    EXPECT_EQ(ring.oldest().front(), 4);
    EXPECT_EQ(ring.bytes(), 90u);
    // Exactly the bound fits.
    ring.push(state(6, 10));
    EXPECT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring.bytes(), 100u);
}

TEST(RewindRing, StepsBackNewestFirst) {
    RewindRing ring(1000);
    for (std::uint8_t id = 1; id <= 4; ++id) ring.push(state(id, 10 + id));
    for (std::uint8_t id = 4; id >= 1; --id) {
        ASSERT_FALSE(ring.empty());
        EXPECT_EQ(ring.newest(), state(id, 10 + id));
        ring.dropNewest();
    }
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.bytes(), 0u);
    ring.dropNewest();  // nothing to drop
    EXPECT_EQ(ring.bytes(), 0u);
}

TEST(RewindRing, KeepsNoStateLargerThanTheBound) {
    RewindRing ring(50);
    ring.push(state(1, 20));
    ring.push(state(2, 51));
    EXPECT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring.newest().front(), 1);
    RewindRing off(0);  // a bound of 0 turns rewind off
    off.push(state(1, 1));
    EXPECT_TRUE(off.empty());
}

}  // namespace
}  // namespace zelmorvant
