#include "serving/sparkplug/edge_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "platform/opckit/address_space.h"
#include "platform/opckit/change_journal.h"
#include "platform/wallclock/wall_clock.h"
#include "platform/win/owned_variant.h"
#include "serving/history/history_reader.h"
#include "serving/sparkplug/backfill.h"
#include "serving/sparkplug/sparkplug_b.pb.h"

namespace {

using opckit::AddressSpace;
using serving::sparkplug::EdgeNode;
using serving::sparkplug::Message;
using serving::sparkplug::SpaceReader;
namespace pb = serving::sparkplug::pb;

constexpr WORD kGood = 192;
constexpr WORD kNotConnected = 8;
constexpr WORD kCommFailure = 24;

// A leaf's time stamp from milliseconds since 1970.
FILETIME stampAt(std::uint64_t ms) {
    const std::uint64_t ticks = ms * 10000 + 116444736000000000ull;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

struct Sent {
    std::string topic;
    pb::Payload payload;
    int qos;
};

class EdgeNodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        space.finalConstruct(u".");
        auto a = space.access();
        a.addBranch(u"Dev A");
        a.addBranch(u"Dev A.Node 1");
        a.addBranch(u"Dev A.Node 1.Ch");
        a.addBranch(u"Dev B");
        a.addLeaf(u"loose");  // under the root: no device
    }

    void text(const std::u16string& path, const std::u16string& value, WORD quality = kGood) {
        write(path, win::OwnedVariant(value), quality);
    }
    void number(const std::u16string& path, float value, WORD quality = kGood,
                std::uint64_t ms = 1700000000000) {
        write(path, win::OwnedVariant(value), quality, ms);
    }
    void write(const std::u16string& path, win::OwnedVariant v, WORD quality,
               std::uint64_t ms = 1700000000000) {
        auto a = space.access();
        opckit::Tag* tag = a.findLeaf(path);
        if (tag == nullptr) {
            tag = &a.addLeaf(path);
        }
        a.exchangeValue(*tag, v, quality, stampAt(ms));
    }
    void presentDeviceA() {
        text(u"Dev A.name", u"Dev A");
        text(u"Dev A.serial", u"0042");
        text(u"Dev A.Node 1.name", u"TM-100");
        number(u"Dev A.Node 1.Ch.value", 71.5f);
    }

    serving::sparkplug::Send collect() {
        return [this](const Message& m) {
            Sent s{m.topic, {}, m.qos};
            EXPECT_TRUE(s.payload.ParseFromString(m.payload)) << m.topic;
            sent.push_back(std::move(s));
            return sendSucceeds;
        };
    }
    std::vector<Sent> take() { return std::exchange(sent, {}); }
    bool turn(bool sendData = true) {
        return node.publishChanges(now += 1000, sendData, collect());
    }

    static std::map<std::string, const pb::Payload::Metric*> byName(const pb::Payload& p) {
        std::map<std::string, const pb::Payload::Metric*> metrics;
        for (const auto& m : p.metrics()) {
            metrics[m.name()] = &m;
        }
        return metrics;
    }
    static std::uint32_t quality(const pb::Payload::Metric& m) {
        EXPECT_EQ(m.properties().keys_size(), 1);
        EXPECT_EQ(m.properties().keys(0), "Quality");
        EXPECT_EQ(m.properties().values(0).type(), pb::Int32);
        return m.properties().values(0).int_value();
    }

    opckit::AddressSpace space;
    SpaceReader reader{space};
    EdgeNode node{reader, "Plant", "edge-1"};
    std::vector<Sent> sent;
    bool sendSucceeds = true;
    std::uint64_t now = 1800000000000;
};

TEST_F(EdgeNodeTest, BirthIsTheNodeThenEveryPresentDeviceWithAllItsLeaves) {
    presentDeviceA();
    text(u"Dev B.name", u"Dev B", kNotConnected);  // lost: no birth
    space.addLeaf(u"Dev A.Node 1.Ch.pending");     // no value yet, so no type: left out
    ASSERT_TRUE(node.birth(7, now, collect()));
    const auto messages = take();
    ASSERT_EQ(messages.size(), 2u);

    const Sent& nbirth = messages[0];
    EXPECT_EQ(nbirth.topic, "spBv1.0/Plant/NBIRTH/edge-1");
    EXPECT_EQ(nbirth.qos, 0);
    EXPECT_EQ(nbirth.payload.seq(), 0u);
    EXPECT_EQ(nbirth.payload.timestamp(), now);
    auto nodeMetrics = byName(nbirth.payload);
    ASSERT_EQ(nodeMetrics.size(), 2u);
    EXPECT_EQ(nodeMetrics["bdSeq"]->datatype(), pb::Int64);
    EXPECT_EQ(nodeMetrics["bdSeq"]->long_value(), 7u);
    EXPECT_EQ(nodeMetrics["Node Control/Rebirth"]->datatype(), pb::Boolean);
    EXPECT_FALSE(nodeMetrics["Node Control/Rebirth"]->boolean_value());

    const Sent& dbirth = messages[1];
    EXPECT_EQ(dbirth.topic, "spBv1.0/Plant/DBIRTH/edge-1/Dev A");
    EXPECT_EQ(dbirth.payload.seq(), 1u);
    auto metrics = byName(dbirth.payload);
    ASSERT_EQ(metrics.size(), 4u);
    const auto& value = *metrics["Node 1/Ch/value"];
    EXPECT_EQ(value.datatype(), pb::Float);
    EXPECT_EQ(value.float_value(), 71.5f);
    EXPECT_EQ(value.timestamp(), 1700000000000u);
    EXPECT_EQ(quality(value), kGood);
    EXPECT_EQ(metrics["name"]->datatype(), pb::String);
    EXPECT_EQ(metrics["name"]->string_value(), "Dev A");
    EXPECT_EQ(metrics["Node 1/name"]->string_value(), "TM-100");
    std::set<std::uint64_t> aliases;
    for (const auto& m : dbirth.payload.metrics()) {
        EXPECT_TRUE(m.has_alias());
        aliases.insert(m.alias());
    }
    EXPECT_EQ(aliases.size(), 4u);
}

// The backlog: one DDATA per device, its changes in order, flagged historical, each with its own
// time stamp and quality; what cannot go under an alias of the births is passed over, counted.
TEST_F(EdgeNodeTest, ABacklogGoesAsHistoricalDataOfBornDevicesOnly) {
    presentDeviceA();
    text(u"Dev B.name", u"Dev B", kNotConnected);  // not born
    ASSERT_TRUE(node.birth(1, now, collect()));
    const auto births = take();
    const std::uint64_t valueAlias = byName(births[1].payload)["Node 1/Ch/value"]->alias();
    const auto change = [](const std::u16string& path, win::OwnedVariant value, WORD quality,
                           std::uint64_t ms) {
        serving::history::Change c;
        c.itemPath = path;
        c.sample.time = static_cast<serving::history::Ticks>(ms * 10000 + 116444736000000000ull);
        c.sample.quality = quality;
        c.sample.value = std::move(value);
        return c;
    };
    std::vector<serving::history::Change> backlog;
    backlog.push_back(change(u"Dev A.Node 1.Ch.value", win::OwnedVariant(70.0f), kGood, 1000));
    backlog.push_back(change(u"Dev B.name", win::OwnedVariant(std::u16string(u"B")), kGood, 1001));
    backlog.push_back(
        change(u"Dev A.Node 1.Ch.value", win::OwnedVariant(70.5f), kCommFailure, 1002));
    backlog.push_back(change(u"Dev A.gone", win::OwnedVariant(1.0f), kGood, 1003));  // unknown
    backlog.push_back(change(u"Dev A.name", win::OwnedVariant(2.0f), kGood, 1004));  // another type
    backlog.push_back(change(u"Dev A.Node 1.Ch.value", win::OwnedVariant(71.0f), kGood, 1005));
    std::uint64_t passedOver = 0;
    ASSERT_TRUE(node.publishBacklog(backlog, now, collect(), passedOver));
    EXPECT_EQ(passedOver, 3u);
    const auto messages = take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].topic, "spBv1.0/Plant/DDATA/edge-1/Dev A");
    EXPECT_EQ(messages[0].payload.seq(), 2u);
    const auto& metrics = messages[0].payload.metrics();
    ASSERT_EQ(metrics.size(), 3);
    const float values[] = {70.0f, 70.5f, 71.0f};
    const std::uint64_t stamps[] = {1000, 1002, 1005};
    const std::uint32_t qualities[] = {192, 500, 192};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(metrics[i].alias(), valueAlias);
        EXPECT_TRUE(metrics[i].is_historical());
        EXPECT_EQ(metrics[i].float_value(), values[i]);
        EXPECT_EQ(metrics[i].timestamp(), stamps[i]);
        EXPECT_EQ(quality(metrics[i]), qualities[i]);
    }
    // Live data are not flagged, and the backlog changed nothing of what they compare with.
    number(u"Dev A.Node 1.Ch.value", 72.0f, kGood, 1700000001000);
    ASSERT_TRUE(turn());
    const auto live = take();
    ASSERT_EQ(live.size(), 1u);
    ASSERT_EQ(live[0].payload.metrics_size(), 1);
    EXPECT_FALSE(live[0].payload.metrics(0).is_historical());
    EXPECT_EQ(live[0].payload.metrics(0).float_value(), 72.0f);
}

TEST_F(EdgeNodeTest, ABacklogLeavesOutRewritesOfAnUnchangedValueAsLiveDataDo) {
    presentDeviceA();
    ASSERT_TRUE(node.birth(1, now, collect()));
    take();
    const auto change = [](float value, WORD quality, std::uint64_t ms) {
        serving::history::Change c;
        c.itemPath = u"Dev A.Node 1.Ch.value";
        c.sample.time = static_cast<serving::history::Ticks>(ms * 10000 + 116444736000000000ull);
        c.sample.quality = quality;
        c.sample.value = win::OwnedVariant(value);
        return c;
    };
    struct Written {
        float value;
        WORD quality;
        std::uint64_t ms;
    };
    using Told = std::vector<std::pair<std::uint64_t, std::uint32_t>>;  // stamp, Quality
    std::uint64_t passedOver = 0;
    // One batch of the backlog: what its one DDATA tells.
    const auto forwarded = [&](const std::vector<Written>& batch) {
        std::vector<serving::history::Change> backlog;
        for (const Written& w : batch) {
            backlog.push_back(change(w.value, w.quality, w.ms));
        }
        EXPECT_TRUE(node.publishBacklog(backlog, now, collect(), passedOver));
        const auto messages = take();
        EXPECT_EQ(messages.size(), 1u);
        Told told;
        for (const Sent& m : messages) {
            for (const auto& metric : m.payload.metrics()) {
                told.emplace_back(metric.timestamp(), quality(metric));
            }
        }
        return told;
    };
    // A re-read of an unchanged value is no change.
    EXPECT_EQ(forwarded({{70.0f, kGood, 1000},
                         {70.0f, kGood, 1001},
                         {70.0f, kCommFailure, 1002},
                         {71.0f, kGood, 1003}}),
              (Told{{1000, 192}, {1002, 500}, {1003, 192}}));
    // The rule holds across the backlog's batches.
    EXPECT_EQ(forwarded({{71.0f, kGood, 1004}, {72.0f, kGood, 1005}}), (Told{{1005, 192}}));
    // A channel that fails and loses its chip within one millisecond: stale, then bad, with the
    // same value and time stamp, are two changes.
    EXPECT_EQ(forwarded({{72.0f, kCommFailure, 1006}, {72.0f, kNotConnected, 1006}}),
              (Told{{1006, 500}, {1006, 0}}));
    EXPECT_EQ(passedOver, 0u);
}

TEST_F(EdgeNodeTest, DataCarriesOnlyChangesOfValueOrQualityByAlias) {
    presentDeviceA();
    node.birth(0, now, collect());
    const std::uint64_t alias = byName(take()[1].payload)["Node 1/Ch/value"]->alias();

    EXPECT_TRUE(turn());
    EXPECT_TRUE(take().empty());
    number(u"Dev A.Node 1.Ch.value", 71.5f, kGood, 1700000001000);  // a new stamp alone
    EXPECT_TRUE(turn());
    EXPECT_TRUE(take().empty());

    number(u"Dev A.Node 1.Ch.value", 72.0f, kGood, 1700000002000);
    turn();
    auto messages = take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].topic, "spBv1.0/Plant/DDATA/edge-1/Dev A");
    EXPECT_EQ(messages[0].payload.seq(), 2u);
    ASSERT_EQ(messages[0].payload.metrics_size(), 1);
    const auto& changed = messages[0].payload.metrics(0);
    EXPECT_FALSE(changed.has_name());
    EXPECT_EQ(changed.alias(), alias);
    EXPECT_EQ(changed.float_value(), 72.0f);
    EXPECT_EQ(changed.timestamp(), 1700000002000u);
    EXPECT_EQ(quality(changed), kGood);

    {
        auto a = space.access();
        a.setQuality(a.getLeaf(u"Dev A.Node 1.Ch.value"), kCommFailure);
    }
    turn();
    messages = take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload.seq(), 3u);
    const auto& silent = messages[0].payload.metrics(0);
    EXPECT_EQ(silent.float_value(), 72.0f);
    EXPECT_EQ(silent.datatype(), pb::Float) << "the type goes along in data";
    EXPECT_EQ(quality(silent), 500u) << "a value kept after its device stopped answering";
    // The leaf is stamped with the moment it was marked, and the host hears that moment.
    opckit::LeafSnapshot marked;
    ASSERT_TRUE(space.snapshot(u"Dev A.Node 1.Ch.value", marked));
    const std::uint64_t markedAt =
        wallclock::unixMsFromFileTimeTicks(fileTimeTicks(marked.timeStamp));
    EXPECT_EQ(silent.timestamp(), markedAt) << "a quality change carries when it happened";

    {  // marked again: nothing new to tell, and the stamp stays when something else changes
        auto a = space.access();
        a.setQuality(a.getLeaf(u"Dev A.Node 1.Ch.value"), kCommFailure);
    }
    const std::uint64_t seenAt = markedAt;
    turn();
    EXPECT_TRUE(take().empty());
    text(u"Dev A.Node 1.name", u"TM-101");
    turn();
    messages = take();
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(messages[0].payload.metrics_size(), 1);
    text(u"Dev A.Node 1.name", u"TM-100");
    node.birth(1, now, collect());
    messages = take();
    EXPECT_EQ(byName(messages[1].payload)["Node 1/Ch/value"]->timestamp(), seenAt);

    number(u"Dev A.Node 1.Ch.value", 73.0f, kGood, 1700000003000);
    turn();
    messages = take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload.metrics(0).timestamp(), 1700000003000u) << "a value: its own";
}

TEST(SparkplugQuality, OnlyGoodStaleOrBad) {
    const struct {
        WORD opc;
        std::int32_t sparkplug;
    } cases[] = {
        {0xC0, 192}, {0xC1, 192}, {0xD8, 192},  // good, with limits, local override
        {0x18, 500}, {0x1B, 500},               // comm failure (the last value), with limits
        {0x40, 500}, {0x44, 500},               // uncertain, last usable value
        {0x00, 0},   {0x08, 0},   {0x04, 0},   {0x1C, 0}, {0x14, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serving::sparkplug::sparkplugQuality(c.opc), c.sparkplug) << c.opc;
    }
}

TEST_F(EdgeNodeTest, HeldBackDataSendsTheLatestValueOnce) {
    presentDeviceA();
    node.birth(0, now, collect());
    take();
    number(u"Dev A.Node 1.Ch.value", 1.0f);
    EXPECT_TRUE(turn(false));
    number(u"Dev A.Node 1.Ch.value", 2.0f);
    EXPECT_TRUE(turn(false));
    EXPECT_TRUE(take().empty());
    turn();
    const auto messages = take();
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(messages[0].payload.metrics_size(), 1);
    EXPECT_EQ(messages[0].payload.metrics(0).float_value(), 2.0f);
}

TEST_F(EdgeNodeTest, ALostDeviceDiesAndComesBackWithABirth) {
    presentDeviceA();
    node.birth(0, now, collect());
    take();
    {
        auto a = space.access();
        a.setBranchQuality(a.getBranch(u"Dev A"), kNotConnected);
    }
    turn();
    auto messages = take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].topic, "spBv1.0/Plant/DDEATH/edge-1/Dev A");
    EXPECT_EQ(messages[0].payload.seq(), 2u);
    EXPECT_EQ(messages[0].payload.metrics_size(), 0);
    number(u"Dev A.Node 1.Ch.value", 5.0f, kNotConnected);
    turn();
    EXPECT_TRUE(take().empty()) << "nothing while it is gone";

    text(u"Dev A.name", u"Dev A");
    turn();
    EXPECT_TRUE(take().empty()) << "present only once all its own leaves are good";
    text(u"Dev A.serial", u"0042");
    turn();
    messages = take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].topic, "spBv1.0/Plant/DBIRTH/edge-1/Dev A");
    auto metrics = byName(messages[0].payload);
    EXPECT_EQ(metrics["Node 1/Ch/value"]->float_value(), 5.0f);
    EXPECT_EQ(quality(*metrics["Node 1/Ch/value"]), 0u) << "bad";
    EXPECT_EQ(quality(*metrics["name"]), kGood);
}

TEST_F(EdgeNodeTest, NewLeavesOrAFirstValueBringABirthOnceTheyStayPut) {
    presentDeviceA();
    space.addLeaf(u"Dev A.Node 1.Ch.pending");
    node.birth(0, now, collect());
    const auto first = take();
    const std::uint64_t alias = byName(first[1].payload)["Node 1/Ch/value"]->alias();

    space.addBranch(u"Dev A.Node 2");
    text(u"Dev A.Node 2.name", u"PR-100");
    number(u"Dev A.Node 1.Ch.value", 80.0f);
    turn();
    auto messages = take();
    ASSERT_EQ(messages.size(), 1u) << "the grown device waits a turn; known metrics still flow";
    EXPECT_EQ(messages[0].topic, "spBv1.0/Plant/DDATA/edge-1/Dev A");
    turn();
    messages = take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].topic, "spBv1.0/Plant/DBIRTH/edge-1/Dev A");
    auto metrics = byName(messages[0].payload);
    EXPECT_EQ(metrics.size(), 5u);
    EXPECT_EQ(metrics["Node 2/name"]->string_value(), "PR-100");
    EXPECT_EQ(metrics["Node 1/Ch/value"]->alias(), alias) << "aliases stay";

    number(u"Dev A.Node 1.Ch.pending", 3.0f);  // an empty leaf gets its first value, and a type
    turn();
    messages = take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].topic, "spBv1.0/Plant/DBIRTH/edge-1/Dev A");
    EXPECT_EQ(byName(messages[0].payload)["Node 1/Ch/pending"]->float_value(), 3.0f);
}

TEST_F(EdgeNodeTest, SeqRunsAcrossAllMessagesAndWrapsAfter255) {
    presentDeviceA();
    node.birth(0, now, collect());
    for (int i = 0; i < 300; ++i) {
        number(u"Dev A.Node 1.Ch.value", static_cast<float>(i));
        turn();
    }
    const auto messages = take();
    ASSERT_EQ(messages.size(), 302u);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].payload.seq(), i % 256) << i;
    }
    node.birth(1, now, collect());
    EXPECT_EQ(take()[0].payload.seq(), 0u) << "a rebirth starts at 0";
}

TEST_F(EdgeNodeTest, AFailedSendEndsTheTurn) {
    presentDeviceA();
    sendSucceeds = false;
    EXPECT_FALSE(node.birth(0, now, collect()));
    EXPECT_EQ(take().size(), 1u);
    sendSucceeds = true;
    node.birth(1, now, collect());
    take();
    number(u"Dev A.Node 1.Ch.value", 1.0f);
    sendSucceeds = false;
    EXPECT_FALSE(turn());
}

TEST_F(EdgeNodeTest, DeviceIdsAreMadeTopicSafe) {
    space.addBranch(u"Line/1+#");
    text(u"Line/1+#.name", u"x");
    node.birth(0, now, collect());
    const auto messages = take();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].topic, "spBv1.0/Plant/DBIRTH/edge-1/Line_1__");
}

// A node whose devices settle for 3 s before their birth.
class SettlingTest : public EdgeNodeTest {
  protected:
    EdgeNode settling{reader, "Plant", "edge-1", 3000};
    bool step(std::uint64_t ms) { return settling.publishChanges(now += ms, true, collect()); }
    std::vector<std::string> topics() {
        std::vector<std::string> out;
        for (const Sent& s : take()) {
            out.push_back(s.topic.substr(s.topic.rfind('/', s.topic.rfind('/') - 1) + 1));
        }
        return out;
    }
};

TEST_F(SettlingTest, ADeviceFoundBitByBitGetsOneBirthWithEverything) {
    text(u"Dev A.name", u"Dev A");
    text(u"Dev A.serial", u"0042");
    settling.birth(0, now, collect());
    EXPECT_EQ(topics(), std::vector<std::string>{"NBIRTH/edge-1"}) << "Dev A still grows";
    // Channels come one by one, each within the settling time of the last.
    for (int i = 0; i < 5; ++i) {
        number(u"Dev A.Node 1.Ch.c" + std::u16string(1, u'0' + i), 1.0f);
        step(1000);
        step(1000);
        EXPECT_TRUE(topics().empty()) << i;
    }
    step(999);
    EXPECT_TRUE(topics().empty());
    step(1001);
    auto messages = take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].topic, "spBv1.0/Plant/DBIRTH/edge-1/Dev A");
    EXPECT_EQ(messages[0].payload.metrics_size(), 7);

    // Later growth: one more birth, once settled; the known metrics flow meanwhile.
    number(u"Dev A.Node 1.Ch.c9", 1.0f);
    number(u"Dev A.Node 1.Ch.c0", 2.0f);
    step(100);
    EXPECT_EQ(topics(), std::vector<std::string>{"edge-1/Dev A"});  // the DDATA
    number(u"Dev A.Node 1.Ch.c8", 1.0f);
    step(2000);
    step(2000);
    EXPECT_TRUE(topics().empty());
    step(1000);
    messages = take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].topic, "spBv1.0/Plant/DBIRTH/edge-1/Dev A");
    EXPECT_EQ(messages[0].payload.metrics_size(), 9);
    step(10000);
    EXPECT_TRUE(topics().empty());
}

TEST_F(SettlingTest, AReturningDeviceSettlesBeforeItsOneBirth) {
    presentDeviceA();
    settling.birth(0, now, collect());
    EXPECT_EQ(topics(), std::vector<std::string>{"NBIRTH/edge-1"});
    step(3000);
    ASSERT_EQ(topics(), std::vector<std::string>{"edge-1/Dev A"});  // DBIRTH
    {
        auto a = space.access();
        a.setBranchQuality(a.getBranch(u"Dev A"), kNotConnected);
    }
    step(100);
    EXPECT_EQ(topics(), std::vector<std::string>{"edge-1/Dev A"});  // DDEATH
    text(u"Dev A.name", u"Dev A");
    text(u"Dev A.serial", u"0042");
    step(100);
    text(u"Dev A.Node 1.name", u"TM-100");  // its remote device answers again, a bit later
    step(1000);
    number(u"Dev A.Node 1.Ch.value", 60.0f);
    step(1000);
    EXPECT_TRUE(topics().empty());
    step(1000);
    const auto messages = take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].topic, "spBv1.0/Plant/DBIRTH/edge-1/Dev A");
    auto metrics = byName(messages[0].payload);
    EXPECT_EQ(metrics.size(), 4u);
    EXPECT_EQ(metrics["Node 1/Ch/value"]->float_value(), 60.0f);
    EXPECT_EQ(quality(*metrics["Node 1/Ch/value"]), kGood);
    step(10000);
    EXPECT_TRUE(topics().empty());
}

TEST_F(SettlingTest, ANodeBirthListsTheSettledDevicesOnly) {
    presentDeviceA();
    settling.observe(now);  // seen before the session
    text(u"Dev B.name", u"Dev B");
    now += 3000;
    settling.birth(1, now, collect());
    EXPECT_EQ(topics(), (std::vector<std::string>{"NBIRTH/edge-1", "edge-1/Dev A"}));
    step(3000);
    EXPECT_EQ(topics(), std::vector<std::string>{"edge-1/Dev B"});
}

// The same over a space that keeps a change journal: every change, not the latest of a turn.
class JournalTest : public EdgeNodeTest {
  protected:
    void SetUp() override {
        space.keepJournal(kCapacity);
        EdgeNodeTest::SetUp();
    }
    std::uint64_t aliasOf(const pb::Payload& birth, const std::string& name) {
        return byName(birth)[name]->alias();
    }
    static constexpr std::size_t kCapacity = 64;
};

// A settling node over a journal: devices present all along are born with the node, and what a
// device wrote while it settled follows its DBIRTH as historical data.
class JournalSettlingTest : public JournalTest {
  protected:
    EdgeNode settling{reader, "Plant", "edge-1", 3000};
    bool step(std::uint64_t ms) { return settling.publishChanges(now += ms, true, collect()); }
    void name(const std::u16string& value, std::uint64_t ms) {
        write(u"Dev B.name", win::OwnedVariant(value), kGood, ms);
    }
};

TEST_F(JournalSettlingTest, NothingADeviceWroteBeforeItsBirthIsLost) {
    presentDeviceA();
    settling.observe(now);
    now += 30000;  // the broker or the primary host came late
    settling.observe(now);
    ASSERT_TRUE(settling.birth(0, now, collect()));
    auto messages = take();
    ASSERT_EQ(messages.size(), 2u) << "Dev A was there all along: no settle wait";
    EXPECT_EQ(messages[1].topic, "spBv1.0/Plant/DBIRTH/edge-1/Dev A");

    // Dev B comes after the node's birth and writes while it settles.
    name(u"B0", 1700000001000);
    step(1000);
    name(u"B1", 1700000002000);
    step(1000);
    name(u"B1", 1700000002500);  // re-read, unchanged: no change
    name(u"B2", 1700000003000);
    step(1000);
    EXPECT_TRUE(take().empty());
    step(1000);
    messages = take();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].topic, "spBv1.0/Plant/DBIRTH/edge-1/Dev B");
    const auto birth = byName(messages[0].payload);
    EXPECT_EQ(birth.at("name")->string_value(), "B2");
    EXPECT_EQ(messages[1].topic, "spBv1.0/Plant/DDATA/edge-1/Dev B");
    EXPECT_EQ(messages[1].payload.seq(), messages[0].payload.seq() + 1);
    const auto& earlier = messages[1].payload.metrics();
    ASSERT_EQ(earlier.size(), 2);
    const char* values[] = {"B0", "B1"};
    const std::uint64_t stamps[] = {1700000001000, 1700000002000};
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(earlier[i].is_historical());
        EXPECT_EQ(earlier[i].alias(), birth.at("name")->alias());
        EXPECT_EQ(earlier[i].string_value(), values[i]);
        EXPECT_EQ(earlier[i].timestamp(), stamps[i]);
    }
    step(1000);
    EXPECT_TRUE(take().empty()) << "told once";
}

// A history that records every journaled write when told to, as the recorder's thread would:
// store and forward without a thread. Its sequences are the journal's above a base.
class JournalHistory : public serving::history::Reader {
  public:
    explicit JournalHistory(AddressSpace& space) : space_(space) {}
    void record() {
        if (!cursor_) {
            cursor_ = space_.journal()->open();
        }
        std::vector<opckit::JournalEntry> entries;
        do {
            entries.clear();
            cursor_->take(entries, 256);
            for (const opckit::JournalEntry& e : entries) {
                serving::history::Change& c = changes_.emplace_back();
                c.itemPath = e.leaf->getID();
                c.sample.time = e.time;
                c.sample.quality = e.quality;
                c.sample.value = e.value();
                c.sample.sequence = kBase + e.sequence;
            }
        } while (!entries.empty());
    }
    bool readRaw(std::u16string_view, serving::history::Ticks, serving::history::Ticks, bool,
                 const serving::history::Position*, std::size_t,
                 std::vector<serving::history::Sample>&, std::string&) override {
        return true;
    }
    bool readChanges(std::uint64_t after, std::size_t limit,
                     std::vector<serving::history::Change>& out, std::string&) override {
        for (const serving::history::Change& c : changes_) {
            if (c.sample.sequence > after && limit > 0) {
                out.push_back(c);
                --limit;
            }
        }
        return true;
    }
    bool saveMark(std::string_view, std::uint64_t, std::string&) override { return true; }
    std::uint64_t loadMark(std::string_view) override { return 0; }
    bool saveMarks(std::string_view, const serving::history::Marks& marks, std::string&) override {
        marks_ = marks;
        return true;
    }
    serving::history::Marks loadMarks(std::string_view) override { return marks_; }
    serving::history::LivePosition livePosition() override {
        return {kBase, kBase + (cursor_ ? cursor_->position() : 0)};
    }

  private:
    static constexpr std::uint64_t kBase = 1000;
    AddressSpace& space_;
    std::unique_ptr<opckit::JournalCursor> cursor_;
    std::vector<serving::history::Change> changes_;
    serving::history::Marks marks_;
};

// How the first session ends for a device that comes after its NBIRTH, and the changes of it the
// host must get in DDATA over both sessions ("*": historical).
struct SessionEnd {
    const char* name;
    enum { kAfterItsBirth, kWhileItSettles, kBeforeItsBirthIsWritten } when;
    std::vector<std::string> changesOfB;
};
void PrintTo(const SessionEnd& end, std::ostream* os) {
    *os << end.name;
}

// Store and forward around a device still settling: the publisher's thread played by hand, each
// turn's messages written by the connection before the next (or, when asked, never).
class SettlingForwardTest : public JournalSettlingTest,
                            public ::testing::WithParamInterface<SessionEnd> {
  protected:
    void born(std::uint64_t bdSeq) {
        history.record();
        ASSERT_TRUE(settling.birth(bdSeq, now, collect()));
        backfill.sessionBorn(settling.handedPosition());
        written();
    }
    // A live turn; once its messages are written, the backlog as far as it goes.
    void liveTurn(bool isWritten = true) {
        ASSERT_TRUE(step(1000));
        backfill.liveHanded(settling.handedPosition(), settling.heldEntries());
        history.record();
        if (!isWritten) {
            take();  // the connection went before writing them: the broker never had them
            return;
        }
        written();
        for (int round = 0; round < 100000 && backfill.draining() && !settling.birthsPending();
             ++round) {
            std::vector<serving::history::Change> changes;
            if (backfill.take(1000, changes)) {
                std::uint64_t passedOver = 0;
                ASSERT_TRUE(settling.publishBacklog(changes, now, collect(), passedOver));
                EXPECT_EQ(passedOver, 0u);
                backfill.handed();
            }
            written();
        }
    }
    void written() {
        backfill.allWritten();
        for (Sent& s : take()) {
            host.push_back(std::move(s));
        }
    }
    // Every change the host got in a DDATA of `device`, as its value ("*": historical).
    std::vector<std::string> changesOf(const std::string& device) {
        std::vector<std::string> out;
        for (const Sent& s : host) {
            if (s.topic != "spBv1.0/Plant/DDATA/edge-1/" + device) {
                continue;
            }
            for (const auto& m : s.payload.metrics()) {
                std::string v =
                    m.has_string_value() ? m.string_value() : std::to_string(int(m.float_value()));
                out.push_back(v + (m.is_historical() ? "*" : ""));
            }
        }
        return out;
    }
    void value(float v, std::uint64_t ms) { number(u"Dev A.Node 1.Ch.value", v, kGood, ms); }

    JournalHistory history{space};
    serving::sparkplug::Backfill backfill{&history, 1000000000};
    std::vector<Sent> host;  // what the broker took
};

TEST_P(SettlingForwardTest, ChangesOfADeviceNotYetBornGoOnceEvenWhenTheSessionEndsFirst) {
    const SessionEnd& end = GetParam();
    presentDeviceA();
    settling.observe(now);
    now += 30000;
    settling.observe(now);
    born(0);  // the first session of this history: it owes nothing
    ASSERT_EQ(host.size(), 2u) << "NBIRTH and Dev A's DBIRTH";

    // Dev B comes after the NBIRTH and settles for 3 s; Dev A's live data go on meanwhile.
    name(u"B0", 1700000001000);
    value(1, 1700000001100);
    liveTurn();
    name(u"B1", 1700000002000);
    value(2, 1700000002100);
    liveTurn();
    name(u"B2", 1700000003000);
    liveTurn();
    EXPECT_FALSE(settling.heldEntries().empty()) << "Dev B has not been born";
    if (end.when != SessionEnd::kWhileItSettles) {
        liveTurn(end.when == SessionEnd::kAfterItsBirth);  // Dev B's DBIRTH and earlier changes
        EXPECT_TRUE(settling.heldEntries().empty());
    }
    backfill.sessionEnded();  // the broker went away, or the primary host

    value(3, 1700000005000);  // while no session takes the data
    now += 10000;
    settling.observe(now);
    born(1);
    liveTurn();
    EXPECT_FALSE(backfill.draining());
    liveTurn();
    EXPECT_EQ(changesOf("Dev B"), end.changesOfB);
    EXPECT_EQ(changesOf("Dev A"), (std::vector<std::string>{"1", "2", "3*"}))
        << "what went live is not sent again";
    EXPECT_TRUE(backfill.delivered().stretches().empty()) << "no gap is left";
}

INSTANTIATE_TEST_SUITE_P(
    SessionEnds, SettlingForwardTest,
    ::testing::Values(
        SessionEnd{"BornInTime", SessionEnd::kAfterItsBirth, {"B0*", "B1*"}},  // B2: in its birth
        SessionEnd{"EndsWhileItSettles", SessionEnd::kWhileItSettles, {"B0*", "B1*", "B2*"}},
        SessionEnd{
            "ItsBirthNeverWritten", SessionEnd::kBeforeItsBirthIsWritten, {"B0*", "B1*", "B2*"}}),
    [](const ::testing::TestParamInfo<SessionEnd>& info) { return info.param.name; });

std::uint64_t wallMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

TEST_F(JournalTest, DataCarriesEveryChangeInOrderWithItsOwnStamp) {
    presentDeviceA();
    text(u"Dev A.Node 1.Ch.measure", u"degC");
    number(u"Dev A.Node 1.Ch.value", 1.0f, kGood, 1700000000100);  // before the birth: in it
    node.birth(0, now, collect());
    const auto births = take();
    const std::uint64_t value = aliasOf(births[1].payload, "Node 1/Ch/value");
    const std::uint64_t measure = aliasOf(births[1].payload, "Node 1/Ch/measure");
    EXPECT_TRUE(turn());
    EXPECT_TRUE(take().empty()) << "what came before the birth is in it";

    number(u"Dev A.Node 1.Ch.value", 2.0f, kGood, 1700000000200);
    number(u"Dev A.Node 1.Ch.value", 2.0f, kGood, 1700000000250);  // a new stamp alone
    text(u"Dev A.Node 1.Ch.measure", u"K");
    number(u"Dev A.Node 1.Ch.value", 3.0f, kGood, 1700000000300);
    const std::uint64_t before = wallMs();
    {
        auto a = space.access();
        a.setQuality(a.getLeaf(u"Dev A.Node 1.Ch.value"), kCommFailure);
    }
    const std::uint64_t after = wallMs();
    number(u"Dev A.Node 1.Ch.value", 4.0f, kGood, after + 10);
    turn();
    const auto messages = take();
    ASSERT_EQ(messages.size(), 1u);
    const auto& metrics = messages[0].payload.metrics();
    ASSERT_EQ(metrics.size(), 5);
    const struct {
        std::uint64_t alias;
        float number;  // 0: the text metric
        std::uint32_t quality;
    } want[] = {{value, 2.0f, 192},
                {measure, 0, 192},
                {value, 3.0f, 192},
                {value, 3.0f, 500},
                {value, 4.0f, 192}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(metrics[i].alias(), want[i].alias) << i;
        EXPECT_EQ(quality(metrics[i]), want[i].quality) << i;
        if (want[i].number != 0) {
            EXPECT_EQ(metrics[i].datatype(), pb::Float) << i;
            EXPECT_EQ(metrics[i].float_value(), want[i].number) << i;
        }
    }
    EXPECT_EQ(metrics[1].string_value(), "K");
    EXPECT_EQ(metrics[0].timestamp(), 1700000000200u);
    EXPECT_EQ(metrics[2].timestamp(), 1700000000300u);
    EXPECT_GE(metrics[3].timestamp(), before) << "the quality change: when it happened";
    EXPECT_LE(metrics[3].timestamp(), after);
    EXPECT_EQ(metrics[4].timestamp(), after + 10);
    EXPECT_EQ(node.lostWrites(), 0u);
}

TEST_F(JournalTest, HeldBackDataSendsEveryChangeOnce) {
    presentDeviceA();
    node.birth(0, now, collect());
    take();
    for (int i = 1; i <= 3; ++i) {
        number(u"Dev A.Node 1.Ch.value", static_cast<float>(i), kGood, 1700000000000 + i);
        EXPECT_TRUE(turn(false));
    }
    EXPECT_TRUE(take().empty());
    turn();
    turn();
    const auto messages = take();
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(messages[0].payload.metrics_size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(messages[0].payload.metrics(i).float_value(), static_cast<float>(i + 1));
    }
}

TEST_F(JournalTest, ChangesTheJournalLostMergeIntoTheLatestValues) {
    presentDeviceA();
    node.birth(0, now, collect());
    take();
    for (std::size_t i = 1; i <= 3 * kCapacity; ++i) {
        number(u"Dev A.Node 1.Ch.value", static_cast<float>(i), kGood, 1700000000000 + i);
    }
    turn();
    auto messages = take();
    ASSERT_EQ(messages.size(), 1u);
    const auto& metrics = messages[0].payload.metrics();
    ASSERT_GE(metrics.size(), 1);
    EXPECT_EQ(metrics[metrics.size() - 1].float_value(), static_cast<float>(3 * kCapacity))
        << "the latest value arrives";
    EXPECT_EQ(node.lostWrites(), 2 * kCapacity);
    for (std::size_t i = 1; i <= 3 * kCapacity; ++i) {
        number(u"Dev A.Node 1.Ch.value", static_cast<float>(i), kGood, 1700000000000 + i);
    }
    node.birth(1, now, collect());
    take();
    EXPECT_EQ(node.lostWrites(), 2 * kCapacity) << "before a birth, the birth tells the values";
    number(u"Dev A.Node 1.Ch.value", 1.5f, kGood, 1800000000000);
    number(u"Dev A.Node 1.Ch.value", 2.5f, kGood, 1800000000001);
    turn();
    messages = take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload.metrics_size(), 2) << "every change again once caught up";
}

TEST_F(EdgeNodeTest, DeathCertificateAndRebirthRequests) {
    const Message death = node.deathCertificate(255);
    EXPECT_EQ(death.topic, "spBv1.0/Plant/NDEATH/edge-1");
    EXPECT_EQ(death.qos, 1);
    pb::Payload payload;
    ASSERT_TRUE(payload.ParseFromString(death.payload));
    EXPECT_FALSE(payload.has_seq());
    ASSERT_EQ(payload.metrics_size(), 1);
    EXPECT_EQ(payload.metrics(0).name(), "bdSeq");
    EXPECT_EQ(payload.metrics(0).datatype(), pb::Int64);
    EXPECT_EQ(payload.metrics(0).long_value(), 255u);
    EXPECT_EQ(node.commandTopic(), "spBv1.0/Plant/NCMD/edge-1");

    auto command = [](const char* name, bool value) {
        pb::Payload p;
        auto* m = p.add_metrics();
        m->set_name(name);
        m->set_datatype(pb::Boolean);
        m->set_boolean_value(value);
        return p.SerializeAsString();
    };
    EXPECT_TRUE(EdgeNode::isRebirthRequest(command("Node Control/Rebirth", true)));
    EXPECT_FALSE(EdgeNode::isRebirthRequest(command("Node Control/Rebirth", false)));
    EXPECT_FALSE(EdgeNode::isRebirthRequest(command("Node Control/Reboot", true)));
    EXPECT_FALSE(EdgeNode::isRebirthRequest(""));
    EXPECT_FALSE(EdgeNode::isRebirthRequest("\xff\xff\xff garbage"));
}

}  // namespace
