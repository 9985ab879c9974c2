// Writers, adders and readers on one address space at once; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/opckit/address_space.h"

namespace {

using opckit::AddressSpace;

constexpr int kLeaves = 32;
constexpr int kWritesPerWriter = 20000;

std::u16string number(unsigned n) {
    const std::string digits = std::to_string(n);
    return std::u16string(digits.begin(), digits.end());
}

// Every write carries its number three times: as the text, as the time stamp and as the
// parity of the quality, so a reader can tell a torn or half-replaced leaf.
void writeNumbered(AddressSpace& space, opckit::Tag& tag, unsigned n) {
    win::OwnedVariant value(number(n));
    {
        AddressSpace::Access access = space.access();
        access.exchangeValue(tag, value, n % 2 ? opckit::kQualityGood : 8, FILETIME{n, 0});
    }
}

bool consistent(const opckit::LeafSnapshot& snap) {
    if (snap.version == 0) {
        return snap.value.vt == VT_EMPTY;
    }
    const unsigned n = snap.timeStamp.dwLowDateTime;
    return snap.value.vt == VT_BSTR && win::bstrText(snap.value.bstrVal) == number(n) &&
           snap.quality == (n % 2 ? opckit::kQualityGood : 8);
}

TEST(AddressSpaceThreads, ReadersNeverSeeAHalfWrittenLeafWhileTheTreeGrows) {
    AddressSpace space;
    space.finalConstruct(u".");
    space.addBranch(u"B");
    std::vector<opckit::Tag*> leaves;
    for (int i = 0; i < kLeaves; ++i) {
        leaves.push_back(&space.addLeaf(u"B.v" + number(i)));
    }

    std::atomic<int> writersLeft{2};
    std::atomic<int> torn{0};
    std::atomic<int> unsorted{0};
    std::atomic<int> versionWentBack{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (unsigned k = 1; k <= kWritesPerWriter; ++k) {
                writeNumbered(space, *leaves[(k * 7 + w) % kLeaves], w * 1000000 + k);
            }
            writersLeft.fetch_sub(1);
        });
    }
    threads.emplace_back([&] {  // the tree grows while everyone works
        for (int i = 0; writersLeft.load() > 0 && i < 2000; ++i) {
            AddressSpace::Access access = space.access();
            access.addLeaf(u"B.w" + number(i));
        }
    });
    threads.emplace_back([&] {  // snapshots in batches, one lock per batch
        std::vector<std::uint64_t> seen(kLeaves, 0);
        while (writersLeft.load() > 0) {
            AddressSpace::Access access = space.access();
            for (int i = 0; i < kLeaves; ++i) {
                const opckit::LeafSnapshot snap = access.snapshot(*leaves[i]);
                torn += consistent(snap) ? 0 : 1;
                versionWentBack += snap.version < seen[i] ? 1 : 0;
                seen[i] = snap.version;
            }
        }
    });
    threads.emplace_back([&] {  // browses and polls versions without the lock
        std::uint64_t lastStructure = 0;
        while (writersLeft.load() > 0) {
            std::uint64_t sum = 0;
            for (const opckit::Tag* tag : leaves) {
                sum += tag->version();
            }
            EXPECT_GE(sum, 0u);
            const std::uint64_t structure = space.structureVersion();
            if (structure == lastStructure) {
                continue;
            }
            lastStructure = structure;
            std::vector<opckit::BrowseEntry> children;
            ASSERT_TRUE(space.browse(u"B", children));
            for (std::size_t i = 1; i < children.size(); ++i) {
                unsorted += children[i - 1].name < children[i].name ? 0 : 1;
            }
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(unsorted.load(), 0);
    EXPECT_EQ(versionWentBack.load(), 0);
    EXPECT_EQ(space.writeCount(), 2u * kWritesPerWriter);
    for (const opckit::Tag* tag : leaves) {
        EXPECT_TRUE(consistent(space.snapshot(*tag)));
    }
}

}  // namespace
