#include "platform/opckit/address_space.h"
#include "platform/win/variant_test_seam.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using opckit::AddressSpace;

enum class Outcome { Added, InvalidName, NotExist, IsExist, NotFinal };

struct AddCase {
    std::u16string path;
    Outcome branch;  // result of addBranch
    Outcome leaf;    // result of addLeaf
    std::u16string parent;
};

template <class Add>
Outcome outcomeOf(Add&& add) {
    try {
        add();
        return Outcome::Added;
    } catch (const opckit::InvalidBranchName&) {
        return Outcome::InvalidName;
    } catch (const opckit::InvalidLeafName&) {
        return Outcome::InvalidName;
    } catch (const opckit::NotExistTag&) {
        return Outcome::NotExist;
    } catch (const opckit::IsExistTag&) {
        return Outcome::IsExist;
    } catch (const opckit::NotFinalConstruct&) {
        return Outcome::NotFinal;
    }
}

// A space with branches "A", "A.B" and leaves "A.x", "top".
void populate(AddressSpace& space) {
    space.finalConstruct(u".");
    space.addBranch(u"A");
    space.addBranch(u"A.B");
    space.addLeaf(u"A.x");
    space.addLeaf(u"top");
}

std::vector<AddCase> namingCases() {
    constexpr auto Added = Outcome::Added, Invalid = Outcome::InvalidName,
                   NotExist = Outcome::NotExist, IsExist = Outcome::IsExist;
    const std::u16string loneHigh(1, char16_t(0xD800));
    const std::u16string loneLow(1, char16_t(0xDC00));
    return {
        {u"", Invalid, Invalid, u""},
        {u"A..B", Invalid, Invalid, u""},
        {u"..", Invalid, Invalid, u""},
        {u"A..", Invalid, Invalid, u""},
        {u"..A", Invalid, Invalid, u""},
        {u"Z..A.B", Invalid, Invalid, u""},  // refused even though its parent is missing
        {u".A", Invalid, Invalid, u""},
        {u".", Invalid, Invalid, u""},
        {u"A.", Invalid, Invalid, u""},
        {u"A.B.", Invalid, Invalid, u""},
        {u"C", Added, Added, u""},
        {u"A.C", Added, Added, u"A"},
        {u"A.B.C", Added, Added, u"A.B"},
        {u"a", Added, Added, u""},   // case counts
        {u" A", Added, Added, u""},  // no trimming
        {u"A. x", Added, Added, u"A"},
        {loneHigh, Added, Added, u""},  // not valid UTF-16, still just code units
        {u"A." + loneLow + loneHigh, Added, Added, u"A"},
        {u"Z.C", NotExist, NotExist, u""},
        {u"a.C", NotExist, NotExist, u""},
        {u"A.x.C", NotExist, NotExist, u""},  // the parent is a leaf
        {u"A.b.C", NotExist, NotExist, u""},
        {u"A", IsExist, IsExist, u""},
        {u"A.B", IsExist, IsExist, u""},
        {u"A.x", IsExist, IsExist, u""},
        {u"top", IsExist, IsExist, u""},
    };
}

TEST(AddressSpaceNaming, AddsAndRefusalsFollowTheNamingRules) {
    for (const AddCase& c : namingCases()) {
        for (const bool asLeaf : {false, true}) {
            SCOPED_TRACE(std::string(c.path.begin(), c.path.end()) +
                         (asLeaf ? " leaf" : " branch"));
            AddressSpace space;
            populate(space);
            const auto nodesBefore = space.structureVersion();
            const Outcome got = outcomeOf([&] {
                if (asLeaf) {
                    const opckit::Tag& tag = space.addLeaf(c.path);
                    EXPECT_EQ(tag.getID(), c.path);
                    EXPECT_EQ(tag.parent().getID(), c.parent);
                } else {
                    const opckit::Branch& branch = space.addBranch(c.path);
                    EXPECT_EQ(branch.getID(), c.path);
                    ASSERT_NE(branch.parent(), nullptr);
                    EXPECT_EQ(branch.parent()->getID(), c.parent);
                }
            });
            EXPECT_EQ(got, asLeaf ? c.leaf : c.branch);
            if (got == Outcome::Added) {
                EXPECT_EQ(space.isExistLeaf(c.path), asLeaf);
                EXPECT_EQ(space.isExistBranch(c.path), !asLeaf);
            } else {
                EXPECT_EQ(space.structureVersion(), nodesBefore) << "a refusal changed the space";
            }
        }
    }
}

TEST(AddressSpaceNaming, EveryAddBeforeTheFinalConstructionIsRefused) {
    AddressSpace space;
    for (const AddCase& c : namingCases()) {
        EXPECT_EQ(outcomeOf([&] { space.addBranch(c.path); }), Outcome::NotFinal);
        EXPECT_EQ(outcomeOf([&] { space.addLeaf(c.path); }), Outcome::NotFinal);
    }
    EXPECT_FALSE(space.isExistBranch(u""));
    EXPECT_THROW(space.getBranch(u""), opckit::NotFinalConstruct);
    EXPECT_THROW(space.getLeaf(u"A"), opckit::NotFinalConstruct);
    EXPECT_FALSE(space.isFinalConstructed());
}

TEST(AddressSpaceNaming, DelimiterIsFixedOnce) {
    AddressSpace space;
    EXPECT_THROW(space.finalConstruct(u""), opckit::Exception);
    EXPECT_THROW(space.finalConstruct(u".."), opckit::Exception);
    space.finalConstruct(u"/");
    space.finalConstruct(u"/");
    EXPECT_THROW(space.finalConstruct(u"."), opckit::Exception);
    space.addBranch(u"A.B");  // "." is an ordinary character here
    space.addLeaf(u"A.B/v");
    EXPECT_EQ(space.getLeaf(u"A.B/v").getName(), u"v");
    EXPECT_THROW(space.addLeaf(u"A.B//v"), opckit::InvalidLeafName);
}

TEST(AddressSpaceLookup, RootNewLeafAndRefusedLookups) {
    AddressSpace space;
    populate(space);
    const opckit::Branch& root = space.getBranch(u"");
    EXPECT_TRUE(root.isRoot());
    EXPECT_TRUE(space.isExistBranch(u""));
    EXPECT_FALSE(space.isExistLeaf(u""));
    EXPECT_THROW(space.getLeaf(u""), opckit::InvalidLeafName);
    EXPECT_THROW(space.getLeaf(u"A.y"), opckit::NotExistTag);
    EXPECT_THROW(space.getLeaf(u"A.B"), opckit::NotExistTag);  // a branch, not a leaf
    EXPECT_THROW(space.getBranch(u"A.x"), opckit::NotExistTag);
    EXPECT_EQ(space.getBranch(u"A.B").parent()->parent(), &root);

    FILETIME before, after;
    GetSystemTimeAsFileTime(&before);
    opckit::Tag& fresh = space.addLeaf(u"A.B.fresh");
    GetSystemTimeAsFileTime(&after);
    EXPECT_EQ(&space.getLeaf(u"A.B.fresh"), &fresh);
    EXPECT_EQ(fresh.getName(), u"fresh");
    EXPECT_TRUE(fresh.isReadable());
    EXPECT_FALSE(fresh.isWritable());
    const opckit::LeafSnapshot snap = space.snapshot(fresh);
    EXPECT_EQ(snap.value.vt, VT_EMPTY);
    EXPECT_EQ(snap.quality, opckit::kQualityGood);
    EXPECT_EQ(snap.version, 0u);
    EXPECT_GE(fileTimeTicks(snap.timeStamp), fileTimeTicks(before));
    EXPECT_LE(fileTimeTicks(snap.timeStamp), fileTimeTicks(after));
    EXPECT_EQ(space.branchCount(), 3u);  // the root, A, A.B
    EXPECT_EQ(space.leafCount(), 3u);
}

win::OwnedVariant text(const char16_t* s) {
    return win::OwnedVariant(std::u16string_view(s));
}

void write(AddressSpace& space, opckit::Tag& tag, win::OwnedVariant value, WORD quality,
           DWORD stamp) {
    AddressSpace::Access access = space.access();
    access.exchangeValue(tag, value, quality, FILETIME{stamp, 0});
}

TEST(AddressSpaceRead, SnapshotOwnsItsCopyAndSurvivesLaterWrites) {
    AddressSpace space;
    populate(space);
    opckit::Tag& tag = space.getLeaf(u"A.x");
    write(space, tag, text(u"first"), 192, 1);
    opckit::LeafSnapshot first = space.snapshot(tag);
    write(space, tag, text(u"second"), 8, 2);
    ASSERT_EQ(first.value.vt, VT_BSTR);
    EXPECT_EQ(win::bstrText(first.value.bstrVal), u"first");
    EXPECT_EQ(first.timeStamp.dwLowDateTime, 1u);

    opckit::LeafSnapshot moved(std::move(first));
    EXPECT_EQ(first.value.vt, VT_EMPTY);
    EXPECT_EQ(win::bstrText(moved.value.bstrVal), u"first");
    ASSERT_TRUE(space.snapshot(u"A.x", moved));
    EXPECT_EQ(win::bstrText(moved.value.bstrVal), u"second");
    EXPECT_EQ(moved.quality, 8);
    EXPECT_EQ(moved.timeStamp.dwLowDateTime, 2u);
    EXPECT_FALSE(space.snapshot(u"A.B", moved));  // a branch: `moved` stays as it was
    EXPECT_EQ(win::bstrText(moved.value.bstrVal), u"second");
}

TEST(AddressSpaceRead, SnapshotThatCannotCopyThrowsAndLeavesTheLeaf) {
    AddressSpace space;
    populate(space);
    opckit::Tag& tag = space.getLeaf(u"A.x");
    write(space, tag, text(u"kept"), 192, 1);
    win::failBstrAllocations(0, 1);
    EXPECT_THROW(space.snapshot(tag), std::bad_alloc);
    win::failBstrAllocations(0, 0);
    EXPECT_EQ(win::bstrText(space.snapshot(tag).value.bstrVal), u"kept");
}

TEST(AddressSpaceRead, ChildrenAreSortedByNameBranchesAndLeavesTogether) {
    AddressSpace space;
    space.finalConstruct(u".");
    for (const char16_t* path : {u"P", u"P.m", u"P.b", u"P.Z", u"P.a", u"P.z"}) {
        space.addBranch(path);
    }
    for (const char16_t* path : {u"P.c", u"P.A", u"P.y"}) {
        space.addLeaf(path);
    }
    std::vector<opckit::BrowseEntry> children;
    ASSERT_TRUE(space.browse(u"P", children));
    std::u16string order;
    std::u16string kinds;
    for (const auto& child : children) {
        order += child.name;
        kinds += child.isBranch() ? u'B' : u'L';
    }
    EXPECT_EQ(order, u"AZabcmyz");
    EXPECT_EQ(kinds, u"LBBBLBLB");
    EXPECT_EQ(children[0].leaf, &space.getLeaf(u"P.A"));
    EXPECT_EQ(children[1].branch, &space.getBranch(u"P.Z"));
    EXPECT_FALSE(space.browse(u"P.c", children));  // a leaf
    EXPECT_FALSE(space.browse(u"Q", children));
    ASSERT_TRUE(space.browse(u"", children));
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].name, u"P");
}

TEST(AddressSpaceChanges, VersionsTellWritesFromAdds) {
    AddressSpace space;
    populate(space);
    opckit::Tag& x = space.getLeaf(u"A.x");
    opckit::Tag& top = space.getLeaf(u"top");
    const auto structure = space.structureVersion();
    const auto writes = space.writeCount();

    write(space, x, text(u"v"), 192, 1);
    EXPECT_EQ(x.version(), 1u);
    EXPECT_EQ(top.version(), 0u);
    const opckit::Branch& root = space.getBranch(u"");
    space.access().setBranchQuality(root, 8);
    EXPECT_EQ(x.version(), 2u);
    EXPECT_EQ(top.version(), 1u);
    EXPECT_EQ(space.writeCount(), writes + 3);
    EXPECT_EQ(space.structureVersion(), structure);

    space.addBranch(u"A.C");
    space.addLeaf(u"A.C.v");
    EXPECT_EQ(space.structureVersion(), structure + 2);
    EXPECT_EQ(space.writeCount(), writes + 3);
}

// A chain of branches thousands deep, a leaf on each level: marking from the top reaches every
// leaf without recursion, and very long paths are plain keys.
TEST(AddressSpaceLimits, DeepTreesAndLongPaths) {
    AddressSpace space;
    space.finalConstruct(u".");
    constexpr int kDepth = 3000;
    std::u16string path = u"d";
    space.addBranch(path);
    for (int level = 0; level < kDepth; ++level) {
        space.addLeaf(path + u".v");
        path += u".d";
        space.addBranch(path);
    }
    const opckit::Branch& top = space.getBranch(u"d");
    space.access().setBranchQuality(top, 8);
    EXPECT_EQ(space.snapshot(space.getLeaf(path.substr(0, path.size() - 2) + u".v")).quality, 8);
    EXPECT_EQ(space.writeCount(), static_cast<std::uint64_t>(kDepth));

    const std::u16string longName(1 << 20, u'n');
    space.addLeaf(u"d." + longName);
    EXPECT_TRUE(space.isExistLeaf(u"d." + longName));
    EXPECT_FALSE(space.isExistLeaf(u"d." + longName + u"n"));
    EXPECT_THROW(space.addBranch(longName + u"." + longName), opckit::NotExistTag);
}

TEST(AddressSpaceLock, SecondAccessOnOneThreadIsRefusedNotADeadlock) {
    AddressSpace space;
    populate(space);
    AddressSpace other;
    other.finalConstruct(u".");
    {
        AddressSpace::Access held = space.access();
        EXPECT_THROW(space.getLeaf(u"A.x"), std::logic_error);
        EXPECT_TRUE(other.isExistBranch(u""));  // another space is fine
        EXPECT_THROW(space.access(), std::logic_error);
        EXPECT_TRUE(held.isExistLeaf(u"A.x"));
    }
    EXPECT_TRUE(space.isExistLeaf(u"A.x"));
}

}  // namespace
