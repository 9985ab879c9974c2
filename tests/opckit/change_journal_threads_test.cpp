// Device threads writing while consumers read the change journal; run under ThreadSanitizer too.
// Every write is numbered, so each consumer can tell that it saw every write of every leaf in
// order, or was told exactly how many it lost.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/opckit/address_space.h"

namespace {

using opckit::AddressSpace;

constexpr int kWriters = 3;
constexpr int kLeavesPerWriter = 4;
constexpr unsigned kWritesPerWriter = 30000;

struct Seen {
    std::uint64_t entries = 0;
    std::uint64_t lost = 0;
    int outOfOrder = 0;
    int gaps = 0;
};

// Reads until the writers are done and the journal is drained. A consumer told of a loss
// accepts a jump in each leaf's numbers; otherwise each leaf's numbers go up by one.
Seen consume(opckit::JournalCursor& cursor, const std::vector<opckit::Tag*>& leaves,
             const std::atomic<int>& writersLeft, std::size_t batch) {
    Seen seen;
    std::vector<float> last(leaves.size(), 0.0f);
    // Leaves whose next entry may jump: a loss came since their last one.
    std::vector<bool> excused(leaves.size(), false);
    std::vector<opckit::JournalEntry> got;
    for (;;) {
        const bool done = writersLeft.load() == 0;
        got.clear();
        const std::uint64_t lost = cursor.take(got, batch);
        seen.lost += lost;
        if (lost > 0) {
            excused.assign(leaves.size(), true);
        }
        for (const opckit::JournalEntry& entry : got) {
            std::size_t i = 0;
            while (leaves[i] != entry.leaf) {
                ++i;
            }
            ++seen.entries;
            if (entry.kind == opckit::JournalEntry::kQuality) {
                // Carries the value the leaf kept: the last one seen.
                seen.outOfOrder += entry.number.r4 != last[i] && !excused[i];
                continue;
            }
            if (entry.number.r4 <= last[i]) {
                ++seen.outOfOrder;
            } else if (entry.number.r4 != last[i] + 1 && !excused[i]) {
                ++seen.gaps;
            }
            last[i] = entry.number.r4;
            excused[i] = false;
        }
        if (done && got.empty()) {
            return seen;
        }
        if (got.empty()) {
            std::this_thread::yield();
        }
    }
}

TEST(ChangeJournalThreads, ConsumersSeeEveryWriteInOrderOrAreToldWhatTheyLost) {
    AddressSpace space;
    space.finalConstruct(u".");
    std::vector<opckit::Tag*> leaves;
    for (int i = 0; i < kWriters * kLeavesPerWriter; ++i) {
        const std::string digits = std::to_string(i);
        leaves.push_back(&space.addLeaf(u"v" + std::u16string(digits.begin(), digits.end())));
    }
    opckit::ChangeJournal& journal = space.keepJournal(1024);
    auto keen = journal.open();
    auto lazy = journal.open();

    std::atomic<int> writersLeft{kWriters};
    Seen keenSeen;
    Seen lazySeen;
    std::thread keenReader([&] { keenSeen = consume(*keen, leaves, writersLeft, 100000); });
    std::thread lazyReader([&] { lazySeen = consume(*lazy, leaves, writersLeft, 7); });
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (unsigned k = 0; k < kWritesPerWriter; ++k) {
                opckit::Tag& tag = *leaves[w * kLeavesPerWriter + k % kLeavesPerWriter];
                win::OwnedVariant value(float(k / kLeavesPerWriter + 1));
                AddressSpace::Access access = space.access();
                access.exchangeValue(tag, value, opckit::kQualityGood, FILETIME{k, 0});
                if (k % 1000 == 999) {
                    access.setQuality(tag, k % 2000 == 999 ? 24 : opckit::kQualityGood);
                }
                if (k % 16 == 0) {
                    // Lets the consumers in now and then, as device threads waiting on a bus do.
                    std::this_thread::yield();
                }
            }
            --writersLeft;
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    keenReader.join();
    lazyReader.join();

    const std::uint64_t written = journal.written();
    EXPECT_GE(written, std::uint64_t(kWriters) * kWritesPerWriter);
    for (const Seen* seen : {&keenSeen, &lazySeen}) {
        EXPECT_EQ(seen->outOfOrder, 0);
        EXPECT_EQ(seen->gaps, 0);
        EXPECT_EQ(seen->entries + seen->lost, written);
    }
    EXPECT_EQ(journal.lost(), keenSeen.lost + lazySeen.lost);
    std::printf("journal: %llu written, keen consumer lost %llu, lazy one %llu\n",
                static_cast<unsigned long long>(written),
                static_cast<unsigned long long>(keenSeen.lost),
                static_cast<unsigned long long>(lazySeen.lost));
}

}  // namespace
