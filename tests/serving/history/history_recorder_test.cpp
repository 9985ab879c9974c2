// The recorder between the item space's journal and the store: what it records of each leaf, from
// device threads writing at once, and what it does when it falls behind. Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "serving/history/recorder.h"
#include "tests/win/test_environment.h"

namespace {

using namespace serving::history;
using opckit::AddressSpace;

const Ticks kBase = [] {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return Ticks(fileTimeTicks(now)) - 3600ll * 10000000;
}();

struct Recording : ::testing::Test {
    Recording() : diagnostics(items) {
        items.finalConstruct(u".");
        diagnostics.finalConstruct(u".");
        items.addBranch(u"D");
        items.addBranch(u"D.C");
        value = &items.addLeaf(u"D.C.value");
        freq = &items.addLeaf(u"D.C.freq");
        name = &items.addLeaf(u"D.C.name");
    }
    void start(std::size_t journalCapacity = opckit::ChangeJournal::kDefaultCapacity) {
        items.keepJournal(journalCapacity);
        StoreSettings settings;
        settings.path = folder / "history.sqlite";
        std::string error;
        auto store = Store::open(settings, error);
        ASSERT_NE(store, nullptr) << error;
        recorder = std::make_unique<Recorder>(items, std::move(store), &diagnostics);
    }
    // `ticks` after an hour ago: before the moment of any quality change the test makes.
    void write(opckit::Tag& tag, win::OwnedVariant v, std::int64_t ticks,
               WORD quality = opckit::kQualityGood) {
        ticks += kBase;
        const FILETIME at{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        opckit::AddressSpace::Access access = items.access();
        access.exchangeValue(tag, v, quality, at);
    }
    std::vector<Sample> history(std::u16string_view path) {
        std::vector<Sample> out;
        std::string error;
        EXPECT_TRUE(recorder->store().readRaw(path, std::numeric_limits<Ticks>::min(),
                                              std::numeric_limits<Ticks>::max(), false, nullptr, 0,
                                              out, error));
        return out;
    }

    testing_env::TempFolder folder;
    opckit::AddressSpace items;
    opckit::AddressSpace diagnostics;
    opckit::Tag* value;
    opckit::Tag* freq;
    opckit::Tag* name;
    std::unique_ptr<Recorder> recorder;
};

TEST_F(Recording, ValuesEveryWriteOtherLeavesOnChangeQualityWithItsMoment) {
    start();
    write(*value, win::OwnedVariant(1.0f), 100);
    write(*value, win::OwnedVariant(1.0f), 200);  // the same value again: still recorded
    write(*freq, win::OwnedVariant(50.0f), 100);
    write(*freq, win::OwnedVariant(50.0f), 200);  // unchanged: not recorded
    write(*freq, win::OwnedVariant(50.5f), 300);
    write(*name, win::OwnedVariant(u"Flow"), 100);
    write(*name, win::OwnedVariant(u"Flow"), 200);
    {
        opckit::AddressSpace::Access access = items.access();
        access.setBranchQuality(access.getBranch(u"D"), 24);
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const std::int64_t later = Ticks(fileTimeTicks(now)) - kBase + 1;
    write(*freq, win::OwnedVariant(50.5f), later);  // good again with the same value: recorded
    recorder->sync();

    const std::vector<Sample> values = history(u"D.C.value");
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].time, kBase + 100);
    EXPECT_EQ(values[1].time, kBase + 200);
    EXPECT_EQ(values[2].quality, 24);
    EXPECT_EQ(values[2].value.fltVal, 1.0f);  // the value the leaf kept
    EXPECT_GT(values[2].time, kBase + 400);   // the moment it went bad, not the leaf's stamp
    const std::vector<Sample> freqs = history(u"D.C.freq");
    ASSERT_EQ(freqs.size(), 4u);
    EXPECT_EQ(freqs[0].value.fltVal, 50.0f);
    EXPECT_EQ(freqs[1].value.fltVal, 50.5f);
    EXPECT_EQ(freqs[2].quality, 24);
    EXPECT_EQ(freqs[3].quality, opckit::kQualityGood);
    EXPECT_EQ(freqs[3].time, kBase + later);
    ASSERT_EQ(history(u"D.C.name").size(), 2u);  // one text, one quality change

    // The counts are published in the diagnostics folder, which is never recorded itself.
    opckit::LeafSnapshot recorded;
    ASSERT_TRUE(diagnostics.snapshot(u"Diagnostics.History.recorded", recorded));
    EXPECT_EQ(recorded.value.ullVal, 9u);
    EXPECT_TRUE(history(u"Diagnostics.History.recorded").empty());
}

TEST_F(Recording, EveryWriteOfManyDeviceThreadsIsRecordedOnceInOrder) {
    start();
    constexpr int kThreads = 3;
    constexpr int kWrites = 5000;
    std::vector<opckit::Tag*> leaves;
    for (int t = 0; t < kThreads; ++t) {
        items.addBranch(u"T" + std::u16string(1, char16_t(u'0' + t)));
        leaves.push_back(&items.addLeaf(u"T" + std::u16string(1, char16_t(u'0' + t)) + u".value"));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 1; i <= kWrites; ++i) {
                write(*leaves[t], win::OwnedVariant(float(i)), i * 10,
                      i % 100 == 0 ? 24 : opckit::kQualityGood);
                if (i % 64 == 0) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    recorder->sync();
    for (int t = 0; t < kThreads; ++t) {
        const std::vector<Sample> got = history(leaves[t]->getID());
        ASSERT_EQ(got.size(), std::size_t(kWrites));
        for (int i = 0; i < kWrites; ++i) {
            EXPECT_EQ(got[i].value.fltVal, float(i + 1));
            EXPECT_EQ(got[i].time, kBase + (i + 1) * 10);
            EXPECT_EQ(got[i].quality, (i + 1) % 100 == 0 ? 24 : opckit::kQualityGood);
        }
    }
    EXPECT_EQ(recorder->store().counts().dropped, 0u);
}

TEST_F(Recording, ARecorderThatFallsBehindDropsTheOldestCountsThemAndSaysSoOnce) {
    testing_env::LogCapture log;
    start(64);
    {
        // The store held, as a slow disk would: the device thread goes on writing.
        std::unique_lock<std::mutex> held = recorder->store().lock();
        // Whether the recorder took a batch before it blocked or not, more than two rings'
        // worth of writes run over what it has not taken.
        write(*value, win::OwnedVariant(0.0f), 1);
        for (int i = 1; i <= 500; ++i) {
            write(*value, win::OwnedVariant(float(i)), 1 + i);
        }
    }
    recorder->sync();
    write(*value, win::OwnedVariant(501.0f), 502);
    recorder->sync();
    const std::vector<Sample> got = history(u"D.C.value");
    const std::uint64_t dropped = recorder->store().counts().dropped;
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(got.size() + dropped, 502u);
    EXPECT_EQ(got.back().value.fltVal, 501.0f);  // the newest kept
    const std::string said = log.text();
    EXPECT_EQ(said.find("fell behind"), said.rfind("fell behind")) << said;
    EXPECT_NE(said.find("fell behind"), std::string::npos) << said;
    EXPECT_NE(said.find("caught up"), std::string::npos) << said;
    opckit::LeafSnapshot counted;
    ASSERT_TRUE(diagnostics.snapshot(u"Diagnostics.History.dropped", counted));
    EXPECT_EQ(counted.value.ullVal, dropped);
}

}  // namespace
