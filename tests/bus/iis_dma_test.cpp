// IIS audio and DMA channel 2 through the bus: the sample rate the guest's
// clock and IIS settings give, how long transfers last in guest time, when
// and in what batches samples reach the sink, the live progress registers,
// auto-reload, STOP, the IIS pause, re-pacing on clock changes and the
// hand-over before every clock or IIS write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bus/bus.h"

namespace zelmorvant {
namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr u32 kSrcpnd = 0x4A000000;
constexpr u32 kMpllcon = 0x4C000004, kClkslow = 0x4C000010, kClkdivn = 0x4C000014;
constexpr u32 kIiscon = 0x55000000, kIismod = 0x55000004, kIispsr = 0x55000008, kIisfcon = 0x5500000C,
              kIisfifo = 0x55000010;
constexpr u32 kDisrc2 = 0x4B000080, kDisrcc2 = 0x4B000084, kDidst2 = 0x4B000088, kDidstc2 = 0x4B00008C,
              kDcon2 = 0x4B000090, kDstat2 = 0x4B000094, kDcsrc2 = 0x4B000098, kDcdst2 = 0x4B00009C,
              kDmasktrig2 = 0x4B0000A0;
constexpr u32 kDma2Bit = 1u << 19;
constexpr u32 kBuffer = 0x30100000;

// IISCON as a playing driver leaves it: interface on, prescaler on, transmit DMA on.
constexpr u32 kIisconPlaying = 0x23;
// IISMOD: transmit mode, 16-bit, 256 fs.
constexpr u32 kIismodTransmit = 0x80 | 0x8;

struct Transfer {
    u32 tc = 4096;
    u32 dsz = 1;  // halfwords
    bool autoReload = false;
    u32 source = kBuffer;
    u32 destination = kIisfifo;
    bool sourceFixed = false;
    bool destinationFixed = true;
};

class IisDma : public ::testing::Test {
protected:
    Bus bus;
    std::vector<std::int16_t> received;
    std::vector<std::size_t> batches;

    void attachSink() {
        bus.setAudioSink([this](const std::int16_t* samples, std::size_t count) {
            batches.push_back(count);
            received.insert(received.end(), samples, samples + count);
        });
    }
    void program(const Transfer& t) {
        bus.writeMmio(kDisrc2, t.source);
        bus.writeMmio(kDisrcc2, t.sourceFixed ? 1 : 0);
        bus.writeMmio(kDidst2, t.destination);
        bus.writeMmio(kDidstc2, t.destinationFixed ? 1 : 0);
        bus.writeMmio(kDcon2, t.tc | (t.dsz << 20) | (t.autoReload ? 0 : 1u << 22));
    }
    void start(const Transfer& t) {
        program(t);
        bus.writeMmio(kDmasktrig2, 2);
    }
    // PCLK 50 MHz: FCLK 200 MHz (MDIV 92, PDIV 4, SDIV 0), CLKDIVN 1:2:4.
    void clock50MHz() {
        bus.writeMmio(kMpllcon, (92u << 12) | (4u << 4));
        bus.writeMmio(kClkdivn, 3);
        ASSERT_EQ(bus.clocks.pclk, 50'000'000u);
    }
    bool dmaInterrupt() const { return (bus.registerValue(kSrcpnd) & kDma2Bit) != 0; }
    void clearDmaInterrupt() {
        bus.writeMmio(kSrcpnd, kDma2Bit);
        bus.writeMmio(0x4A000010, bus.registerValue(0x4A000010));
    }
    // Ticks until INT_DMA2 shows, in steps no larger than ticksUntilEvent allows.
    u64 runToInterrupt(u64 limit = 100'000'000) {
        u64 elapsed = 0;
        while (!dmaInterrupt() && elapsed < limit) {
            const u64 n = bus.ticksUntilEvent();
            EXPECT_GE(n, 1u);
            EXPECT_LE(n, 20'000u);
            bus.tick(n);
            elapsed += n;
        }
        return elapsed;
    }
    void fillRamp(u32 count, std::int16_t first = -3000, std::int16_t step = 7) {
        for (u32 i = 0; i < count; ++i) {
            const auto v = static_cast<std::int16_t>(first + static_cast<std::int16_t>(step * static_cast<int>(i)));
            std::memcpy(bus.sdram() + (kBuffer - Bus::kSdramBase) + 2 * i, &v, 2);
        }
    }
    std::int16_t ramp(u32 i, std::int16_t first = -3000, std::int16_t step = 7) const {
        return static_cast<std::int16_t>(first + static_cast<std::int16_t>(step * static_cast<int>(i)));
    }
};

// ---- Sample rate ------------------------------------------------------------

struct RateCase {
    const char* name;
    bool pclk50;
    int iiscon;  // -1: never written
    int iismod;
    int iispsr;
    u32 rate;
};

class IisRate : public IisDma, public ::testing::WithParamInterface<RateCase> {};

TEST_P(IisRate, FollowsPclkAndTheIisDividers) {
    const RateCase c = GetParam();
    if (c.pclk50) clock50MHz();
    if (c.iismod >= 0) bus.writeMmio(kIismod, static_cast<u32>(c.iismod));
    if (c.iiscon >= 0) bus.writeMmio(kIiscon, static_cast<u32>(c.iiscon));
    if (c.iispsr >= 0) bus.writeMmio(kIispsr, static_cast<u32>(c.iispsr));
    EXPECT_EQ(bus.getAudioSampleRate(), c.rate);
    // The registers read back what was written.
    if (c.iispsr >= 0) {
        EXPECT_EQ(bus.readMmio(kIispsr, true), static_cast<u32>(c.iispsr));
    }
    if (c.iismod >= 0) {
        EXPECT_EQ(bus.readMmio(kIismod, true), static_cast<u32>(c.iismod));
    }
    // And the rate survives no reset.
    bus.reset();
    EXPECT_EQ(bus.getAudioSampleRate(), 22'050u);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, IisRate,
    ::testing::Values(RateCase{"nothing_written", false, -1, -1, -1, 22'050},
                      RateCase{"dividers_but_no_prescaler_write", true, 0x23, 0x80, -1, 22'050},
                      // Prescaler A = 8, IISCON never written: the prescaler counts. 12e6 / (256 x 9).
                      RateCase{"prescaler_before_iiscon", false, -1, -1, 8 << 5, 5'208},
                      // 50e6 / (256 x 9).
                      RateCase{"pclk50_256fs_prescaler8", true, 0x23, 0x80, 8 << 5, 21'701},
                      // Prescaler disabled (IISCON bit 1 clear): 50e6 / 256.
                      RateCase{"prescaler_disabled", true, 0x21, 0x80, 8 << 5, 195'312},
                      // 384 fs, A = 2: 50e6 / 1152.
                      RateCase{"pclk50_384fs_prescaler2", true, 0x23, 0x84, 2 << 5, 43'402},
                      // 384 fs only counts once IISMOD was written; prescaler bits above 9 are ignored.
                      RateCase{"prescaler_field_only", true, 0x23, -1, (3 << 5) | 0x401F, 48'828},
                      // A = 31 at 384 fs: 12e6 / 12288.
                      RateCase{"largest_divisor", false, 0x23, 0x84, 31 << 5, 976}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IisInterfaceRate, PclkBelowTheDivisorFallsBackToTheDefaultRate) {
    IisInterface iis;
    iis.psrWritten = true;
    iis.iispsr = 31 << 5;
    iis.modWritten = true;
    iis.iismod = 0x4;  // 384 fs x 32 = 12288
    EXPECT_EQ(iis.sampleRate(12'288), 1u);
    EXPECT_EQ(iis.sampleRate(12'287), 22'050u);
    EXPECT_EQ(iis.sampleRate(0), 22'050u);
    EXPECT_EQ(iis.sampleRate(0xFFFFFFFF), 0xFFFFFFFFu / 12'288);
}

// ---- Transfer duration --------------------------------------------------------

struct DurationCase {
    const char* name;
    u32 tc;
    u32 dsz;
    bool pclk50;  // with the 21,701 Hz IIS setting
    u64 ticks;
};

class DmaDuration : public IisDma, public ::testing::WithParamInterface<DurationCase> {};

TEST_P(DmaDuration, LastsAsLongAsItsSamplesPlay) {
    const DurationCase c = GetParam();
    if (c.pclk50) {
        clock50MHz();
        bus.writeMmio(kIismod, kIismodTransmit);
        bus.writeMmio(kIiscon, kIisconPlaying);
        bus.writeMmio(kIispsr, 8 << 5);
    }
    Transfer t;
    t.tc = c.tc;
    t.dsz = c.dsz;
    start(t);
    EXPECT_EQ(bus.dma2.totalTicks, c.ticks);
    if (c.ticks > 1) {
        bus.tick(c.ticks - 1);
        EXPECT_FALSE(dmaInterrupt()) << "one tick early";
        EXPECT_EQ(bus.ticksUntilEvent(), 1u);
    }
    bus.tick(1);
    EXPECT_TRUE(dmaInterrupt());
    EXPECT_EQ(bus.readMmio(kDstat2, true), 0u);
    // Without auto-reload the channel turns itself off.
    EXPECT_EQ(bus.readMmio(kDmasktrig2, true) & 2, 0u);
    EXPECT_FALSE(bus.dma2.active);
    EXPECT_EQ(bus.ticksUntilEvent(), 20'000u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DmaDuration,
                         ::testing::Values(
                             // 8192 bytes at 88,200 bytes per second.
                             DurationCase{"halfwords_4096_at_22050", 4096, 1, false, 1'857'596},
                             DurationCase{"words_1024_at_22050", 1024, 2, false, 928'798},
                             DurationCase{"bytes_3_at_22050", 3, 0, false, 680},
                             DurationCase{"reserved_size_is_bytes", 3, 3, false, 680},
                             // One byte plays in 226.8 ticks.
                             DurationCase{"one_byte", 1, 0, false, 226},
                             // 8192 bytes at 4 x 21,701 bytes per second.
                             DurationCase{"halfwords_4096_at_21701", 4096, 1, true, 1'887'470},
                             DurationCase{"empty_transfer", 0, 1, false, 150'000},
                             // The largest count: 0xFFFFF words, 4 MiB, about 47.5 guest seconds.
                             DurationCase{"largest_count", 0xFFFFF, 2, false, 951'088'435}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Streaming -----------------------------------------------------------------

TEST_F(IisDma, SamplesLeaveInBatchesOf256AsTheyBecomeDue) {
    constexpr u32 kCount = 3001;  // halfwords: not a multiple of the batch
    fillRamp(kCount);
    attachSink();
    Transfer t;
    t.tc = kCount;
    start(t);
    const u64 total = bus.dma2.totalTicks;
    const double bytesPerTick = 2.0 * kCount / static_cast<double>(total);
    // The first stream point: one halfword's worth of time.
    EXPECT_EQ(bus.ticksUntilEvent(), static_cast<u64>(std::ceil(2.0 / bytesPerTick)));

    std::mt19937 random(7);
    u64 elapsed = 0;
    while (!dmaInterrupt()) {
        // Sometimes exactly to the next event, sometimes well past several.
        const u64 step = (random() % 3 == 0) ? bus.ticksUntilEvent() : 1 + random() % 3000;
        bus.tick(step);
        elapsed += step;
        if (dmaInterrupt()) break;
        const u64 due = static_cast<u64>(static_cast<double>(elapsed) * bytesPerTick) / 2;
        ASSERT_EQ(received.size() % 256, 0u) << "at tick " << elapsed;
        ASSERT_LE(received.size(), due) << "samples handed over before they played, tick " << elapsed;
        ASSERT_LT(due - received.size(), 256u + 2) << "samples held back, tick " << elapsed;
    }
    EXPECT_GE(elapsed, total);
    // The final batch is the even remainder: 3001 values, the odd last one dropped.
    ASSERT_EQ(received.size(), 3000u);
    EXPECT_EQ(batches.back(), 3000u % 256);
    for (u32 i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], ramp(i)) << i;
}

TEST_F(IisDma, TicksUntilEventStopsAtEveryStreamPointOnlyWithASink) {
    Transfer t;
    t.tc = 4096;
    start(t);
    EXPECT_EQ(bus.ticksUntilEvent(), 20'000u) << "no sink: only the end matters";
    attachSink();
    // One halfword every 453.5 ticks of the 1,857,596.
    EXPECT_EQ(bus.ticksUntilEvent(), 454u);
    bus.tick(454);
    EXPECT_EQ(bus.dma2.streamedBytes, 2u);
    EXPECT_EQ(bus.ticksUntilEvent(), 454u);  // 4 bytes are due after 907.0 ticks: ceil is 908
    bus.tick(453);
    EXPECT_EQ(bus.dma2.streamedBytes, 2u);
    EXPECT_EQ(bus.ticksUntilEvent(), 1u);
    bus.tick(1);
    EXPECT_EQ(bus.dma2.streamedBytes, 4u);
    bus.setAudioSink({});
    EXPECT_EQ(bus.ticksUntilEvent(), 20'000u);
}

TEST_F(IisDma, SteppingOneTickAtATimeQuietlyMatchesPlainTicks) {
    // The interpreter charges single ticks, owed while the devices are quiet
    // and delivered when one has work; both must see the same machine.
    constexpr u32 kCount = 700;
    Bus* buses[2];
    Bus quiet;
    buses[0] = &bus;
    buses[1] = &quiet;
    std::vector<std::int16_t> got[2];
    u64 interruptAt[2] = {0, 0};
    for (int b = 0; b < 2; ++b) {
        Bus& x = *buses[b];
        for (u32 i = 0; i < kCount; ++i) {
            const auto v = static_cast<std::int16_t>(i * 31);
            std::memcpy(x.sdram() + (kBuffer - Bus::kSdramBase) + 2 * i, &v, 2);
        }
        x.setAudioSink([&got, b](const std::int16_t* s, std::size_t n) { got[b].insert(got[b].end(), s, s + n); });
        x.writeMmio(kDisrc2, kBuffer);
        x.writeMmio(kDidst2, kIisfifo);
        x.writeMmio(kDidstc2, 1);
        x.writeMmio(kDcon2, kCount | (1u << 20));  // auto-reload
        x.writeMmio(kDmasktrig2, 2);
        x.writeMmio(0x4A000008, ~kDma2Bit);
        // Two and a half transfers of 317,460 ticks.
        if (b == 1) x.openQuietStretch();
        for (u64 tick = 1; tick <= 800'000; ++tick) {
            if (b == 0) {
                x.tick(1);
            } else {
                x.chargeTicks(1);
            }
            if (interruptAt[b] == 0 && x.interruptPending()) interruptAt[b] = tick;
        }
        x.closeQuietStretch();
    }
    EXPECT_NE(interruptAt[0], 0u);
    EXPECT_EQ(interruptAt[0], interruptAt[1]);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_GT(got[0].size(), kCount);  // more than one transfer streamed
    EXPECT_EQ(bus.readMmio(kDstat2, true), quiet.readMmio(kDstat2, true));
}

struct SingleTickCase {
    const char* name;
    u32 tc;
    u32 dsz;
    bool sourceFixed;
    u32 iispsr;  // 0: never written (22,050 Hz)
};

class DmaSingleTicks : public IisDma, public ::testing::WithParamInterface<SingleTickCase> {};

// One tick at a time, as the interpreter's chains advance the bus: after
// every tick the streamed bytes are those whose share of the transfer's time
// has passed, floor(elapsed x bytes / total) in whole chunks, and what the
// sink got is the source, unit by unit.
TEST_P(DmaSingleTicks, StreamExactlyTheBytesWhoseTimeHasPassed) {
    const SingleTickCase c = GetParam();
    const u32 unit = c.dsz == 2 ? 4 : c.dsz == 1 ? 2 : 1;
    const u32 bytes = c.tc * unit;
    const u32 chunk = std::max<u32>(unit, 2);
    std::mt19937 random(11);
    std::vector<u8> source(bytes);
    for (u8& b : source) b = static_cast<u8>(random());
    std::memcpy(bus.sdram() + (kBuffer - Bus::kSdramBase), source.data(), source.size());
    if (c.iispsr != 0) {
        clock50MHz();
        bus.writeMmio(kIispsr, c.iispsr);
    }
    attachSink();
    Transfer t;
    t.tc = c.tc;
    t.dsz = c.dsz;
    t.sourceFixed = c.sourceFixed;
    start(t);
    const u64 total = bus.dma2.totalTicks;
    bus.openQuietStretch();
    for (u64 elapsed = 1; elapsed < total; ++elapsed) {
        bus.chargeTicks(1);
        const u64 due = static_cast<u64>(static_cast<Wide>(elapsed) * bytes / total);
        ASSERT_EQ(bus.dma2.streamedBytes, due - due % chunk) << "tick " << elapsed << " of " << total;
    }
    bus.closeQuietStretch();
    bus.tick(1);
    ASSERT_TRUE(dmaInterrupt());
    // The sink's samples: little-endian pairs of the bytes read, the fixed
    // unit read over and over; an odd last value has no partner and is dropped.
    ASSERT_EQ(received.size(), (bytes / 2) & ~1u);
    for (u32 k = 0; k < received.size(); ++k) {
        const u32 o = 2 * k;
        const u32 low = c.sourceFixed ? o % unit : o;
        const u32 high = c.sourceFixed ? (o % unit + 1) % unit : o + 1;
        ASSERT_EQ(static_cast<u16>(received[k]), source[low] | (source[high] << 8)) << "sample " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Units, DmaSingleTicks,
                         ::testing::Values(SingleTickCase{"halfwords_at_22050", 4096, 1, false, 0},
                                           // 21,701 Hz: a chunk's time is not a whole number of ticks.
                                           SingleTickCase{"halfwords_at_21701", 3001, 1, false, 8 << 5},
                                           SingleTickCase{"words_two_samples_a_chunk", 1500, 2, false, 8 << 5},
                                           SingleTickCase{"bytes_in_pairs", 2001, 0, false, 0},
                                           SingleTickCase{"fixed_word", 700, 2, true, 8 << 5},
                                           SingleTickCase{"fixed_byte", 901, 0, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Fixed addresses ------------------------------------------------------------

struct FixedCase {
    const char* name;
    u32 dsz;
    bool sourceFixed;
    std::vector<u8> bytes;  // at the source
    u32 tc;
    std::vector<std::int16_t> samples;
};

class DmaFixedSource : public IisDma, public ::testing::WithParamInterface<FixedCase> {};

TEST_P(DmaFixedSource, BuildsSamplesFromTheUnitItKeepsReading) {
    const FixedCase& c = GetParam();
    std::memcpy(bus.sdram() + (kBuffer - Bus::kSdramBase), c.bytes.data(), c.bytes.size());
    attachSink();
    Transfer t;
    t.tc = c.tc;
    t.dsz = c.dsz;
    t.sourceFixed = c.sourceFixed;
    start(t);
    runToInterrupt();
    EXPECT_EQ(received, c.samples);
    // Progress registers at the end: a fixed source stays put.
    EXPECT_EQ(bus.readMmio(kDcsrc2, true), kBuffer + (c.sourceFixed ? 0
                                                                    : c.tc * (c.dsz == 2   ? 4
                                                                              : c.dsz == 1 ? 2
                                                                                           : 1)));
}

INSTANTIATE_TEST_SUITE_P(
    Units, DmaFixedSource,
    ::testing::Values(
        FixedCase{"fixed_halfword_repeats", 1, true, {0x34, 0x12, 0x78, 0x56}, 4, {0x1234, 0x1234, 0x1234, 0x1234}},
        FixedCase{"fixed_word_alternates_halves",
                  2,
                  true,
                  {0x44, 0x33, 0x22, 0x11, 0x99, 0x88},
                  2,
                  {0x3344, 0x1122, 0x3344, 0x1122}},
        FixedCase{"fixed_byte_fills_both_halves",
                  0,
                  true,
                  {0xAB, 0xCD},
                  8,
                  {std::int16_t(0xABAB), std::int16_t(0xABAB), std::int16_t(0xABAB), std::int16_t(0xABAB)}},
        // Three values: the last one has no partner and is dropped at the end.
        FixedCase{"odd_value_count", 1, true, {0x01, 0x00}, 3, {1, 1}},
        // Incrementing bytes still make 16-bit samples; the odd byte at the end is lost.
        FixedCase{"incrementing_bytes", 0, false, {0x01, 0x02, 0x03, 0x04, 0x05}, 5, {0x0201, 0x0403}},
        FixedCase{"incrementing_words", 2, false, {1, 0, 2, 0, 3, 0, 0xFF, 0xFF}, 2, {1, 2, 3, -1}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Progress registers -----------------------------------------------------------

TEST_F(IisDma, ProgressRegistersAreLiveDuringATransfer) {
    struct Case {
        u32 dsz;
        bool sourceFixed, destinationFixed;
        u32 unit;
    };
    for (const Case& c : {Case{1, false, true, 2}, Case{2, false, false, 4}, Case{0, true, false, 1}}) {
        SCOPED_TRACE(c.dsz);
        Transfer t;
        t.tc = 1000;
        t.dsz = c.dsz;
        t.sourceFixed = c.sourceFixed;
        t.destinationFixed = c.destinationFixed;
        t.destination = 0x30400000;  // not the FIFO: the IIS state cannot hold it
        start(t);
        EXPECT_EQ(bus.readMmio(kDstat2, true), 1000u);
        EXPECT_EQ(bus.readMmio(kDcsrc2, true), kBuffer);
        EXPECT_EQ(bus.readMmio(kDcdst2, true), 0x30400000u);
        const u64 total = bus.dma2.totalTicks;
        u64 elapsed = 0;
        for (const u64 at : {total / 4, total / 2 + 3, total - 1}) {
            bus.tick(at - elapsed);
            elapsed = at;
            // Whole units done: elapsed x 1000 / total, rounded down.
            const u32 done = static_cast<u32>(static_cast<long double>(elapsed) * 1000.0L / total);
            EXPECT_EQ(bus.readMmio(kDstat2, true), 1000u - done) << at;
            EXPECT_EQ(bus.readMmio(kDcsrc2, true), kBuffer + (c.sourceFixed ? 0 : done * c.unit)) << at;
            EXPECT_EQ(bus.readMmio(kDcdst2, true), 0x30400000u + (c.destinationFixed ? 0 : done * c.unit)) << at;
        }
        bus.tick(1);
        ASSERT_TRUE(dmaInterrupt());
        EXPECT_EQ(bus.readMmio(kDstat2, true), 0u);
        EXPECT_EQ(bus.readMmio(kDcsrc2, true), kBuffer + (c.sourceFixed ? 0 : 1000 * c.unit));
        EXPECT_EQ(bus.readMmio(kDcdst2, true), 0x30400000u + (c.destinationFixed ? 0 : 1000 * c.unit));
        clearDmaInterrupt();
    }
}

// ---- Auto-reload, STOP, restarts ----------------------------------------------------

TEST_F(IisDma, AutoReloadRestartsBeforeTheInterruptAndStreamsWithoutAGap) {
    constexpr u32 kCount = 600;
    fillRamp(kCount, 100, 3);
    attachSink();
    Transfer t;
    t.tc = kCount;
    t.autoReload = true;
    start(t);
    const u64 total = bus.dma2.totalTicks;
    EXPECT_EQ(runToInterrupt(), total);
    // Already running again when the interrupt shows: the guest's handler
    // only has to refill the half that just played.
    EXPECT_TRUE(bus.dma2.active);
    EXPECT_EQ(bus.readMmio(kDstat2, true), kCount);
    EXPECT_EQ(bus.readMmio(kDcsrc2, true), kBuffer);
    EXPECT_EQ(bus.readMmio(kDmasktrig2, true), 2u);
    EXPECT_EQ(received.size(), kCount);
    clearDmaInterrupt();
    // The guest points the next transfer elsewhere while this one runs.
    bus.writeMmio(kDisrc2, kBuffer + 2 * 10);
    EXPECT_EQ(runToInterrupt(), total);
    ASSERT_EQ(received.size(), 2 * kCount);
    for (u32 i = 0; i < kCount; ++i) {
        ASSERT_EQ(received[i], ramp(i, 100, 3)) << i;
        ASSERT_EQ(received[kCount + i], ramp(i, 100, 3)) << "second transfer still reads the first source " << i;
    }
    clearDmaInterrupt();
    // The third transfer takes the new source.
    runToInterrupt();
    EXPECT_EQ(received[2 * kCount], ramp(10, 100, 3));

    // RELOAD set by the time the running transfer ends: no restart, ON_OFF cleared.
    bus.writeMmio(kDcon2, kCount | (1u << 20) | (1u << 22));
    clearDmaInterrupt();
    runToInterrupt();
    EXPECT_FALSE(bus.dma2.active);
    EXPECT_EQ(bus.readMmio(kDmasktrig2, true), 0u);
    EXPECT_EQ(bus.readMmio(kDstat2, true), 0u);
}

TEST_F(IisDma, StopHandsOverAnEvenCountAndEndsTheTransfer) {
    fillRamp(4096);
    attachSink();
    Transfer t;
    start(t);
    // Run until 256 values have left and 45 more wait.
    while (received.size() + bus.dma2.pending.size() < 256 + 45) bus.tick(bus.ticksUntilEvent());
    ASSERT_EQ(received.size(), 256u);
    ASSERT_EQ(bus.dma2.pending.size(), 45u);
    bus.writeMmio(kDmasktrig2, 4);  // STOP
    EXPECT_EQ(batches.back(), 44u);
    EXPECT_EQ(received.size(), 300u);
    for (u32 i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], ramp(i)) << i;
    EXPECT_EQ(bus.readMmio(kDstat2, true), 0u);
    EXPECT_FALSE(bus.dma2.active);
    EXPECT_EQ(bus.ticksUntilEvent(), 20'000u);
    bus.tick(5'000'000);
    EXPECT_FALSE(dmaInterrupt()) << "a stopped transfer never completes";
    EXPECT_EQ(received.size(), 300u);
    // The channel starts afresh from DISRC2 afterwards.
    bus.writeMmio(kDmasktrig2, 2);
    EXPECT_EQ(bus.readMmio(kDstat2, true), 4096u);
    runToInterrupt();
    EXPECT_EQ(received.size(), 300u + 4096u);
    EXPECT_EQ(received[300], ramp(0));
}

TEST_F(IisDma, TriggerWritesWhileRunningLeaveTheTransferAlone) {
    Transfer t;
    t.tc = 1000;
    start(t);
    const u64 total = bus.dma2.totalTicks;
    bus.tick(total / 2);
    bus.writeMmio(kDcon2, 10 | (1u << 20) | (1u << 22));  // a new count for the next start
    bus.writeMmio(kDmasktrig2, 2);                        // ON_OFF again: nothing happens
    bus.writeMmio(kDmasktrig2, 0);                        // neither bit: stored only
    EXPECT_EQ(bus.readMmio(kDmasktrig2, true), 0u);
    EXPECT_EQ(bus.readMmio(kDstat2, true), 500u);
    bus.tick(total - total / 2 - 1);
    EXPECT_FALSE(dmaInterrupt());
    bus.tick(1);
    EXPECT_TRUE(dmaInterrupt());
}

// ---- What yields no samples ------------------------------------------------------------

TEST_F(IisDma, TransfersThatCannotReachTheSpeakerStillTakeTheirTime) {
    struct Case {
        const char* name;
        u32 source;
        u32 destination;
        u32 tc;
    };
    const Case cases[] = {
        {"destination_not_the_fifo", kBuffer, 0x30400000, 2000},
        {"source_in_boot_sram", 0x00000100, kIisfifo, 2000},
        {"source_runs_past_sdram", 0x31FFFF00, kIisfifo, 2000},
        {"source_beyond_sdram", 0x33000000, kIisfifo, 2000},
        {"source_wraps_the_address_space", 0xFFFFF000, kIisfifo, 0xFFFFF},
    };
    attachSink();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer t;
        t.source = c.source;
        t.destination = c.destination;
        t.tc = c.tc;
        start(t);
        const u64 total = bus.dma2.totalTicks;
        EXPECT_EQ(total, static_cast<u64>(2.0L * c.tc * 20'000'000.0L / 88'200.0L));
        EXPECT_EQ(runToInterrupt(2'000'000'000), total);
        EXPECT_TRUE(received.empty());
        clearDmaInterrupt();
    }
}

TEST_F(IisDma, AbsurdTicksAndEmptyTransfersDoNotUpsetTheChannel) {
    attachSink();
    bus.tick(~u64{0} - 1);  // idle channel, huge jump
    EXPECT_EQ(bus.ticksUntilEvent(), 20'000u);
    Transfer t;
    t.tc = 0;
    start(t);
    EXPECT_EQ(runToInterrupt(), 150'000u);
    EXPECT_TRUE(received.empty());
    clearDmaInterrupt();
    fillRamp(64);
    t.tc = 64;
    start(t);
    bus.tick(~u64{0} - 1);  // one jump over the whole transfer
    EXPECT_TRUE(dmaInterrupt());
    EXPECT_EQ(received.size(), 64u);
    EXPECT_EQ(bus.ticksUntilEvent(), 20'000u);
    // Many single ticks after the end: the idle countdown never reaches zero,
    // so they are all owed.
    bus.openQuietStretch();
    for (int i = 0; i < 1000; ++i) bus.chargeTicks(1);
    EXPECT_EQ(bus.owedTicks, 1000u);
    bus.closeQuietStretch();
}

// ---- The IIS pause -----------------------------------------------------------------------

TEST_F(IisDma, IisSettingsPauseTransfersToTheFifo) {
    struct Case {
        const char* name;
        int iismod;  // -1: not written
        int iiscon;
        bool paused;
    };
    const Case cases[] = {
        {"nothing_written", -1, -1, false},          {"transmit_mode", 0x80, -1, false},
        {"receive_only_mode", 0x40, -1, true},       {"playing", 0x40, 0x21, false},  // IISCON decides once written
        {"interface_disabled", 0x80, 0x20, true},    {"transmit_dma_off", 0x80, 0x01, true},
        {"transmit_channel_idle", 0x80, 0x29, true}, {"other_bits_ignored", 0x80, 0x37 & ~0x08, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus.reset();
        if (c.iismod >= 0) bus.writeMmio(kIismod, static_cast<u32>(c.iismod));
        if (c.iiscon >= 0) bus.writeMmio(kIiscon, static_cast<u32>(c.iiscon));
        EXPECT_EQ(bus.dma2.paused, c.paused);
        for (const u32 destination : {kIisfifo, 0x30400000u}) {
            Transfer t;
            t.tc = 100;
            t.destination = destination;
            start(t);
            const u64 total = bus.dma2.totalTicks;
            const bool holds = c.paused && destination == kIisfifo;
            bus.tick(total);
            EXPECT_EQ(dmaInterrupt(), !holds) << std::hex << destination;
            if (holds) {
                EXPECT_EQ(bus.readMmio(kDstat2, true), 100u);
                EXPECT_EQ(bus.ticksUntilEvent(), 20'000u);
                bus.writeMmio(kDmasktrig2, 4);
            }
            clearDmaInterrupt();
        }
    }
}

TEST_F(IisDma, APausedTransferResumesWhereItStopped) {
    bus.writeMmio(kIismod, kIismodTransmit);
    bus.writeMmio(kIiscon, 0x21);
    Transfer t;
    t.tc = 1000;
    start(t);
    const u64 total = bus.dma2.totalTicks;
    bus.tick(total / 4);
    bus.writeMmio(kIiscon, 0x01);  // transmit DMA off
    const u32 held = bus.readMmio(kDstat2, true);
    EXPECT_EQ(held, 1000u - static_cast<u32>((total / 4) * 1000 / total));
    bus.tick(total * 10);
    EXPECT_FALSE(dmaInterrupt());
    EXPECT_EQ(bus.readMmio(kDstat2, true), held);
    bus.writeMmio(kIiscon, 0x21);
    bus.tick(total - total / 4 - 1);
    EXPECT_FALSE(dmaInterrupt());
    bus.tick(1);
    EXPECT_TRUE(dmaInterrupt());
}

// ---- Clock changes ------------------------------------------------------------------------

struct BoundaryCase {
    const char* name;
    u32 address;
    u32 value;
};

class AudioClockBoundary : public IisDma, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(AudioClockBoundary, WritesHandOverEveryPendingPairFirst) {
    const BoundaryCase c = GetParam();
    bus.writeMmio(kIismod, kIismodTransmit);
    bus.writeMmio(kIiscon, kIisconPlaying);
    fillRamp(4096);
    attachSink();
    Transfer t;
    start(t);
    while (received.size() + bus.dma2.pending.size() < 256 + 77) bus.tick(bus.ticksUntilEvent());
    ASSERT_EQ(bus.dma2.pending.size(), 77u);
    bus.writeMmio(c.address, c.value);
    EXPECT_EQ(batches.back(), 76u);
    EXPECT_EQ(bus.dma2.pending.size(), 1u) << "the odd value waits for its partner";
    for (u32 i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], ramp(i)) << i;
    // Storage-only IIS registers hand nothing over.
    const std::size_t calls = batches.size();
    bus.writeMmio(kIisfcon, 0x200);
    bus.writeMmio(kIisfifo, 0x1234);
    EXPECT_EQ(batches.size(), calls);
    EXPECT_EQ(bus.readMmio(kIisfifo, true), 0x1234u);
}

INSTANTIATE_TEST_SUITE_P(Registers, AudioClockBoundary,
                         ::testing::Values(BoundaryCase{"mpllcon", kMpllcon, 0x5C080},
                                           BoundaryCase{"clkslow", kClkslow, 4}, BoundaryCase{"clkdivn", kClkdivn, 0},
                                           BoundaryCase{"iiscon", kIiscon, kIisconPlaying},
                                           BoundaryCase{"iismod", kIismod, kIismodTransmit},
                                           BoundaryCase{"iispsr", kIispsr, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IisDma, ClockChangesRepaceTheRestOfTheTransfer) {
    clock50MHz();
    bus.writeMmio(kIismod, kIismodTransmit);
    bus.writeMmio(kIiscon, kIisconPlaying);
    bus.writeMmio(kIispsr, 8 << 5);  // 21,701 Hz
    fillRamp(4096);
    attachSink();
    Transfer t;
    start(t);
    const u64 oldTotal = bus.dma2.totalTicks;
    ASSERT_EQ(oldTotal, 1'887'470u);
    bus.tick(700'001);
    const u64 oldRemaining = oldTotal - 700'001;
    const std::size_t beforeChange = received.size() + bus.dma2.pending.size();

    // PDIVN off: PCLK 100 MHz, the codec clock doubles. 4 x 100e6 / 2304
    // bytes per second, in whole bytes.
    bus.writeMmio(kClkdivn, 2);
    ASSERT_EQ(bus.clocks.pclk, 100'000'000u);
    EXPECT_EQ(bus.getAudioSampleRate(), 43'402u);
    const u64 bytesPerSecond = 400'000'000ull / 2304;
    const u64 newTotal = 8192ull * 20'000'000ull / bytesPerSecond;
    EXPECT_EQ(newTotal, 943'719u);
    EXPECT_EQ(bus.dma2.totalTicks, newTotal);
    const u64 newRemaining =
        static_cast<u64>(std::floor(static_cast<long double>(oldRemaining) * newTotal / oldTotal + 0.5L));
    EXPECT_EQ(runToInterrupt(), newRemaining);
    // Every sample came out exactly once, in order, across the change.
    ASSERT_EQ(received.size(), 4096u);
    for (u32 i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], ramp(i)) << i;
    EXPECT_GT(beforeChange, 1000u);

    // The default rate does not depend on PCLK: without IISPSR nothing is re-paced.
    bus.reset();
    Transfer u;
    start(u);
    bus.tick(1000);
    bus.writeMmio(kClkdivn, 3);
    bus.writeMmio(kMpllcon, 0x5C080);
    EXPECT_EQ(bus.dma2.totalTicks, 1'857'596u);
    EXPECT_EQ(bus.dma2.remaining(), 1'857'596u - 1000u);
}

TEST_F(IisDma, ResetIdlesTheChannelAndForgetsTheIisSetting) {
    bus.writeMmio(kIispsr, 8 << 5);
    bus.writeMmio(kIiscon, 0x01);
    attachSink();
    fillRamp(512);
    Transfer t;
    t.destination = 0x30400000;
    start(t);
    bus.tick(100'000);
    bus.reset();
    EXPECT_FALSE(bus.dma2.active);
    EXPECT_TRUE(bus.dma2.pending.empty());
    EXPECT_FALSE(bus.dma2.paused);
    EXPECT_EQ(bus.getAudioSampleRate(), 22'050u);
    EXPECT_EQ(bus.ticksUntilEvent(), 20'000u);
    EXPECT_EQ(bus.readMmio(kDstat2, true), 0u);
    bus.tick(10'000'000);
    EXPECT_FALSE(dmaInterrupt());
    // The sink stays installed across the reset: the next transfer streams.
    fillRamp(512);
    Transfer u;
    u.tc = 512;
    start(u);
    runToInterrupt();
    EXPECT_EQ(received.size(), 512u);
}

}  // namespace
}  // namespace zelmorvant
