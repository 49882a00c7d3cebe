// The combination of the window's button inputs, without a window: keys,
// the mouse on the skin, the controller and timed pulses, one script of
// calls per case against the queue of mask changes it must produce.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/button_inputs.h"

namespace zelmorvant {
namespace {

// Each value names one ButtonInputs entry point that apply() calls; KeyUp also goes through
// setKey, with pressed false.
enum class Op { KeyDown, KeyUp, Mouse, Controller, Pulse, Expire, ReleaseAll };

// One scripted call whose fields mean different things per op: KeyDown puts the key code in a and
// its mask in b, Pulse puts the mask in a, the duration in b and the clock in at, and the mouse
// and controller put their mask in a.
struct Call {
    Op op;
    std::uint32_t a = 0;   // key code, mask, or (Expire) the time
    std::uint32_t b = 0;   // key mask (KeyDown) or pulse duration
    std::uint64_t at = 0;  // the millisecond clock of a pulse
};

// The builders fill op, a, b and at in that order; any field a builder leaves out stays 0.
Call keyDown(std::uint32_t key, std::uint32_t mask) { return {Op::KeyDown, key, mask}; }
Call keyUp(std::uint32_t key) { return {Op::KeyUp, key}; }
Call mouse(std::uint32_t mask) { return {Op::Mouse, mask}; }
Call controller(std::uint32_t mask) { return {Op::Controller, mask}; }
Call pulse(std::uint32_t mask, std::uint32_t ms, std::uint64_t at) { return {Op::Pulse, mask, ms, at}; }
// The time goes into at, the field apply() hands to expirePulses; a and b stay 0.
Call expire(std::uint64_t at) { return {Op::Expire, 0, 0, at}; }
Call releaseAll() { return {Op::ReleaseAll}; }

// Forwards one call and returns ButtonInputs' own answer, which the test checks against whether
// that very call queued a mask.
bool apply(ButtonInputs& inputs, const Call& c) {
    switch (c.op) {
        case Op::KeyDown: return inputs.setKey(c.a, c.b, true);
        case Op::KeyUp: return inputs.setKey(c.a, 0x7FFF, false);  // a release ignores the mask
        case Op::Mouse: return inputs.setMouse(c.a);
        case Op::Controller: return inputs.setController(c.a);
        case Op::Pulse: return inputs.pulse(c.a, c.b, c.at);
        case Op::Expire: return inputs.expirePulses(c.at);
        case Op::ReleaseAll: return inputs.releaseAll();
    }
    // Reached only for an Op value outside the listed enumerators.
    return false;
}

// Takes masks oldest first until takeQueued reports none, so the queue is empty afterwards.
std::vector<std::uint32_t> drain(ButtonInputs& inputs) {
    std::vector<std::uint32_t> masks;
    std::uint32_t m = 0;
    while (inputs.takeQueued(m)) masks.push_back(m);
    return masks;
}

TEST(ButtonInputsTest, ScriptsOfCallsQueueEveryChangeOfTheCombinedMask) {
    struct Case {
        const char* name;
        std::vector<Call> calls;
        std::vector<std::uint32_t> queued;
        // The combined mask expected after the last call of the script.
        std::uint32_t current;
    };
    // Worked example, "each bit keeps its own deadline": 0x1 pulsed at 0 for 50 ms ends at 50, and
    // 0x2 pulsed at 10 for 100 ms ends at 110. So the queue gets 0x1, then 0x3; expire(50) leaves
    // 0x2, expire(109) changes nothing, and expire(110) gives 0.
    const Case cases[] = {
        {"press and release between refreshes", {keyDown(0x26, 0x1), keyUp(0x26)}, {0x1, 0}, 0},
        {"overlapping keys",
         {keyDown(0x26, 0x1), keyDown('Z', 0x10), keyUp(0x26), keyUp('Z')},
         {0x1, 0x11, 0x10, 0},
         0},
        {"two keys on one button: the bit stays until both are up",
         {keyDown('C', 0x400), keyDown('V', 0x400), keyUp('C'), keyUp('V')},
         {0x400, 0},
         0},
        {"pressing a held key again adds nothing", {keyDown('X', 0x20), keyDown('X', 0x20)}, {0x20}, 0x20},
        {"a key gives several buttons", {keyDown('L', 0x410), keyUp('L')}, {0x410, 0}, 0},
        {"only the low byte of a key code counts", {keyDown(0x141, 0x40), keyUp(0x41)}, {0x40, 0}, 0},
        {"a key state of 0 presses nothing", {keyDown('L', 0)}, {}, 0},
        {"every source adds its bits",
         {keyDown(0x26, 0x1), mouse(0x10), controller(0x100), pulse(0x1000, 50, 0)},
         {0x1, 0x11, 0x111, 0x1111},
         0x1111},
        {"sources sharing a bit release it only together",
         {keyDown(0x26, 0x1), mouse(0x1), controller(0x1), keyUp(0x26), mouse(0), controller(0)},
         {0x1, 0},
         0},
        {"the same controller mask again changes nothing",
         {controller(0x20), controller(0x20), controller(0x30)},
         {0x20, 0x30},
         0x30},
        {"the mouse moves between controls",
         {mouse(0x1), mouse(0x2), mouse(0), mouse(0x10), mouse(0)},
         {0x1, 0x2, 0, 0x10, 0},
         0},
        {"a pulse ends at its deadline, not before", {pulse(0x10, 50, 1000), expire(1049), expire(1050)}, {0x10, 0}, 0},
        {"a pulse without a duration lasts 180 ms", {pulse(0x20, 0, 1000), expire(1179), expire(1180)}, {0x20, 0}, 0},
        {"each bit keeps its own deadline",
         {pulse(0x1, 50, 0), pulse(0x2, 100, 10), expire(50), expire(109), expire(110)},
         {0x1, 0x3, 0x2, 0},
         0},
        {"pulsing a pulsed bit releases it first and moves its deadline",
         {pulse(0x800, 100, 0), pulse(0x800, 100, 60), expire(100), expire(160)},
         {0x800, 0, 0x800, 0},
         0},
        {"pulsing a key's bit cannot release it; the pulse then outlasts the key",
         {keyDown('N', 0x1000), pulse(0x1000, 20, 0), keyUp('N'), expire(20)},
         {0x1000, 0},
         0},
        {"a pulse over a held key adds its other bits at once",
         {keyDown(0x26, 0x1), pulse(0x3, 20, 0), expire(20), keyUp(0x26)},
         {0x1, 0x3, 0x1, 0},
         0},
        {"bits above the fifteen buttons are dropped", {pulse(0x18001, 20, 0)}, {0x1}, 0x1},
        {"a pulse of no button does nothing", {pulse(0, 100, 0), pulse(0x8000, 100, 0)}, {}, 0},
        {"a pulse outlives the expiry of another",
         {pulse(0x1000, 180, 0), pulse(0x10, 50, 0), expire(50), expire(180)},
         {0x1000, 0x1010, 0x1000, 0},
         0},
        {"focus loss releases keys, mouse and pulses at once",
         {keyDown('Z', 0x10), mouse(0x1), pulse(0x2000, 1000, 0), releaseAll()},
         {0x10, 0x11, 0x2011, 0},
         0},
        {"a released pulse does not return at its old deadline",
         {pulse(0x2000, 1000, 0), releaseAll(), expire(1000), pulse(0x10, 10, 1000)},
         {0x2000, 0, 0x10},
         0x10},
        {"a key released after focus loss changes nothing",
         {keyDown(0x26, 0x1), releaseAll(), keyUp(0x26)},
         {0x1, 0},
         0},
        {"focus loss with nothing held queues nothing", {releaseAll(), releaseAll()}, {}, 0},
        // The controller is not released with the focus; its mask counts
        // again once it reports a different one.
        {"focus loss and the controller",
         {controller(0x4), releaseAll(), controller(0x4), keyDown(0x26, 0x1), controller(0x8)},
         {0x4, 0, 0x5, 0x9},
         0x9},
    };
    for (const Case& c : cases) {
        // A fresh instance per case, so no held key, pulse or queued mask carries over from the
        // previous script.
        ButtonInputs inputs;
        std::vector<std::uint32_t> queued;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            const bool changed = apply(inputs, c.calls[i]);
            // Draining after every single call ties each queued mask to the call that caused it.
            const auto now = drain(inputs);
            // The return value says whether this very call queued a change.
            EXPECT_EQ(changed, !now.empty()) << c.name << ", call " << i;
            queued.insert(queued.end(), now.begin(), now.end());
            // Before the first change there is nothing to compare with; after it, current() must
            // equal the newest queued mask.
            if (!queued.empty()) {
                EXPECT_EQ(inputs.current(), queued.back()) << c.name << ", call " << i;
            }
        }
        EXPECT_EQ(queued, c.queued) << c.name;
        EXPECT_EQ(inputs.current(), c.current) << c.name;
    }
}

// keyMask reports the mask a key was pressed with, looked up by the low byte of its code: 0x10D
// reads as 0x0D, while 0x0E was never pressed.
TEST(ButtonInputsTest, KeyMaskIsTheHeldKeysState) {
    ButtonInputs inputs;
    EXPECT_EQ(inputs.keyMask(0x0D), 0u);
    inputs.setKey(0x0D, 0x100, true);
    EXPECT_EQ(inputs.keyMask(0x0D), 0x100u);
    EXPECT_EQ(inputs.keyMask(0x10D), 0x100u);
    EXPECT_EQ(inputs.keyMask(0x0E), 0u);
    inputs.setKey(0x0D, 0x100, false);
    EXPECT_EQ(inputs.keyMask(0x0D), 0u);
}

TEST(ButtonInputsTest, QueueIsReadOldestFirstAndCanBeCleared) {
    ButtonInputs inputs;
    // A sentinel that shows takeQueued leaves its output alone when the queue is empty.
    std::uint32_t m = 0xDEAD;
    EXPECT_FALSE(inputs.takeQueued(m));
    EXPECT_EQ(m, 0xDEADu);  // untouched when nothing is queued
    inputs.setKey('Z', 0x10, true);
    inputs.setMouse(0x1);
    ASSERT_TRUE(inputs.takeQueued(m));
    EXPECT_EQ(m, 0x10u);
    // Drops the 0x11 change from the mouse, which is still queued.
    inputs.clearQueue();
    EXPECT_FALSE(inputs.takeQueued(m));
    // Clearing the queue keeps the mask; only later changes are queued.
    EXPECT_EQ(inputs.current(), 0x11u);
    // The mask is still 0x11, so update() finds nothing new to queue.
    EXPECT_FALSE(inputs.update());
    inputs.setMouse(0);
    // Releasing the mouse turns 0x11 into 0x10, the first change queued after the clear.
    ASSERT_TRUE(inputs.takeQueued(m));
    EXPECT_EQ(m, 0x10u);
}

}  // namespace
}  // namespace zelmorvant
