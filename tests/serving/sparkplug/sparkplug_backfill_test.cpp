// Store and forward's bookkeeping over a real history file: what was sent (the delivered
// position and the stretches sent live during a drain), the backlog a session owes, the boundary
// waiting for the recorder, sessions ending in the middle of a drain, and restarts.
#include "serving/sparkplug/backfill.h"

#include <gtest/gtest.h>

#include <cstring>

#include "serving/history/history_store.h"
#include "tests/win/test_environment.h"

namespace {

using namespace serving;
using sparkplug::Backfill;
using sparkplug::Delivered;

TEST(Delivered, StretchesMergeAndTheDeliveredPositionCatchesUp) {
    struct Case {
        const char* name;
        std::vector<Delivered::Stretch> adds;
        std::uint64_t through;
        std::vector<Delivered::Stretch> stretches;
    };
    const Case cases[] = {
        {"contiguous", {{1, 10}, {11, 20}}, 20, {}},
        {"a stretch above", {{1, 10}, {20, 30}}, 10, {{20, 30}}},
        {"the gap filled", {{1, 10}, {20, 30}, {11, 19}}, 30, {}},
        {"partly below", {{1, 10}, {5, 15}}, 15, {}},
        {"below: nothing", {{1, 10}, {3, 7}}, 10, {}},
        {"two stretches join", {{40, 50}, {20, 30}, {31, 39}}, 0, {{20, 50}}},
        {"the drain passes two stretches", {{20, 30}, {40, 50}, {1, 45}}, 50, {}},
        {"empty", {{9, 8}}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Delivered d;
        for (const auto& [first, last] : c.adds) {
            d.add(first, last);
        }
        EXPECT_EQ(d.through(), c.through);
        EXPECT_EQ(d.stretches(), c.stretches);
        EXPECT_EQ(Delivered::fromMarks(d.toMarks("p."), "p."), d);
        for (std::uint64_t s = 0; s < 60; ++s) {
            bool in = s <= c.through;
            for (const auto& [first, last] : c.stretches) {
                in = in || (s >= first && s <= last);
            }
            EXPECT_EQ(d.contains(s), in) << s;
        }
    }
    // Marks that are not ours or make no sense are left out.
    const Delivered read = Delivered::fromMarks({{"p.through", 5},
                                                 {"p.stretch.x", 9},
                                                 {"p.stretch.00000000000000000020", 10},
                                                 {"p.stretch.00000000000000000030", 35},
                                                 {"other", 99}},
                                                "p.");
    EXPECT_EQ(read.through(), 5u);
    EXPECT_EQ(read.stretches(), (std::vector<Delivered::Stretch>{{30, 35}}));
}

// A history file and a journal played by hand: write(j) records journal entry j.
struct BackfillTest : ::testing::Test {
    void reopen() {
        store.reset();
        history::StoreSettings s;
        s.path = folder / "history.sqlite";
        std::string error;
        store = history::Store::open(s, error);
        ASSERT_NE(store, nullptr) << error;
        base = store->livePosition().base;
    }
    void SetUp() override { reopen(); }

    // Journal entries [from, to) written; those `recorded` into the history, taken up to `to`.
    void write(std::uint64_t from, std::uint64_t to, bool recorded = true) {
        for (std::uint64_t j = from; j < to; ++j) {
            if (recorded) {
                history::RawSample raw;
                FILETIME now;
                GetSystemTimeAsFileTime(&now);
                raw.time = static_cast<history::Ticks>(fileTimeTicks(now));
                raw.sequence = j;
                raw.quality = 0xC0;
                raw.vt = VT_R4;
                const float v = static_cast<float>(j);
                std::uint32_t bits;
                std::memcpy(&bits, &v, sizeof bits);
                raw.bits = bits;
                store->append(store->leaf(j % 2 ? u"D.odd" : u"D.even"), raw);
            }
        }
        {
            auto lock = store->lock();
            store->takenLocked(to);
        }
        ASSERT_TRUE(store->flush());
    }

    // Takes the backlog as the publisher would, writing all of it, until it is drained or
    // `most` changes came; returns the sequences sent.
    std::vector<std::uint64_t> drain(Backfill& b, std::size_t most = SIZE_MAX,
                                     bool written = true) {
        std::vector<std::uint64_t> sent;
        for (int round = 0; round < 100000 && b.draining() && sent.size() < most; ++round) {
            std::vector<history::Change> out;
            if (b.take(std::min<std::size_t>(most - sent.size(), 7), out)) {
                for (const history::Change& c : out) {
                    sent.push_back(c.sample.sequence);
                }
                b.handed();
            }
            if (written) {
                b.allWritten();
            }
        }
        return sent;
    }

    std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to, std::uint64_t b) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t j = from; j < to; ++j) {
            out.push_back(b + j);
        }
        return out;
    }

    static constexpr std::uint64_t kFast = 1000000000;  // a rate that never holds back a test
    testing_env::TempFolder folder;
    std::unique_ptr<history::Store> store;
    std::uint64_t base = 0;
};

TEST_F(BackfillTest, TheFirstSessionOwesNothingAndAnOutageIsSentOnceUpToTheBoundary) {
    write(0, 10);  // before any session: its births tell the values
    Backfill b(store.get(), kFast);
    b.sessionBorn(10);
    EXPECT_FALSE(b.draining());
    write(10, 20);
    b.liveHanded(20);
    b.allWritten();
    b.sessionEnded();  // the broker went away
    write(20, 30);
    write(30, 35, false);  // passed over by the recorder: gaps
    write(35, 40);
    // Born at 45 while the recorder has only reached 40: the backlog waits for it.
    b.sessionBorn(45);
    ASSERT_TRUE(b.draining());
    std::vector<history::Change> none;
    EXPECT_FALSE(b.take(100, none));
    write(40, 45);
    std::vector<std::uint64_t> expect = range(20, 30, base);
    const std::vector<std::uint64_t> tail = range(35, 45, base);
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(drain(b), expect);
    EXPECT_FALSE(b.draining());
    EXPECT_EQ(b.delivered().through(), base + 44);
    // Live goes on from the boundary, and the position with it.
    write(45, 50);
    b.liveHanded(50);
    b.allWritten();
    EXPECT_EQ(b.delivered().through(), base + 49);
    EXPECT_TRUE(b.delivered().stretches().empty());
}

TEST_F(BackfillTest, ARestartOrASecondOutageInTheMiddleOfADrainSendsNothingTwiceAndNothingLess) {
    {
        Backfill b(store.get(), kFast);
        b.sessionBorn(0);
        b.sessionEnded();
    }
    write(0, 100);  // the outage's changes
    std::vector<std::uint64_t> sent;
    {
        Backfill b(store.get(), kFast);
        b.sessionBorn(100);
        sent = drain(b, 30);
        ASSERT_EQ(sent.size(), 30u);
        write(100, 120);  // live, sent beside the drain
        b.liveHanded(120);
        b.allWritten();
        // Handed over but not written when the connection went: sent again later.
        std::vector<history::Change> lost;
        ASSERT_TRUE(b.take(5, lost));
        b.handed();
        b.sessionEnded();  // a second outage
        EXPECT_EQ(b.delivered().through(), base + 29);
        EXPECT_EQ(b.delivered().stretches(),
                  (std::vector<Delivered::Stretch>{{base + 100, base + 119}}));
    }
    write(120, 150);
    {
        // A new session of the same run: the rest of the first outage, then the second.
        Backfill b(store.get(), kFast);
        b.sessionBorn(150);
        const std::vector<std::uint64_t> more = drain(b, 40);
        sent.insert(sent.end(), more.begin(), more.end());
        b.liveHanded(160);
        write(150, 160);
        b.allWritten();
        // Killed here: the position saved a moment ago is what the next run finds.
        b.save(true);
    }
    const std::uint64_t oldBase = base;
    reopen();  // the restart: sequences go on above every mark
    EXPECT_GT(base, oldBase + 159);
    write(0, 10);  // the new run's changes before its first session
    Backfill b(store.get(), kFast);
    b.sessionBorn(10);
    const std::vector<std::uint64_t> rest = drain(b);
    sent.insert(sent.end(), rest.begin(), rest.end());
    std::vector<std::uint64_t> expect = range(0, 100, oldBase);
    for (std::uint64_t s : range(120, 150, oldBase)) {
        expect.push_back(s);
    }
    for (std::uint64_t s : range(0, 10, base)) {
        expect.push_back(s);
    }
    EXPECT_EQ(sent, expect);
    EXPECT_EQ(b.delivered().through(), base + 9);
    EXPECT_TRUE(b.delivered().stretches().empty());
}

// Changes of a device waiting for its birth are held: delivered once their birth went out and was
// written, or else left, as gaps, to the next session's backlog, with nothing around them again.
TEST_F(BackfillTest, HeldChangesAreGapsUntilTheyAreWrittenAndTheNextSessionFillsThem) {
    Backfill b(store.get(), kFast);
    b.sessionBorn(10);
    write(10, 20);
    b.liveHanded(20, {12, 13, 17});
    b.allWritten();
    EXPECT_EQ(b.delivered().through(), base + 11);
    EXPECT_EQ(b.delivered().stretches(),
              (std::vector<Delivered::Stretch>{{base + 14, base + 16}, {base + 18, base + 19}}));
    write(20, 25);
    b.liveHanded(25, {13, 17});  // 12 went with a birth, but the connection has not written it
    b.sessionEnded();
    EXPECT_EQ(b.delivered().through(), base + 11);
    write(25, 30);
    b.sessionBorn(30);
    EXPECT_EQ(drain(b),
              (std::vector<std::uint64_t>{base + 12, base + 13, base + 17, base + 20, base + 21,
                                          base + 22, base + 23, base + 24, base + 25, base + 26,
                                          base + 27, base + 28, base + 29}));
    // Held again in this session, then handed with the birth and written.
    write(30, 35);
    b.liveHanded(35, {31, 33});
    b.allWritten();
    EXPECT_EQ(b.delivered().stretches(),
              (std::vector<Delivered::Stretch>{{base + 32, base + 32}, {base + 34, base + 34}}));
    b.liveHanded(35, {});
    b.allWritten();
    EXPECT_EQ(b.delivered().through(), base + 34);
    EXPECT_TRUE(b.delivered().stretches().empty());
}

TEST_F(BackfillTest, TheRateBoundsEachTakeAndNoHistoryMeansNoForwarding) {
    {
        Backfill b(store.get(), kFast);
        b.sessionBorn(0);
        b.sessionEnded();
    }
    write(0, 5000);
    Backfill slow(store.get(), 1000);  // a second's worth is never taken at once
    slow.sessionBorn(5000);
    std::vector<history::Change> out;
    for (int i = 0; i < 50 && out.empty(); ++i) {
        slow.take(5000, out);
    }
    EXPECT_LE(out.size(), 250u);  // at most a quarter of a second's credit at once
    Backfill off(nullptr, kFast);
    EXPECT_FALSE(off.on());
    off.sessionBorn(10);
    EXPECT_FALSE(off.draining());
    EXPECT_FALSE(off.take(10, out));
}

}  // namespace
