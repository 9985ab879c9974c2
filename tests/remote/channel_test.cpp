// Measurement channels on a scripted master holding the device's register map, with the real
// facade and address space, driven on the test thread: the name read and branch at creation,
// the traffic and byte-exact decoding of an update, record sizes, texts, and failed updates.
#include "src/remote/channel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "platform/opckit/kit_exceptions.h"
#include "platform/win/variant_test_seam.h"
#include "src/link/exceptions.h"
#include "tests/remote/published_leaves.h"
#include "tests/usb/register_map_master.h"

namespace {

using published::bitsOf;
using published::leaf;
using published::leavesUnder;
using published::u8;
using Request = RegisterMapMaster::Request;

constexpr std::uint8_t kSlave = 9;
constexpr std::uint16_t kRecord = 100;
constexpr std::uint32_t kPiBits = 0x40490FDB;

float fromBits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

class ChannelTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { published::startPublishing(); }
    void SetUp() override {
        node =
            published::ownerBranch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { win::failBstrAllocations(0, 0); }

    std::unique_ptr<ftdi::Channel> make(const std::u16string& nodePath) {
        return std::make_unique<ftdi::Channel>(nodePath, &linkMutex, &device, kRecord);
    }
    std::unique_ptr<ftdi::Channel> make() { return make(node); }
    // The item path of a leaf of the channel branch `channel` under the test's node.
    std::u16string item(const std::u16string& channel, const char16_t* leafName) const {
        return node + u'.' + channel + u'.' + leafName;
    }

    std::u16string node;
    RegisterMapMaster bus;
    ZRemoteDev device{kSlave, &bus};
    tlink::LineLock linkMutex;
};

TEST_F(ChannelTest, UpdatePublishesTheNineFieldsBitForBit) {
    // Laid out register by register: low-order half first, first character in the low byte.
    const std::pair<std::uint16_t, std::uint16_t> registers[] = {
        {0, 0x004C},  {1, 0x000D},   // size 76, type 208
        {4, 0x0FDB},  {5, 0x4049},   // value: pi
        {6, 0x0001},  {7, 0x8000},   // freq: smallest negative subnormal
        {8, 0x506B},  {9, 0x0061},   // measure: "kPa"
        {12, 0x6554}, {13, 0x706D},  // name: "Temp"
        {28, 0x0000}, {29, 0xC2C8},  // min_level: -100
        {30, 0x0000}, {31, 0x42C8},  // max_level: 100
        {32, 0x0001}, {33, 0x3F80},  // reference: just above 1
        {34, 0x5678}, {35, 0x1234},  // sense
        {36, 0xFFFF}, {37, 0xFF7F},  // resolution: lowest float
    };
    for (const auto& [offset, value] : registers) {
        bus.setRegister(kSlave, kRecord + offset, value);
    }
    const auto channel = make();
    const std::u16string branch = node + u".Temp";
    EXPECT_EQ(leavesUnder(branch), std::vector<std::u16string>{branch + u".name"});
    EXPECT_EQ(leaf(branch + u".name").text, u"Temp");
    const std::vector<Request> twoReads = {{kSlave, kRecord, 4}, {kSlave, kRecord, 38}};
    EXPECT_EQ(bus.requests(), twoReads);

    bus.clearRequests();
    channel->update();
    EXPECT_EQ(bus.requests(), twoReads);
    EXPECT_EQ(leavesUnder(branch).size(), 9u);
    const std::pair<const char16_t*, std::uint32_t> floats[] = {
        {u"value", kPiBits},         {u"freq", 0x80000001},      {u"min_level", 0xC2C80000},
        {u"max_level", 0x42C80000},  {u"reference", 0x3F800001}, {u"sense", 0x12345678},
        {u"resolution", 0xFF7FFFFF},
    };
    for (const auto& [name, bits] : floats) {
        const published::Leaf l = leaf(item(u"Temp", name));
        EXPECT_EQ(l.type, VT_R4) << u8(name);
        EXPECT_EQ(l.bits, bits) << u8(name);
        EXPECT_EQ(l.quality, opckit::kQualityGood) << u8(name);
    }
    for (const auto& [name, text] : {std::pair{u"name", u"Temp"}, std::pair{u"measure", u"kPa"}}) {
        const published::Leaf l = leaf(item(u"Temp", name));
        EXPECT_EQ(l.type, VT_BSTR) << u8(name);
        EXPECT_EQ(l.text, text) << u8(name);
        EXPECT_EQ(l.quality, opckit::kQualityGood) << u8(name);
    }
}

TEST_F(ChannelTest, RecordSizeDecidesWhatIsRead) {
    ChannelRecordFields fields;
    fields.value = 1.5f;
    fields.freq = 50;
    fields.measure = "mm";
    fields.name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // 32 characters, no zero byte
    fields.minLevel = -1;
    fields.maxLevel = 2;
    fields.reference = 3;
    fields.sense = 4;
    fields.resolution = fromBits(kPiBits);
    struct Case {
        std::uint32_t size;
        unsigned registersRead;
        std::u16string name;
        bool tailRead;  // min_level to sense come from the device
        std::uint32_t resolutionBits;
    };
    const Case cases[] = {
        {40, 20, u"ABCDEFGHIJKLMNOP", false, 0},  // the record ends inside the name
        {75, 37, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", true, kPiBits & 0xFFFF},
        {200, 38, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", true, kPiBits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        fields.size = c.size;
        bus.putChannelRecord(kSlave, kRecord, fields);
        const std::u16string nodePath = published::ownerBranch(u8(node) + std::to_string(c.size));
        bus.clearRequests();
        const auto channel = make(nodePath);
        channel->update();
        const std::vector<Request> reads = {{kSlave, kRecord, 4},
                                            {kSlave, kRecord, c.registersRead}};
        EXPECT_EQ(bus.requests(), (std::vector<Request>{reads[0], reads[1], reads[0], reads[1]}));
        const std::u16string branch = nodePath + u'.' + c.name;
        EXPECT_EQ(leaf(branch + u".name").text, c.name);
        EXPECT_EQ(leaf(branch + u".measure").text, u"mm");
        EXPECT_EQ(leaf(branch + u".value").bits, bitsOf(1.5f));
        EXPECT_EQ(leaf(branch + u".freq").bits, bitsOf(50));
        const std::pair<const char16_t*, float> tail[] = {
            {u"min_level", -1}, {u"max_level", 2}, {u"reference", 3}, {u"sense", 4}};
        for (const auto& [name, value] : tail) {
            EXPECT_EQ(leaf(branch + u'.' + name).bits, c.tailRead ? bitsOf(value) : 0u) << u8(name);
            EXPECT_EQ(leaf(branch + u'.' + name).type, VT_R4);
        }
        EXPECT_EQ(leaf(branch + u".resolution").bits, c.resolutionBits);
    }
}

TEST_F(ChannelTest, TextsEndAtTheirFirstZeroByteOrTheirFieldInWindows1252) {
    struct Case {
        std::string measure, name;
        std::u16string measureText, nameText;
    };
    const Case cases[] = {
        // A full measure field does not run on into the name that follows it.
        {"ABCDEFGH", "n1", u"ABCDEFGH", u"n1"},
        {std::string("ab\0cd", 5), std::string("n2\0yz", 5), u"ab", u"n2"},
        {"\xb0"
         "C",
         "\xe9t\xe9 \x80 \x81", u"\u00b0C", u"\u00e9t\u00e9 \u20ac \ufffd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelRecordFields fields;
        fields.measure = c.measure;
        fields.name = c.name;
        bus.putChannelRecord(kSlave, kRecord, fields);
        const auto channel = make();
        channel->update();
        EXPECT_EQ(leaf(item(c.nameText, u"name")).text, c.nameText);
        EXPECT_EQ(leaf(item(c.nameText, u"measure")).text, c.measureText);
    }
}

TEST_F(ChannelTest, NameLeafFollowsTheDeviceWhileThePathKeepsTheFirstName) {
    ChannelRecordFields fields;
    fields.name = "old";
    bus.putChannelRecord(kSlave, kRecord, fields);
    const auto channel = make();
    bus.setText(kSlave, kRecord + 12, "new", 32);
    channel->update();
    EXPECT_EQ(leaf(item(u"old", u"name")).text, u"new");
    EXPECT_FALSE(opckit::getAddressSpace().isExistBranch(node + u".new"));
    // Read twice, as a record with another name is; a name changing at every read is no
    // renaming but records that are not this channel's, and nothing of them is published.
    EXPECT_EQ(bus.requestCount(), 6u);
    int reads = 0;
    bus.setReadHook([&](const Request& r) {
        if (r.count > 4) {
            bus.setText(kSlave, kRecord + 12, "other" + std::to_string(++reads), 32);
        }
    });
    channel->update();
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(leaf(item(u"old", u"name")).text, u"new");
    EXPECT_EQ(leaf(item(u"old", u"name")).quality, ftdi::Channel::kQualityCommFailure);
    EXPECT_EQ(channel->latestCause(),
              "an answer that carried another channel's record (remote device 8)");
}

// A failed update marks every leaf of the branch stale (values kept, stamped with the moment) and
// touches nothing else; the next good update makes them good again.
TEST_F(ChannelTest, FailedUpdateMarksTheLeavesStaleUntilTheNextGoodOne) {
    struct Failure {
        const char* what;
        std::function<void()> cause;
    };
    const Failure failures[] = {
        {"silent device",
         [&] {
             bus.setBehaviour(kSlave, {0, 0, true});
         }},
        {"exception answer",
         [&] {
             bus.setBehaviour(kSlave, {0, 2, false});
         }},
        {"record size 4", [&] { bus.putHeader(kSlave, kRecord, 4, kChannelRecordType); }},
        {"record size 256", [&] { bus.putHeader(kSlave, kRecord, 256, kChannelRecordType); }},
        {"no memory for a text", [] { win::failBstrAllocations(0, 1); }},
    };
    ChannelRecordFields fields;
    fields.name = "ch";
    fields.measure = "V";
    bus.putChannelRecord(kSlave, kRecord, fields);
    const auto channel = make();
    // A leaf of the node beside the channel's branch.
    server::setLeafValue(node + u".serial", win::OwnedVariant(u"17"));
    std::vector<std::u16string> nine;
    float value = 1;
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.what);
        fields.value = value;
        bus.putChannelRecord(kSlave, kRecord, fields);
        channel->update();
        nine = leavesUnder(node + u".ch");
        ASSERT_EQ(nine.size(), 9u);
        std::vector<published::Leaf> before;
        for (const auto& path : nine) {
            before.push_back(leaf(path));
            ASSERT_EQ(before.back().quality, opckit::kQualityGood) << u8(path);
        }

        failure.cause();
        channel->update();
        for (std::size_t i = 0; i < nine.size(); ++i) {
            const published::Leaf after = leaf(nine[i]);
            EXPECT_EQ(after.quality, ftdi::Channel::kQualityCommFailure) << u8(nine[i]);
            EXPECT_EQ(after.type, before[i].type) << u8(nine[i]);
            EXPECT_EQ(after.bits, before[i].bits) << u8(nine[i]);
            EXPECT_EQ(after.text, before[i].text) << u8(nine[i]);
            // Stamped with the moment the leaves turned bad, one for all nine.
            EXPECT_GE(fileTimeTicks(after.stamp), fileTimeTicks(before[i].stamp)) << u8(nine[i]);
            EXPECT_EQ(fileTimeTicks(after.stamp), fileTimeTicks(leaf(nine[0]).stamp))
                << u8(nine[i]);
        }
        EXPECT_EQ(leaf(node + u".serial").quality, opckit::kQualityGood);

        bus.setBehaviour(kSlave, {});
        win::failBstrAllocations(0, 0);
        value += 1;
        fields.value = value;
        bus.putChannelRecord(kSlave, kRecord, fields);
        channel->update();
        EXPECT_EQ(published::leavesWithout(node + u".ch", opckit::kQualityGood), "");
        EXPECT_EQ(leaf(item(u"ch", u"value")).bits, bitsOf(value));
    }
}

TEST_F(ChannelTest, CreationFailsOnAnUnreadableRecordOrAnUnusableName) {
    struct Case {
        const char* what;
        std::function<void()> layOut;
        std::function<void()> create;
    };
    const auto named = [&](const std::string& name) {
        return [this, name] {
            ChannelRecordFields fields;
            fields.name = name;
            bus.putChannelRecord(kSlave, kRecord, fields);
        };
    };
    const Case cases[] = {
        {"silent device",
         [&] {
             bus.setBehaviour(kSlave, {0, 0, true});
         },
         [&] { EXPECT_THROW(make(), FTDIException); }},
        {"record size 4", [&] { bus.putHeader(kSlave, kRecord, 4, kChannelRecordType); },
         [&] { EXPECT_THROW(make(), ZRemoteDevException); }},
        // A path ending in "." is no branch, and its leaf "name" cannot be added.
        {"empty name", named(""), [&] { EXPECT_THROW(make(), opckit::NotExistTag); }},
        // The part before the last "." would have to be a branch.
        {"name with a dot", named("a.b"), [&] { EXPECT_THROW(make(), opckit::NotExistTag); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bus.setBehaviour(kSlave, {});
        c.layOut();
        c.create();
        EXPECT_EQ(leavesUnder(node), std::vector<std::u16string>{});
    }
}

// Runs of this binary with TELVANE_CODEPAGE set (channel.cmake); skipped in the plain run.
class ChannelCodePage : public ChannelTest {
  protected:
    void SetUp() override {
        const char* chosen = std::getenv("TELVANE_CODEPAGE");
        if (chosen == nullptr || std::string(chosen) != page()) {
            GTEST_SKIP() << "runs with TELVANE_CODEPAGE=" << page();
        }
        ChannelTest::SetUp();
    }
    std::string page() const {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        return test == "Cp1251Texts" ? "CP1251" : "NO-SUCH-CODEPAGE";
    }
};

TEST_F(ChannelCodePage, Cp1251Texts) {
    ChannelRecordFields fields;
    fields.name = "\xc4\xe0\xe2\xeb\xe5\xed\xe8\xe5 \x98";
    fields.measure = "\xcc\xcf\xe0";
    bus.putChannelRecord(kSlave, kRecord, fields);
    const auto channel = make();
    channel->update();
    const std::u16string name = u"\u0414\u0430\u0432\u043b\u0435\u043d\u0438\u0435 \ufffd";
    EXPECT_EQ(leaf(item(name, u"name")).text, name);
    EXPECT_EQ(leaf(item(name, u"measure")).text, u"\u041c\u041f\u0430");
}

TEST_F(ChannelCodePage, UnknownCodePageFailsCreation) {
    ChannelRecordFields fields;
    fields.name = "abc";
    bus.putChannelRecord(kSlave, kRecord, fields);
    EXPECT_THROW(make(), std::runtime_error);
    EXPECT_EQ(leavesUnder(node), std::vector<std::u16string>{});
}

}  // namespace
