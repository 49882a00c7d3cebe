// Buttons on the GPIO ports with their external interrupts, the I2C
// controller with the settings EEPROM, the ADC and the NVRAM file, driven
// through the bus's registers the way guest software drives them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "support/temp_dir.h"

namespace zelmorvant {
namespace {

namespace fs = std::filesystem;
using zelmorvant::testing::TempDir;

constexpr u32 kSrcpnd = 0x4A000000, kIntmsk = 0x4A000008, kIntpnd = 0x4A000010, kIntoffset = 0x4A000014,
              kSubsrcpnd = 0x4A000018, kIntsubmsk = 0x4A00001C;
constexpr u32 kGpfdat = 0x56000054, kGpgdat = 0x56000064, kGphcon = 0x56000070, kGphdat = 0x56000074,
              kEintmask = 0x560000A4, kEintpend = 0x560000A8, kGstatus1 = 0x560000B0, kGstatus2 = 0x560000B4;
constexpr u32 kIiccon = 0x54000000, kIicstat = 0x54000004, kIicadd = 0x54000008, kIicds = 0x5400000C;
constexpr u32 kAdccon = 0x58000000, kAdctsc = 0x58000004, kAdcdat0 = 0x5800000C, kAdcdat1 = 0x58000010;

// ---- Buttons ----------------------------------------------------------------

// The handheld's wiring written line by line (which buttons pull each line
// low), the other way round from the bus's own per-button table.
struct LineWiring {
    char port;
    unsigned line;
    u32 buttons;  // mask of the buttons on this line
};
// Some buttons sit on two lines and some lines carry two buttons. For example, 0x0080 pulls both
// F4 and G8, so pressing it alone reads F as 0xEF and G as 0xFEFF.
constexpr LineWiring kWiring[] = {
    {'F', 0, 0x0010},           {'F', 1, 0x0040},          {'F', 2, 0x0001},          {'F', 3, 0x0004},
    {'F', 4, 0x0080 | 0x0400},  {'F', 5, 0x0020},          {'F', 6, 0x0008},          {'F', 7, 0x0002},
    {'G', 0, 0x0800},           {'G', 8, 0x0080 | 0x0100}, {'G', 9, 0x0200 | 0x2000}, {'G', 10, 0x0100 | 0x4000},
    {'G', 11, 0x0040 | 0x0200}, {'G', 12, 0x0400},         {'G', 13, 0x1000},
};

// Starts with every line high (8 lines on port F, 16 on G) and clears each line whose wiring mask
// shares a bit with the pressed mask. For example, mask 0x100 clears G8 (0x0080|0x0100) and G10
// (0x0100|0x4000), so 0xFFFF becomes 0xFAFF, which the spot check below expects.
u32 expectedPort(char port, u32 mask) {
    u32 value = port == 'F' ? 0xFF : 0xFFFF;
    for (const LineWiring& w : kWiring)
        if (w.port == port && (w.buttons & mask)) value &= ~(1u << w.line);
    return value;
}

TEST(Buttons, EveryButtonAndChordPullsItsLinesLow) {
    std::vector<u32> masks;
    // Covers each of the 15 single buttons, bits 0 to 14.
    for (u32 bit = 0; bit < 15; ++bit) masks.push_back(1u << bit);
    // Adds no buttons, all 15 at once, and chords whose buttons share a line, where only the
    // inverted wiring table shows the combined result.
    for (u32 chord : {0x0000u, 0x0300u, 0x0180u, 0x0480u, 0x2200u, 0x4100u, 0x7FFFu, 0x0041u}) masks.push_back(chord);
    for (u32 mask : masks) {
        // Uses a fresh bus for each mask so that no earlier mask can affect the port reads.
        Bus bus;
        bus.setButtonMask(mask);
        EXPECT_EQ(bus.readMmio(kGpfdat, true), expectedPort('F', mask)) << std::hex << mask;
        EXPECT_EQ(bus.readMmio(kGpgdat, true), expectedPort('G', mask)) << std::hex << mask;
    }
    // Spot checks in the handheld's own terms: Start is GPG8 and GPG10, R is GPF4 and GPG8.
    Bus bus;
    bus.setButtonMask(0x100);
    EXPECT_EQ(bus.readMmio(kGpgdat, true), 0xFAFFu);
    EXPECT_EQ(bus.readMmio(kGpfdat, true), 0xFFu);
    bus.setButtonMask(0x80);
    EXPECT_EQ(bus.readMmio(kGpfdat, true), 0xEFu);
    EXPECT_EQ(bus.readMmio(kGpgdat, true), 0xFEFFu);
}

// Shows that stored data-register values never reach a read, and that mask bits outside the 15
// buttons are dropped before anything changes.
TEST(Buttons, DataRegistersIgnoreStoredValuesAndOnlyKeepTheMaskBits) {
    Bus bus;
    bus.writeMmio(kGpfdat, 0);
    bus.writeMmio(kGpgdat, 0);
    EXPECT_EQ(bus.readMmio(kGpfdat, true), 0xFFu);
    EXPECT_EQ(bus.readMmio(kGpgdat, true), 0xFFFFu);
    // This value has only bits 15 to 31 set, so the kept mask is 0 and no line moves. That is why
    // SRCPND stays empty below.
    bus.setButtonMask(0xFFFF8000u);  // nothing of this is a button
    EXPECT_EQ(bus.buttonMask, 0u);
    EXPECT_EQ(bus.readMmio(kGpfdat, true), 0xFFu);
    EXPECT_EQ(bus.interrupts.srcpnd, 0u);
}

// Gives a button mask before and after the change, and the pending bits that only the difference
// between the two masks should raise.
struct EventCase {
    const char* name;
    u32 before;
    u32 after;
    u32 sources;   // SRCPND bits requested by the change
    u32 eintpend;  // EINTPEND bits the change sets
};

// EINTMASK all clear, so every pending EINT4-23 line reaches source 4 or 5.
const EventCase kEventCases[] = {
    {"up press requests EINT2 directly", 0, 0x0001, 1u << 2, 0},
    {"up release is an event too", 0x0001, 0, 1u << 2, 0},
    {"a and left chord", 0, 0x0014, (1u << 0) | (1u << 3), 0},
    {"down is GPF7 (EINT7)", 0, 0x0002, 1u << 4, 1u << 7},
    {"r press: GPF4 and GPG8", 0, 0x0080, (1u << 4) | (1u << 5), (1u << 4) | (1u << 16)},
    {"r release while start held: only GPF4", 0x0180, 0x0100, 1u << 4, 1u << 4},
    {"start press while r held: only GPG10", 0x0080, 0x0180, 1u << 5, 1u << 18},
    {"c press while r held: only GPG12", 0x0080, 0x0480, 1u << 5, 1u << 20},
    {"select: GPG9 and GPG11", 0, 0x0200, 1u << 5, (1u << 17) | (1u << 19)},
    {"play while select held: no line changes", 0x0200, 0x2200, 0, 0},
    {"video previous is GPG0 (EINT8)", 0, 0x0800, 1u << 5, 1u << 8},
    {"video next is GPG13 (EINT21)", 0, 0x1000, 1u << 5, 1u << 21},
    {"l release: GPF1 and GPG11", 0x0040, 0, (1u << 1) | (1u << 5), 1u << 19},
    {"same mask again: nothing", 0x0123, 0x0123, 0, 0},
};

// Only lines whose level differs between the two masks count. In "r release while start held",
// 0x0180 becomes 0x0100: G8 carries both R and Start, so it stays low, and only F4 rises, which
// gives EINT4 on source 4.
TEST(Buttons, ChangedLinesRaiseExternalInterruptsOnPressAndRelease) {
    for (const EventCase& c : kEventCases) {
        SCOPED_TRACE(c.name);
        Bus bus;
        // Unmasks every EINT line so that pending bits in EINTPEND also show up in SRCPND.
        bus.writeMmio(kEintmask, 0);
        bus.setButtonMask(c.before);
        // Clear what the first mask raised.
        bus.writeMmio(kEintpend, 0xFFFFFFFF);
        bus.writeMmio(kSrcpnd, 0xFFFFFFFF);
        ASSERT_EQ(bus.readMmio(kSrcpnd, true), 0u);
        bus.setButtonMask(c.after);
        EXPECT_EQ(bus.readMmio(kSrcpnd, true), c.sources);
        EXPECT_EQ(bus.readMmio(kEintpend, true), c.eintpend);
    }
}

TEST(Buttons, MaskedExternalLinesStayPendingUntilUnmasked) {
    Bus bus;
    // Reset EINTMASK masks EINT4-23: R's lines are latched in EINTPEND only.
    bus.setButtonMask(0x0080);
    EXPECT_EQ(bus.readMmio(kEintpend, true), (1u << 4) | (1u << 16));
    EXPECT_EQ(bus.readMmio(kSrcpnd, true), 0u);
    // Unmasking only EINT16 passes it on as source 5. EINT4 stays held back until the next write
    // clears the whole mask.
    bus.writeMmio(kEintmask, ~(1u << 16));
    EXPECT_EQ(bus.readMmio(kSrcpnd, true), 1u << 5);
    bus.writeMmio(kEintmask, 0);
    EXPECT_EQ(bus.readMmio(kSrcpnd, true), (1u << 4) | (1u << 5));
}

TEST(Buttons, InterruptsReachTheProcessorInSourceOrder) {
    Bus bus;
    bus.writeMmio(kEintmask, 0);
    // Leaves only sources 0 to 5 unmasked in INTMSK.
    bus.writeMmio(kIntmsk, ~0x3Fu);
    bus.setButtonMask(0x0001 | 0x0010 | 0x1000);  // Up (EINT2), A (EINT0), video next (EINT21)
    std::vector<u32> taken;
    // Acts as a guest handler would, taking one source per pass from INTOFFSET and then
    // acknowledging it, until nothing is pending.
    while (bus.interruptPending()) {
        const u32 source = bus.readMmio(kIntoffset, true);
        taken.push_back(source);
        // For source 5, clears the latched EINTPEND bits before SRCPND and INTPND, in the order a
        // guest handler uses.
        if (source == 5) bus.writeMmio(kEintpend, bus.readMmio(kEintpend, true));
        bus.writeMmio(kSrcpnd, 1u << source);
        bus.writeMmio(kIntpnd, 1u << source);
    }
    // A gives EINT0 on source 0, Up gives EINT2 on source 2, and video next gives EINT21 on source
    // 5, so the lowest source number is taken first.
    EXPECT_EQ(taken, (std::vector<u32>{0, 2, 5}));
    EXPECT_EQ(bus.readMmio(kEintpend, true), 0u);
}

TEST(Gpio, StatusRegistersAndTheGph8Rule) {
    Bus bus;
    // GSTATUS1 and GSTATUS2 read fixed values, and the write below does not change GSTATUS1.
    EXPECT_EQ(bus.readMmio(kGstatus1, true), 0x32410002u);
    EXPECT_EQ(bus.readMmio(kGstatus2, true), 1u);
    bus.writeMmio(kGstatus1, 0);
    EXPECT_EQ(bus.readMmio(kGstatus1, true), 0x32410002u);

    // GPH8 as an output: GPHDAT reads exactly as stored, whatever the rule.
    bus.writeMmio(kGphcon, 1u << 16);
    bus.writeMmio(kGphdat, 0x0AA);
    EXPECT_EQ(bus.readMmio(kGphdat, true), 0x0AAu);
    // As an input the rule decides (the session tests run it both ways).
    bus.writeMmio(kGphcon, 0);
    // As an input, the enabled rule adds bit 8: 0x0AA | 0x100 = 0x1AA.
    EXPECT_EQ(bus.readMmio(kGphdat, true), gph8RuleEnabled() ? 0x1AAu : 0x0AAu);

    struct Case {
        const char* value;
        bool on;
    };
    // Among these cases, only the two strings starting with the digit zero turn the rule off.
    // Unset, empty, "1" and "off" all leave it on.
    for (const Case& c : {Case{nullptr, true}, Case{"0", false}, Case{"0ff", false}, Case{"1", true}, Case{"", true},
                          Case{"off", true}}) {
        EXPECT_EQ(gph8RuleFromEnvironment(c.value), c.on) << (c.value ? c.value : "(unset)");
    }
}

// ---- I2C master helper ----------------------------------------------------

// Drives the controller as S3C2410 master software does: IICDS then IICSTAT
// for a START, IICDS then clearing IICCON's pending bit for each further byte,
// and waiting for the pending bit by advancing time.
class Master {
public:
    // Sets IICCON to the chosen control value and IICSTAT to 0x10 before any transfer. The
    // interrupt test passes 0x80 instead of the default 0xA0.
    explicit Master(Bus& bus, u32 control = 0xA0) : bus_(bus), control_(control) {
        bus_.writeMmio(kIiccon, control_);
        bus_.writeMmio(kIicstat, 0x10);
    }
    // START with a slave address byte; true when the slave acknowledged.
    bool start(u8 addressByte) {
        // Bit 0 of the address byte is the I2C read/write bit. It decides the IICSTAT value here
        // and the one stop() writes later.
        receiving_ = (addressByte & 1) != 0;
        bus_.writeMmio(kIicds, addressByte);
        bus_.writeMmio(kIicstat, receiving_ ? 0xB0 : 0xF0);
        // A repeated START still has the last byte's pending bit to clear.
        bus_.writeMmio(kIiccon, bus_.readMmio(kIiccon, true) & ~0x10u);
        waitByte();
        // A clear IICSTAT bit 0 after the byte is read as the slave's acknowledge.
        return (bus_.readMmio(kIicstat, true) & 1) == 0;
    }
    // Loads the next byte into IICDS, then clears the pending bit (0x10) so that the controller
    // shifts it out.
    bool send(u8 value) {
        bus_.writeMmio(kIicds, value);
        bus_.writeMmio(kIiccon, bus_.readMmio(kIiccon, true) & ~0x10u);
        waitByte();
        return (bus_.readMmio(kIicstat, true) & 1) == 0;
    }
    u8 receive(bool ack) {
        // Clears the pending bit and bit 0x80, then sets 0x80 again only when this byte should be
        // acknowledged.
        u32 con = bus_.readMmio(kIiccon, true) & ~0x90u;
        if (ack) con |= 0x80;
        bus_.writeMmio(kIiccon, con);
        waitByte();
        return static_cast<u8>(bus_.readMmio(kIicds, true));
    }
    void stop() {
        // The STOP value for IICSTAT depends on whether the transfer was a read.
        bus_.writeMmio(kIicstat, receiving_ ? 0x90 : 0xD0);
        bus_.writeMmio(kIiccon, (bus_.readMmio(kIiccon, true) & ~0x10u) | 0x80);
    }
    void write(u32 address, const std::vector<u8>& data) {
        // Address bits 8 to 10 go into bits 1 to 3 of the slave byte. For example, 0x355 >> 7 is
        // 6, so the slave byte is 0xA6 (block 3), and the word address sent next is 0x55.
        ASSERT_TRUE(start(static_cast<u8>(0xA0 | ((address >> 7) & 0x0E))));
        ASSERT_TRUE(send(static_cast<u8>(address)));
        for (u8 b : data) ASSERT_TRUE(send(b));
        stop();
    }
    // Performs a random read: it writes the word address, then issues a repeated START with the
    // read bit, and acknowledges every byte except the last. For a count of 2, the acks are true
    // and then false.
    std::vector<u8> read(u32 address, unsigned count) {
        const u8 slave = static_cast<u8>(0xA0 | ((address >> 7) & 0x0E));
        std::vector<u8> out;
        EXPECT_TRUE(start(slave));
        EXPECT_TRUE(send(static_cast<u8>(address)));
        EXPECT_TRUE(start(slave | 1));  // repeated START
        for (unsigned i = 0; i < count; ++i) out.push_back(receive(i + 1 < count));
        stop();
        return out;
    }
    // Holds the number of ticks the most recent waitByte needed. It is reset at the start of each
    // byte.
    u64 lastByteTicks = 0;

private:
    // Advances time one tick at a time until IICCON shows the pending bit. It gives up after 1000
    // ticks, so a transfer that never completes fails the test instead of hanging it.
    void waitByte() {
        lastByteTicks = 0;
        while (!(bus_.readMmio(kIiccon, true) & 0x10)) {
            ASSERT_LT(lastByteTicks, 1000u) << "byte never completed";
            bus_.tick(1);
            ++lastByteTicks;
        }
    }
    Bus& bus_;
    u32 control_;
    bool receiving_ = false;
};

// Sets byte i to the low 8 bits of i*7 + (i >> 8), so each block differs. For example, i = 1 gives
// 7, and i = 0x100 gives 0x701, which is stored as 0x01.
std::array<u8, 2048> patternImage() {
    std::array<u8, 2048> image;
    for (u32 i = 0; i < image.size(); ++i) image[i] = static_cast<u8>(i * 7 + (i >> 8));
    return image;
}

// ---- I2C EEPROM ---------------------------------------------------------------

TEST(I2cEeprom, NewBusHoldsAnErasedEeprom) {
    Bus bus;
    Master m(bus);
    // Reads both ends of the array, word 0 of block 0 and the last two bytes of block 7.
    EXPECT_EQ(m.read(0x000, 2), (std::vector<u8>{0xFF, 0xFF}));
    EXPECT_EQ(m.read(0x7FE, 2), (std::vector<u8>{0xFF, 0xFF}));
}

// The byte started by a START must finish on exactly the 50th tick, however the ticks are grouped
// into tick calls.
TEST(I2cEeprom, EachByteTakesFiftyTicksWhicheverWayTimeAdvances) {
    struct Case {
        const char* name;
        std::vector<u64> steps;  // tick calls after the START; the last one completes the byte
    };
    const Case cases[] = {
        {"fifty single ticks", std::vector<u64>(50, 1)},
        {"one call", {50}},
        {"overshoot", {49, 7}},
        {"uneven", {13, 13, 13, 10, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus;
        bus.writeMmio(kIicds, 0xA0);
        bus.writeMmio(kIicstat, 0xF0);
        // ticksUntilEvent reports the time left on the running countdown, and 20000 once nothing
        // is counting.
        EXPECT_EQ(bus.ticksUntilEvent(), 50u);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // Checks before each call, so the pending bit must still be clear after every call
            // except the last. In "uneven", the totals 13, 26, 39 and 49 leave it clear, and the
            // final tick makes 50.
            EXPECT_FALSE(bus.readMmio(kIiccon, true) & 0x10) << "early, before call " << i;
            bus.tick(c.steps[i]);
        }
        EXPECT_TRUE(bus.readMmio(kIiccon, true) & 0x10);
        EXPECT_EQ(bus.readMmio(kIicstat, true) & 1, 0u);
        EXPECT_EQ(bus.ticksUntilEvent(), 20000u);
    }
}

TEST(I2cEeprom, OwedSingleTicksAgreeWithTickOne) {
    Bus bus;
    bus.openQuietStretch();
    bus.chargeTicks(1);
    EXPECT_EQ(bus.owedTicks, 1u);  // idle devices take owed ticks
    bus.writeMmio(kIicds, 0xA0);   // which the access delivers first
    EXPECT_EQ(bus.owedTicks, 0u);
    bus.writeMmio(kIicstat, 0xF0);
    // Starts an ADC conversion during the byte, so two countdowns (20 and 50 ticks) run at the
    // same time.
    bus.writeMmio(kAdccon, 1);
    u64 ticks = 0;
    // Every charge now either is owed or reaches the ADC or I2C countdown;
    // the reads in between see the same time as plain ticks.
    while (!(bus.readMmio(kIiccon, true) & 0x10) && ticks < 100) {
        bus.chargeTicks(1);
        ++ticks;
        if (ticks < 50) {
            // The nearer event decides the value. Before tick 20 it is the ADC (at ticks = 5 it
            // reads 15). After that it is the I2C byte (at ticks = 30 it reads 20).
            EXPECT_EQ(bus.ticksUntilEvent(), ticks < 20 ? 20 - ticks : 50 - ticks) << ticks;
        }
        // The ADC sub-source bit 10 must appear exactly at the 20th charge, the same as with plain
        // ticks.
        EXPECT_EQ(bus.readMmio(kSubsrcpnd, true), ticks >= 20 ? 1u << 10 : 0u) << ticks;
    }
    EXPECT_EQ(ticks, 50u);
    // Once both are done ticks are owed for as long as nothing counts.
    bus.chargeTicks(1);
    bus.chargeTicks(1);
    EXPECT_EQ(bus.owedTicks, 1u);
    EXPECT_EQ(bus.ticksUntilEvent(), 20000u);
    // Closing the stretch settles whatever is still owed, leaving owedTicks at zero.
    bus.closeQuietStretch();
    EXPECT_EQ(bus.owedTicks, 0u);
}

// Sends 20 data bytes from word 0x1E. The word address wraps inside the page 0x10 to 0x1F, so
// later bytes overwrite earlier ones.
TEST(I2cEeprom, PageWriteWrapsInsideTheSixteenBytePageAndLandsAtStop) {
    Bus bus;
    Master m(bus);
    std::vector<u8> data;
    for (u8 i = 1; i <= 20; ++i) data.push_back(i);
    ASSERT_TRUE(m.start(0xA0));
    ASSERT_TRUE(m.send(0x1E));
    for (u8 b : data) ASSERT_TRUE(m.send(b));
    // Nothing reaches the array before the STOP.
    for (u32 a = 0x10; a < 0x20; ++a) EXPECT_EQ(bus.i2c.eeprom[a], 0xFF);
    m.stop();

    std::array<u8, 2048> expected;
    expected.fill(0xFF);
    // Bytes 1-2 at 0x1E-0x1F, 3-16 from 0x10 on, then 17-20 overwrite 0x1E, 0x1F, 0x10, 0x11.
    expected[0x10] = 19;
    expected[0x11] = 20;
    // Bytes 5 to 16 land at 0x12 to 0x1D, without being overwritten.
    for (u32 i = 5; i <= 16; ++i) expected[0x12 + (i - 5)] = static_cast<u8>(i);
    expected[0x1E] = 17;
    expected[0x1F] = 18;
    EXPECT_EQ(bus.i2c.eeprom, expected);
    // Reads the same page back through the guest's random-read path.
    EXPECT_EQ(m.read(0x10, 16), std::vector<u8>(expected.begin() + 0x10, expected.begin() + 0x20));
}

TEST(I2cEeprom, BlockSelectAndPageWritesInEveryBlock) {
    Bus bus;
    Master m(bus);
    struct Case {
        u32 address;
        std::vector<u8> data;
    };
    // Writes once into each of the eight 256-byte blocks. 0x2F0 with 16 bytes fills its page
    // exactly, and no case runs past the end of its 16-byte page, so each byte lands at address +
    // i.
    const Case cases[] = {
        {0x000, {0x11}},
        {0x134, {0x21, 0x22}},
        {0x2F0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {0x355, {0x31, 0x32, 0x33}},
        {0x4FF, {0x41}},
        {0x5A0, {0x51}},
        {0x680, {0x61, 0x62}},
        {0x7FF, {0x71}},
    };
    std::array<u8, 2048> expected;
    expected.fill(0xFF);
    for (const Case& c : cases) {
        m.write(c.address, c.data);
        for (std::size_t i = 0; i < c.data.size(); ++i) expected[c.address + i] = c.data[i];
    }
    EXPECT_EQ(bus.i2c.eeprom, expected);
    // Random read of two bytes from block 1, as in a settings lookup.
    EXPECT_EQ(m.read(0x134, 2), (std::vector<u8>{0x21, 0x22}));
}

TEST(I2cEeprom, SequentialReadsRunAcrossBlocksAndWrapAtTheEnd) {
    Bus bus;
    bus.i2c.eeprom = patternImage();
    const auto image = patternImage();
    Master m(bus);
    struct Case {
        u32 address;
        unsigned count;
    };
    // Each read crosses a boundary or ends near one: 0x0FC runs into block 1, 0x3FF into block 4,
    // and 0x7FD wraps to 0x000 and 0x001 through the % 2048 below.
    for (const Case& c : {Case{0x0FC, 8}, Case{0x3FF, 2}, Case{0x7FD, 5}, Case{0x000, 1}}) {
        std::vector<u8> expected;
        for (unsigned i = 0; i < c.count; ++i) expected.push_back(image[(c.address + i) % 2048]);
        EXPECT_EQ(m.read(c.address, c.count), expected) << std::hex << c.address;
    }
    // A current-address read (no word address) continues where the last read stopped.
    ASSERT_TRUE(m.start(0xA1));
    EXPECT_EQ(m.receive(false), image[0x001]);
    m.stop();
}

TEST(I2cEeprom, RepeatedStartDropsTheStagedPageWrite) {
    Bus bus;
    bus.i2c.eeprom = patternImage();
    const auto image = patternImage();
    Master m(bus);
    ASSERT_TRUE(m.start(0xA6));  // block 3
    ASSERT_TRUE(m.send(0x50));
    ASSERT_TRUE(m.send(0xAA));
    ASSERT_TRUE(m.send(0xBB));
    // Repeated START to read: the two staged bytes are dropped; the address
    // counter has moved past them.
    ASSERT_TRUE(m.start(0xA7));
    // Block 3 with word 0x50, plus the two sent bytes, leaves the counter at 0x352.
    EXPECT_EQ(m.receive(false), image[0x352]);
    m.stop();
    EXPECT_EQ(bus.i2c.eeprom, image);

    // Restarting a write the same way also drops the first one.
    ASSERT_TRUE(m.start(0xA6));
    ASSERT_TRUE(m.send(0x50));
    ASSERT_TRUE(m.send(0xAA));
    // The restarted write uses word 0x60, so only 0x360 changes, and 0x350 keeps its pattern byte.
    ASSERT_TRUE(m.start(0xA6));
    ASSERT_TRUE(m.send(0x60));
    ASSERT_TRUE(m.send(0xCC));
    m.stop();
    EXPECT_EQ(bus.i2c.eeprom[0x350], image[0x350]);
    EXPECT_EQ(bus.i2c.eeprom[0x360], 0xCC);
}

TEST(I2cEeprom, OnlySlaves50To57Answer) {
    struct Case {
        u8 slave;
        bool answers;
    };
    // These are 7-bit slave numbers, shifted left by one at each START. Only 0x50 to 0x57 should
    // acknowledge.
    const Case cases[] = {{0x50, true},  {0x53, true},  {0x57, true},  {0x4F, false},
                          {0x58, false}, {0x00, false}, {0x3C, false}, {0x7F, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "slave 0x" << std::hex << int{c.slave});
        Bus bus;
        bus.i2c.eeprom = patternImage();
        Master m(bus);
        EXPECT_EQ(m.start(static_cast<u8>(c.slave << 1)), c.answers);
        EXPECT_EQ(m.send(0x10), c.answers);
        EXPECT_EQ(m.send(0x99), c.answers);
        m.stop();
        EXPECT_EQ(m.start(static_cast<u8>((c.slave << 1) | 1)), c.answers);
        const u8 got = m.receive(false);
        m.stop();
        if (c.answers) {
            // The data byte was written at word 0x10 of the slave's block and is read back from 0x11 on.
            EXPECT_EQ(bus.i2c.eeprom[(c.slave & 7) * 256 + 0x10], 0x99);
            EXPECT_EQ(got, bus.i2c.eeprom[(c.slave & 7) * 256 + 0x11]);
        } else {
            // A slave that does not answer leaves the array untouched, and the receive returns
            // 0xFF.
            EXPECT_EQ(got, 0xFF);
            EXPECT_EQ(bus.i2c.eeprom, patternImage());
        }
    }
}

TEST(I2cEeprom, ReceiveBitZeroShowsTheMastersOwnAcknowledge) {
    Bus bus;
    Master m(bus);
    ASSERT_TRUE(m.start(0xA1));
    // After a receive, IICSTAT bit 0 follows the master's own ack choice: 0 when it acknowledged
    // and 1 when it did not.
    m.receive(true);
    EXPECT_EQ(bus.readMmio(kIicstat, true) & 1, 0u);
    m.receive(false);
    EXPECT_EQ(bus.readMmio(kIicstat, true) & 1, 1u);
    m.stop();
}

TEST(I2cEeprom, InterruptOnlyWhenEnabledInIiccon) {
    for (bool enabled : {false, true}) {
        Bus bus;
        // The two control values differ only in bit 0x20. Only the 0xA0 run expects SRCPND bit 27
        // after the address byte.
        Master m(bus, enabled ? 0xA0 : 0x80);
        m.start(0xA0);
        EXPECT_EQ((bus.readMmio(kSrcpnd, true) >> 27) & 1, enabled ? 1u : 0u);
    }
}

TEST(I2cEeprom, RegistersReadBackAndTheLogShowsWritesAndCompletions) {
    Bus bus;
    bus.writeMmio(kIicadd, 0x10);
    EXPECT_EQ(bus.readMmio(kIicadd, true), 0x10u);
    ::testing::internal::CaptureStdout();
    bus.writeMmio(kIicds, 0xA0);
    bus.writeMmio(kIicstat, 0xF0);
    bus.tick(50);
    // With logging off, a complete byte prints nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    bus.i2cLog = true;
    ::testing::internal::CaptureStdout();
    bus.writeMmio(kIicds, 0x78);
    bus.writeMmio(kIicstat, 0xF0);
    bus.tick(50);
    bus.writeMmio(kIiccon, 0xA0);
    // Each write line shows the registers as they were before that write. For example, the IICDS
    // write of 0x78 still reports data=0xa0 from the first transfer.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[I2C WRITE] register=0x5400000c value=0x78 control=0x10 status=0xf0 data=0xa0\n"
              "[I2C WRITE] register=0x54000004 value=0xf0 control=0x10 status=0xf0 data=0x78\n"
              "[I2C COMPLETE] ack=0 data=0x78\n"
              "[I2C WRITE] register=0x54000000 value=0xa0 control=0x10 status=0xf1 data=0x78\n");
}

// Leaves a transfer mid-page with a button held, then checks that reset clears the I2C registers,
// the buttons and the countdowns but keeps the array.
TEST(I2cEeprom, ResetKeepsTheEepromButDropsTheTransfer) {
    Bus bus;
    Master m(bus);
    m.write(0x040, {1, 2, 3});
    ASSERT_TRUE(m.start(0xA0));
    ASSERT_TRUE(m.send(0x80));
    ASSERT_TRUE(m.send(9));
    bus.setButtonMask(0x0001);
    bus.reset();
    EXPECT_EQ(bus.readMmio(kIicstat, true), 0u);
    EXPECT_EQ(bus.readMmio(kIiccon, true), 0u);
    EXPECT_EQ(bus.readMmio(kGpfdat, true), 0xFFu);
    EXPECT_EQ(bus.ticksUntilEvent(), 20000u);
    // A STOP after the reset commits nothing of the staged byte.
    bus.writeMmio(kIicstat, 0xD0);
    EXPECT_EQ(bus.i2c.eeprom[0x80], 0xFF);
    Master again(bus);
    EXPECT_EQ(again.read(0x040, 3), (std::vector<u8>{1, 2, 3}));
}

// ---- ADC ----------------------------------------------------------------------

TEST(Adc, ConversionTakesTwentyTicksAndInterruptsThroughTheSubSource) {
    for (bool unmasked : {false, true}) {
        SCOPED_TRACE(unmasked ? "INTSUBMSK bit 10 clear" : "masked");
        Bus bus;
        // Clears only sub-source bit 10 in INTSUBMSK, so that only the ADC can reach SRCPND bit
        // 31.
        if (unmasked) bus.writeMmio(kIntsubmsk, 0x7FF & ~(1u << 10));
        // ADCDAT0 and ADCDAT1 read 750 before, during and after the conversion.
        EXPECT_EQ(bus.readMmio(kAdcdat0, true), 750u);
        bus.writeMmio(kAdccon, 0x4C41);  // prescaler on, channel 0, start
        EXPECT_EQ(bus.ticksUntilEvent(), 20u);
        // The read shows bit 0 of the write cleared and bit 15 set (0x4C41 becomes 0xCC40) while
        // the conversion runs.
        EXPECT_EQ(bus.readMmio(kAdccon, true), 0xCC40u);
        bus.tick(19);
        EXPECT_EQ(bus.readMmio(kAdcdat0, true), 750u);
        EXPECT_EQ(bus.readMmio(kAdcdat1, true), 750u);
        EXPECT_EQ(bus.readMmio(kSubsrcpnd, true), 0u);
        bus.tick(1);
        // SUBSRCPND is set whether or not the sub-source is masked. Only the SRCPND bit depends on
        // INTSUBMSK.
        EXPECT_EQ(bus.readMmio(kSubsrcpnd, true), 1u << 10);
        EXPECT_EQ(bus.readMmio(kSrcpnd, true), unmasked ? 1u << 31 : 0u);
        EXPECT_EQ(bus.readMmio(kAdccon, true), 0xCC40u);
        EXPECT_EQ(bus.readMmio(kAdcdat0, true), 750u);
        EXPECT_EQ(bus.ticksUntilEvent(), 20000u);
    }
}

TEST(Adc, RegistersReadBackAndWritesWithoutStartConvertNothing) {
    Bus bus;
    bus.writeMmio(kAdctsc, 0x58);
    bus.writeMmio(kAdcdat0, 5);
    // Without bit 0, ADCCON reads back with bit 15 added (0x0040 becomes 0x8040), and no countdown
    // starts.
    bus.writeMmio(kAdccon, 0x0040);
    EXPECT_EQ(bus.readMmio(kAdctsc, true), 0x58u);
    EXPECT_EQ(bus.readMmio(kAdcdat0, true), 750u);
    EXPECT_EQ(bus.readMmio(kAdccon, true), 0x8040u);
    EXPECT_EQ(bus.ticksUntilEvent(), 20000u);
}

// The I2C byte starts at tick 0 and ends at 50. The conversion starts at tick 10 and ends at 30,
// so ticksUntilEvent first reports the ADC's 20 and then the I2C's remaining 20.
TEST(AdcAndI2c, OverlappingCountdownsEachEndOnTime) {
    Bus bus;
    bus.writeMmio(kIicds, 0xA0);
    bus.writeMmio(kIicstat, 0xF0);  // byte ends at tick 50
    bus.tick(10);
    bus.writeMmio(kAdccon, 1);  // conversion ends at tick 30
    EXPECT_EQ(bus.ticksUntilEvent(), 20u);
    bus.tick(20);
    EXPECT_EQ(bus.readMmio(kSubsrcpnd, true), 1u << 10);
    EXPECT_FALSE(bus.readMmio(kIiccon, true) & 0x10);
    EXPECT_EQ(bus.ticksUntilEvent(), 20u);
    for (int i = 0; i < 19; ++i) bus.tick(1);
    EXPECT_FALSE(bus.readMmio(kIiccon, true) & 0x10);
    bus.tick(1);
    EXPECT_TRUE(bus.readMmio(kIiccon, true) & 0x10);

    // Both ending inside one long tick: both complete.
    bus.writeMmio(kAdccon, 1);
    bus.writeMmio(kIiccon, 0xA0);
    bus.tick(5000);
    EXPECT_TRUE(bus.readMmio(kIiccon, true) & 0x10);
    EXPECT_EQ(bus.ticksUntilEvent(), 20000u);
}

// ---- NVRAM file ---------------------------------------------------------------

void writeFile(const fs::path& path, const std::vector<u8>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file as raw bytes until end of file.
std::vector<u8> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

// Only a regular file of exactly 2048 bytes loads. Every other case must return false and keep the
// pattern already in the array.
TEST(Nvram, LoadsOnlyAWholeImageAndOtherwiseLeavesTheEepromAlone) {
    TempDir dir("nvram");
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path path;
        std::size_t size;  // bytes written first (none for the special files)
        bool loads;
    };
    const Case cases[] = {
        {"exact", dir.path() / "exact.nvram", 2048, true},
        {"one short", dir.path() / "short.nvram", 2047, false},
        {"one long", dir.path() / "long.nvram", 2049, false},
        {"empty", dir.path() / "empty.nvram", 0, false},
        {"missing", dir.path() / "missing.nvram", 0, false},
        {"directory", dir.path(), 0, false},
        {"fifo", fifo, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes a file only for cases with a size and for "empty". The missing, directory and
        // fifo cases keep their paths as they are.
        if (c.size != 0 || std::string(c.name) == "empty") {
            std::vector<u8> bytes(c.size);
            // Each file byte is the low 8 bits of i ^ 0x5A, which differs from patternImage, so a
            // load is visible.
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i ^ 0x5A);
            writeFile(c.path, bytes);
        }
        Bus bus;
        bus.i2c.eeprom = patternImage();
        EXPECT_EQ(bus.loadEeprom(c.path.string()), c.loads);
        if (c.loads) {
            for (u32 i = 0; i < 2048; ++i) ASSERT_EQ(bus.i2c.eeprom[i], static_cast<u8>(i ^ 0x5A)) << i;
            // And the guest reads it from address 0 of block 0.
            Master m(bus);
            // Address 0x100 selects slave 0xA2 (block 1, word 0). The expected byte is 0x15A
            // truncated to 0x5A.
            EXPECT_EQ(m.read(0x100, 1), std::vector<u8>{static_cast<u8>(0x100 ^ 0x5A)});
        } else {
            EXPECT_EQ(bus.i2c.eeprom, patternImage());
        }
    }
}

TEST(Nvram, SaveReplacesTheFileWholeAndLeavesNoSideFile) {
    TempDir dir("nvram");
    const fs::path path = dir.path() / "save.nvram";
    writeFile(path, std::vector<u8>(2048, 0x11));
    ::chmod(path.c_str(), 0640);
    Bus bus;
    bus.i2c.eeprom = patternImage();
    ASSERT_TRUE(bus.saveEeprom(path.string()));
    const auto image = patternImage();
    EXPECT_EQ(readFile(path), std::vector<u8>(image.begin(), image.end()));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::vector<std::string> names;
    // The directory must hold only the target file afterwards, with no leftover file from the
    // save.
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"save.nvram"});

    Bus other;
    ASSERT_TRUE(other.loadEeprom(path.string()));
    EXPECT_EQ(other.i2c.eeprom, image);
}

TEST(Nvram, SaveThroughALinkUpdatesTheLinkedFile) {
    TempDir dir("nvram");
    const fs::path real = dir.path() / "real.nvram";
    const fs::path link = dir.path() / "link.nvram";
    writeFile(real, std::vector<u8>(2048, 0));
    // The link holds a relative target. The save must write the bytes into real.nvram and leave
    // the link a link.
    fs::create_symlink(real.filename(), link);
    Bus bus;
    bus.i2c.eeprom.fill(0x42);
    ASSERT_TRUE(bus.saveEeprom(link.string()));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(real), std::vector<u8>(2048, 0x42));
}

TEST(Nvram, FailedSaveKeepsThePreviousFile) {
    TempDir dir("nvram");
    const fs::path path = dir.path() / "kept.nvram";
    writeFile(path, std::vector<u8>(2048, 0x33));
    // The side file's name is taken by a folder that cannot be removed: even root cannot write it.
    fs::create_directories(dir.path() / "kept.nvram.saving" / "busy");
    Bus bus;
    EXPECT_FALSE(bus.saveEeprom(path.string()));
    EXPECT_EQ(readFile(path), std::vector<u8>(2048, 0x33));
    // A folder that does not exist cannot take a save at all.
    EXPECT_FALSE(bus.saveEeprom((dir.path() / "no" / "such.nvram").string()));
}

}  // namespace
}  // namespace zelmorvant
