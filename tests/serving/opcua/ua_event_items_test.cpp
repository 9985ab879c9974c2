// Event monitored items through the services: the Server object and the device folders as
// notifiers, the filters CreateMonitoredItems takes and those it refuses with their results,
// ConditionRefresh and ConditionRefresh2 bracketing the active conditions with RefreshStart
// and RefreshEnd, events and data changes in one notification message, the shutdown event.
#include <gtest/gtest.h>

#include "tests/serving/opcua/ua_event_requests.h"
#include "tests/serving/opcua/ua_requests.h"
#include "tests/serving/opcua/ua_test_client.h"

using namespace serving::opcua;
using namespace serving::opcua::test;
using std::chrono::milliseconds;

namespace {

const NodeId kServer(0, id::ServerObject);
const std::vector<Select> kFields = {{id::BaseEventType, {"EventType"}},
                                     {id::BaseEventType, {"SourceName"}},
                                     {id::BaseEventType, {"Severity"}}};

struct Created {
    StatusCode status;
    std::uint32_t id;
    double samplingInterval;
    std::uint32_t queueSize;
    ExtensionObject filterResult;
};

Created created(Decoder& d) {
    Created c;
    c.status = d.status();
    c.id = d.u32();
    c.samplingInterval = d.f64();
    c.queueSize = d.u32();
    c.filterResult = d.extensionObject();
    return c;
}

std::vector<Created> monitor(TestClient& c, std::uint32_t sub, const NodeId& node,
                             const std::vector<ExtensionObject>& filters,
                             std::uint32_t attribute = kAttrEventNotifier) {
    std::vector<Created> out;
    for (const auto& f : filters) {
        Decoder d =
            c.reply(enc::CreateMonitoredItemsRequest, monitorBody(sub, {node}, attribute, f));
        EXPECT_EQ(d.arrayLength(1), 1u);
        out.push_back(created(d));
    }
    return out;
}

std::string refreshCall(std::uint32_t method, std::vector<std::uint32_t> arguments) {
    std::string body;
    Encoder e(body);
    e.i32(1);
    e.nodeId(NodeId(0, id::ConditionType));
    e.nodeId(NodeId(0, method));
    e.i32(static_cast<std::int32_t>(arguments.size()));
    for (auto a : arguments)
        e.variant(Variant::uint32(a));
    return body;
}

StatusCode callStatus(TestClient& c, const std::string& body) {
    Decoder d = c.reply(enc::CallRequest, body);
    EXPECT_EQ(d.arrayLength(1), 1u);
    return d.status();
}

std::string emptyPublish() {
    return std::string(4, '\0');
}

PublishedEvents nextPublish(TestClient& c) {
    c.request(enc::PublishRequest, emptyPublish());
    auto msgs = c.advance(milliseconds(110));
    EXPECT_EQ(msgs.size(), 1u);
    if (msgs.empty())
        return {};
    return publishedEvents(msgs[0].payload());
}

std::vector<NodeId> typesOf(const PublishedEvents& p, std::uint32_t handle) {
    std::vector<NodeId> out;
    for (const auto& [h, fields] : p.events) {
        if (h != handle)
            continue;
        Decoder d(fields.at(0).payload);
        out.push_back(d.nodeId());
    }
    return out;
}

const std::vector<NodeId> kBrackets = {NodeId(0, id::RefreshStartEventType),
                                       NodeId(0, id::RefreshEndEventType)};

}  // namespace

TEST(UaEventItems, TheServerObjectAndTheDeviceFoldersAreNotifiers) {
    TestClient c;
    c.session();
    const std::vector<std::pair<NodeId, std::uint8_t>> nodes = {
        {kServer, 1},
        {NodeId::string(1, "FT100"), 1},
        {NodeId::string(1, "FT100.dev2"), 1},
        {NodeId::string(1, "FT100.dev2.ch1"), 0},
        {NodeId(0, id::ObjectsFolder), 0},
    };
    std::string body;
    Encoder e(body);
    e.f64(0);
    e.i32(kTsNeither);
    e.i32(static_cast<std::int32_t>(nodes.size()));
    for (const auto& [n, expected] : nodes) {
        e.nodeId(n);
        e.u32(kAttrEventNotifier);
        e.nullString();
        e.u16(0);
        e.nullString();
    }
    Decoder d = c.reply(enc::ReadRequest, body);
    ASSERT_EQ(d.arrayLength(1), nodes.size());
    for (const auto& [n, expected] : nodes)
        EXPECT_EQ(dataValueAt(d).value, Variant::byte(expected)) << n.text;
}

TEST(UaEventItems, RefusesBadFiltersWithTheirResults) {
    TestClient c;
    c.session();
    const std::uint32_t sub = c.reply(enc::CreateSubscriptionRequest, subscriptionBody()).u32();
    ExtensionObject dataChange{NodeId(0, enc::DataChangeFilter), 1, std::string(16, '\0')};
    ExtensionObject cut = eventFilter(kFields);
    cut.body.resize(cut.body.size() - 3);
    const auto results = monitor(
        c, sub, kServer,
        {eventFilter(kFields),
         {},
         dataChange,
         cut,
         eventFilter({}),
         eventFilter({{id::BaseEventType, {"Severity"}}, {id::FolderType, {"Severity"}}}),
         eventFilter(kFields,
                     {{kOpInView, {literal(Variant::nodeId(NodeId(0, id::ViewsFolder)))}}})});
    ASSERT_EQ(results.size(), 7u);
    EXPECT_EQ(results[0].status, kGood);
    EXPECT_EQ(results[0].samplingInterval, 0);
    EXPECT_EQ(results[0].queueSize, 1u);                   // as asked by monitorBody
    EXPECT_TRUE(results[0].filterResult.typeId.isNull());  // nothing to say
    EXPECT_EQ(results[1].status, kBadEventFilterInvalid);
    EXPECT_EQ(results[2].status, kBadFilterNotAllowed);
    EXPECT_EQ(results[3].status, kBadEventFilterInvalid);
    EXPECT_EQ(results[4].status, kBadEventFilterInvalid);
    // A bad select clause leaves its field null and says so; the item is made.
    EXPECT_EQ(results[5].status, kGood);
    ASSERT_TRUE(results[5].filterResult.typeId.isNs0(enc::EventFilterResult));
    EXPECT_EQ(Decoder(results[5].filterResult.body).uint32Array(),
              (std::vector<std::uint32_t>{kGood, kBadTypeDefinitionInvalid}));
    // A bad where clause refuses the item, with the element's result.
    EXPECT_EQ(results[6].status, kBadMonitoredItemFilterInvalid);
    Decoder w(results[6].filterResult.body);
    w.uint32Array();
    w.skipDiagnosticInfos();
    ASSERT_EQ(w.arrayLength(4), 1u);
    EXPECT_EQ(w.status(), kBadFilterOperatorUnsupported);
    // An EventFilter on a value is not for data.
    EXPECT_EQ(monitor(c, sub, NodeId::string(1, "FT100.dev2.ch1.value"), {eventFilter(kFields)},
                      kAttrValue)
                  .at(0)
                  .status,
              kBadMonitoredItemFilterUnsupported);
}

TEST(UaEventItems, ARefreshBracketsTheConditionsOfEachEventItem) {
    TestClient c;
    c.session();
    const std::uint32_t sub = c.reply(enc::CreateSubscriptionRequest, subscriptionBody()).u32();
    // Handles 1 each (monitorBody): the items are told apart by creation order.
    const std::uint32_t plain = monitor(c, sub, kServer, {eventFilter(kFields)}).at(0).id;
    // A where clause that no bracket passes does not hold the brackets back.
    const std::uint32_t alarms =
        monitor(c, sub, kServer,
                {eventFilter(
                    kFields,
                    {{kOpOfType, {literal(Variant::nodeId(NodeId(0, id::AlarmConditionType)))}}})})
            .at(0)
            .id;
    const std::uint32_t data =
        monitor(c, sub, NodeId::string(1, "FT100.dev2.ch1.value"), {ExtensionObject{}}, kAttrValue)
            .at(0)
            .id;
    ASSERT_NE(plain, 0u);
    ASSERT_NE(alarms, 0u);
    ASSERT_NE(data, 0u);

    // Queue size one each: RefreshEnd alone is left of the two, oldest dropped.
    EXPECT_EQ(callStatus(c, refreshCall(id::ConditionRefresh, {sub})), kGood);
    PublishedEvents p = nextPublish(c);
    EXPECT_EQ(p.dataChanges, 1u);  // the first value, in the same message
    ASSERT_EQ(p.events.size(), 2u);
    EXPECT_EQ(typesOf(p, 1), (std::vector<NodeId>{kBrackets[1], kBrackets[1]}));
    EXPECT_EQ(p.events[0].second.at(1), Variant::string("Server"));
    EXPECT_EQ(p.events[0].second.at(2), Variant::uint16(1));

    EXPECT_EQ(callStatus(c, refreshCall(id::ConditionRefresh2, {sub, alarms})), kGood);
    p = nextPublish(c);
    EXPECT_EQ(p.events.size(), 1u);
    EXPECT_EQ(callStatus(c, refreshCall(id::ConditionRefresh2, {sub, data})),
              kBadMonitoredItemIdInvalid);
    EXPECT_EQ(callStatus(c, refreshCall(id::ConditionRefresh2, {sub, 999})),
              kBadMonitoredItemIdInvalid);
}

TEST(UaEventItems, AnItemThatLeavesTheQueueToTheServerKeepsBothBrackets) {
    TestClient c;
    c.session();
    const std::uint32_t sub = c.reply(enc::CreateSubscriptionRequest, subscriptionBody()).u32();
    std::string body = monitorBody(sub, {kServer}, kAttrEventNotifier, eventFilter(kFields));
    body[body.size() - 5] = 0;  // queue size 0
    Decoder d = c.reply(enc::CreateMonitoredItemsRequest, body);
    d.arrayLength(1);
    Created item = created(d);
    ASSERT_EQ(item.status, kGood);
    EXPECT_EQ(item.queueSize, 1000u);
    EXPECT_EQ(callStatus(c, refreshCall(id::ConditionRefresh, {sub})), kGood);
    EXPECT_EQ(typesOf(nextPublish(c), 1), kBrackets);

    // Disabled, it keeps nothing.
    std::string mode;
    Encoder e(mode);
    e.u32(sub);
    e.i32(0);
    e.i32(1);
    e.u32(item.id);
    c.call(enc::SetMonitoringModeRequest, mode);
    EXPECT_EQ(callStatus(c, refreshCall(id::ConditionRefresh, {sub})), kGood);
    c.request(enc::PublishRequest, emptyPublish());
    EXPECT_TRUE(c.advance(milliseconds(110)).empty());  // a keep-alive comes later
}

TEST(UaEventItems, AStoppingServerSaysSoToThoseWatchingIt) {
    TestClient c;
    c.session();
    const std::uint32_t sub = c.reply(enc::CreateSubscriptionRequest, subscriptionBody()).u32();
    std::vector<Select> fields = kFields;
    fields.push_back({id::SystemStatusChangeEventType, {"SystemState"}});
    ASSERT_EQ(monitor(c, sub, kServer, {eventFilter(fields)}).at(0).status, kGood);
    c.request(enc::PublishRequest, emptyPublish());
    c.advance(milliseconds(110));  // the first cycle's keep-alive
    c.request(enc::PublishRequest, emptyPublish());
    c.core->shutdown();
    auto msgs = c.take();
    ASSERT_EQ(msgs.size(), 1u);
    PublishedEvents p = publishedEvents(msgs[0].payload());
    ASSERT_EQ(p.events.size(), 1u);
    EXPECT_EQ(typesOf(p, 1), std::vector<NodeId>{NodeId(0, id::SystemStatusChangeEventType)});
    EXPECT_EQ(p.events[0].second.at(3), Variant::int32(4));  // Shutdown
}
