#include "session/input_script.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zelmorvant {
namespace {

TEST(InputScript, ReadsEventsSkippingCommentsAndBlankLines) {
    std::istringstream script("# demo script\n"
                              "0 0\n"
                              "\n"
                              "   \t\n"
                              "1000 10   # press A\n"
                              "1200\t0x0\r\n"
                              "1300 7FFF");  // the last line needs no line feed
    std::vector<InputEvent> events;
    std::string error = "stale";
    ASSERT_TRUE(readInputScript(script, events, error));
    EXPECT_EQ(error, "");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].step, 1000u);
    EXPECT_EQ(events[1].mask, 0x10u);  // bit 4 held from step 1000 ...
    EXPECT_EQ(events[2].step, 1200u);  // ... to step 1199
    EXPECT_EQ(events[2].mask, 0u);
    EXPECT_EQ(events[3].mask, 0x7FFFu);
}

TEST(InputScript, EmptyScriptHasNoEvents) {
    std::istringstream script("");
    std::vector<InputEvent> events{{1, 1}};
    std::string error;
    EXPECT_TRUE(readInputScript(script, events, error));
    EXPECT_TRUE(events.empty());
}

TEST(InputScript, RejectsBadLinesWithTheirLineNumber) {
    struct Case {
        const char* script;
        int line;
    } cases[] = {
        {"100 8000\n", 1},                // mask above 0x7FFF
        {"100 -1\n", 1},                  // leading minus on the mask
        {"-1 0\n", 1},                    // leading minus on the step
        {"1 2 3\n", 1},                   // three fields
        {"# header\n\n100\n", 3},         // one field; comment and blank lines count
        {"10 1\n10 2\n", 2},              // same step twice: the second line is named
        {"10 1\n9 2\n", 2},               // steps must increase
        {"12abc 1\n", 1},                 // trailing letters in the step
        {"12 1g\n", 1},                   // non-hexadecimal mask
        {"18446744073709551616 1\n", 1},  // step beyond 64 bits
        {"1 10000000000000000\n", 1},     // mask beyond 64 bits
        {"1 0x\n", 1},                    // a prefix without digits
    };
    for (const auto& c : cases) {
        std::istringstream script(c.script);
        std::vector<InputEvent> events;
        std::string error;
        EXPECT_FALSE(readInputScript(script, events, error)) << c.script;
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(error, "Invalid input event at line " + std::to_string(c.line)) << c.script;
    }
}

}  // namespace
}  // namespace zelmorvant
