// Conditions: the state machines and the condition methods' rules on their own, then the
// communication and range conditions of a small installation through the services: raised
// when a device stops answering, a USB device is lost or a channel leaves its range (High or
// Low), cleared on return, refreshed between
// RefreshStart and RefreshEnd, acknowledged and confirmed with the right EventId and refused
// with a wrong one, an anonymous client off this machine refused; Enable and Disable; a
// condition as a node below its source; the alarm types' fields in the type tree.
#include <gtest/gtest.h>

#include <map>

#include "serving/opcua/ua_units.h"
#include "tests/serving/opcua/ua_event_requests.h"
#include "tests/serving/opcua/ua_requests.h"
#include "tests/serving/opcua/ua_test_client.h"

using namespace serving::opcua;
using namespace serving::opcua::test;
using std::chrono::milliseconds;

TEST(UaConditions, TheStateMachinesAndTheMethodsRules) {
    Conditions all;
    Condition fresh;
    fresh.id = NodeId::string(1, "FT100.dev2#Communication");
    Condition& c = all.add(fresh);
    EXPECT_FALSE(c.retain());
    EXPECT_FALSE(all.setActive(c, false, "fine", 1));  // no change, no event
    const std::string quiet = c.eventId;
    ASSERT_TRUE(all.setActive(c, true, "the device does not answer", 2));
    EXPECT_NE(c.eventId, quiet);
    EXPECT_TRUE(c.active && !c.acked && !c.confirmed && c.retain());
    EXPECT_EQ(all.activeCount(), 1u);

    const LocalizedText note{"en", "seen"};
    EXPECT_EQ(all.acknowledge(c, quiet, note, "ann", 3), kBadEventIdUnknown);
    EXPECT_EQ(all.confirm(c, "", note, "ann", 3), kBadEventIdUnknown);
    EXPECT_EQ(all.addComment(c, "x", note, "ann", 3), kBadEventIdUnknown);
    EXPECT_EQ(all.acknowledge(c, c.eventId, note, "ann", 3), kGood);
    EXPECT_EQ(c.clientUserId, "ann");
    EXPECT_EQ(all.acknowledge(c, c.eventId, note, "ann", 4), kBadConditionBranchAlreadyAcked);
    // Gone inactive before it is confirmed: still retained until it is.
    ASSERT_TRUE(all.setActive(c, false, "the device answers again", 5));
    EXPECT_TRUE(c.retain());
    EXPECT_EQ(all.retained().size(), 1u);
    EXPECT_EQ(all.confirm(c, c.eventId, note, "bob", 6), kGood);
    EXPECT_EQ(all.confirm(c, c.eventId, note, "bob", 6), kBadConditionBranchAlreadyConfirmed);
    EXPECT_FALSE(c.retain());
    EXPECT_TRUE(all.retained().empty());
    EXPECT_EQ(all.addComment(c, c.eventId, {"en", "cable replaced"}, "bob", 7), kGood);
    EXPECT_EQ(c.event(8).field("Comment"), Variant::localizedText({"en", "cable replaced"}));
    EXPECT_EQ(all.find(NodeId::string(1, "FT100.dev2#Communication")), &c);
    EXPECT_EQ(all.find(NodeId::string(2, "FT100.dev2#Communication")), nullptr);
}

namespace {

const std::vector<Select> kAlarmFields = {
    {id::BaseEventType, {"EventId"}},
    {id::BaseEventType, {"SourceName"}},
    {id::BaseEventType, {"Severity"}},
    {id::AlarmConditionType, {"ActiveState", "Id"}},
    {id::AlarmConditionType, {"AckedState", "Id"}},
    {id::AlarmConditionType, {"ConfirmedState", "Id"}},
    {id::ConditionType, {"Retain"}},
    {id::ConditionType, {}, kAttrNodeId},
    {id::BaseEventType, {"EventType"}},
    {id::LimitAlarmType, {"HighLimit"}},
    {id::LimitAlarmType, {"LowLimit"}},
    {id::ExclusiveLimitAlarmType, {"LimitState", "CurrentState"}},
    {id::BaseEventType, {"Message"}},
    {id::LimitAlarmType, {"EngineeringUnits"}},
};

struct Alarm {
    std::string eventId;
    std::string source;
    bool active = false, acked = false, confirmed = false, retain = false;
    NodeId condition;
    NodeId type;
    Variant highLimit, lowLimit, limitState;
    std::string message;
    Variant units;
};

Alarm alarmOf(const std::vector<Variant>& f) {
    Alarm a;
    if (!f.at(0).isNull())
        a.eventId = Decoder(f[0].payload).byteString();
    if (!f.at(1).isNull())
        a.source = Decoder(f[1].payload).string();
    auto flag = [&](std::size_t i) { return f.at(i) == Variant::boolean(true); };
    a.active = flag(3), a.acked = flag(4), a.confirmed = flag(5), a.retain = flag(6);
    if (!f.at(7).isNull())
        a.condition = Decoder(f[7].payload).nodeId();
    a.type = Decoder(f.at(8).payload).nodeId();
    a.highLimit = f.at(9), a.lowLimit = f.at(10), a.limitState = f.at(11);
    a.message = Decoder(f.at(12).payload).localizedText().text;
    a.units = f.at(13);
    return a;
}

class ConditionsThroughTheServices : public ::testing::Test {
  protected:
    void SetUp() override {
        c.space.keepJournal(4096);  // the installation is small
        c.core->watchConditions(false);
        c.channel->setPeer("127.0.0.1:50000");
        c.session();
        c.installation.update(1);  // every device seen answering
        sub = c.reply(enc::CreateSubscriptionRequest, subscriptionBody()).u32();
        std::string body = monitorBody(sub, {NodeId(0, id::ServerObject)}, kAttrEventNotifier,
                                       eventFilter(kAlarmFields));
        body[body.size() - 5] = 0;  // the server's queue size
        Decoder d = c.reply(enc::CreateMonitoredItemsRequest, body);
        d.arrayLength(1);
        ASSERT_EQ(d.status(), kGood);
    }

    std::vector<Alarm> published() {
        c.request(enc::PublishRequest, std::string(4, '\0'));
        auto msgs = c.advance(milliseconds(110));
        std::vector<Alarm> out;
        if (msgs.size() != 1)
            return out;
        for (const auto& [handle, fields] : publishedEvents(msgs[0].payload()).events)
            out.push_back(alarmOf(fields));
        return out;
    }

    void setQuality(const std::u16string& branch, WORD quality) {
        auto access = c.space.access();
        access.setBranchQuality(*access.findBranch(branch), quality);
    }

    StatusCode callWith(const NodeId& condition, std::uint32_t method,
                        const std::vector<Variant>& arguments) {
        std::string body;
        Encoder e(body);
        e.i32(1);
        e.nodeId(condition);
        e.nodeId(NodeId(0, method));
        e.i32(static_cast<std::int32_t>(arguments.size()));
        for (const Variant& a : arguments)
            e.variant(a);
        Decoder d = c.reply(enc::CallRequest, body);
        d.arrayLength(1);
        return d.status();
    }

    StatusCode call(const NodeId& condition, std::uint32_t method, const std::string& eventId) {
        Variant id;
        id.mask = 15;
        Encoder(id.payload).byteString(eventId);
        return callWith(condition, method, {id, Variant::localizedText({"en", "on it"})});
    }

    StatusCode callStatusOfRefresh() {
        std::string body;
        Encoder e(body);
        e.i32(1);
        e.nodeId(NodeId(0, id::ConditionType));
        e.nodeId(NodeId(0, id::ConditionRefresh));
        e.i32(1);
        e.variant(Variant::uint32(sub));
        Decoder d = c.reply(enc::CallRequest, body);
        d.arrayLength(1);
        return d.status();
    }

    TestClient c;
    std::uint32_t sub = 0;
};

}  // namespace

TEST_F(ConditionsThroughTheServices, ADeviceThatStopsAnsweringRaisesItsConditionUntilItAnswers) {
    setQuality(u"FT100.dev2", 0x18);  // its channel update failed
    std::vector<Alarm> raised = published();
    ASSERT_EQ(raised.size(), 1u);
    const Alarm a = raised[0];
    EXPECT_EQ(a.source, "FT100.dev2");
    EXPECT_EQ(a.type, NodeId(0, id::SystemOffNormalAlarmType));
    EXPECT_EQ(a.condition, NodeId::string(1, "FT100.dev2#Communication"));
    EXPECT_TRUE(a.active && !a.acked && !a.confirmed && a.retain);

    // A reconnecting client refreshes: exactly the active one between the brackets.
    ASSERT_EQ(callStatusOfRefresh(), kGood);
    std::vector<Alarm> refresh = published();
    ASSERT_EQ(refresh.size(), 3u);
    EXPECT_EQ(refresh[0].type, NodeId(0, id::RefreshStartEventType));
    EXPECT_EQ(refresh[1].condition, a.condition);
    EXPECT_EQ(refresh[2].type, NodeId(0, id::RefreshEndEventType));

    EXPECT_EQ(call(a.condition, id::Acknowledge, "not its id"), kBadEventIdUnknown);
    EXPECT_EQ(call(a.condition, id::Confirm, a.eventId), kGood);
    Alarm confirmed = published().at(0);
    EXPECT_TRUE(confirmed.confirmed && !confirmed.acked);
    EXPECT_EQ(call(a.condition, id::Acknowledge, confirmed.eventId), kGood);
    Alarm acked = published().at(0);
    EXPECT_TRUE(acked.acked && acked.active && acked.retain);
    EXPECT_EQ(call(a.condition, id::Acknowledge, acked.eventId), kBadConditionBranchAlreadyAcked);
    EXPECT_EQ(call(a.condition, id::ConditionRefresh, acked.eventId), kBadMethodInvalid);

    c.installation.update(2);  // it answers again
    Alarm cleared = published().at(0);
    EXPECT_FALSE(cleared.active);
    EXPECT_FALSE(cleared.retain);
    ASSERT_EQ(callStatusOfRefresh(), kGood);
    EXPECT_EQ(published().size(), 2u);  // the brackets alone
}

TEST_F(ConditionsThroughTheServices, AUsbDeviceLostRaisesItsOwnCondition) {
    c.installation.unplug("FT100");
    std::vector<Alarm> raised = published();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].condition, NodeId::string(1, "FT100#Communication"));
    EXPECT_TRUE(raised[0].active);
    c.installation.plug("FT100");
    c.installation.update(3);
    raised = published();
    ASSERT_FALSE(raised.empty());
    EXPECT_EQ(raised[0].condition, NodeId::string(1, "FT100#Communication"));
    EXPECT_FALSE(raised[0].active);
    EXPECT_TRUE(raised[0].retain);  // neither acknowledged nor confirmed yet
}

TEST_F(ConditionsThroughTheServices, AnAnonymousClientOffThisMachineChangesNoAlarm) {
    setQuality(u"FT100.dev2", 0x18);
    const Alarm a = published().at(0);
    c.channel->setPeer("192.0.2.7:50000");
    EXPECT_EQ(call(a.condition, id::Acknowledge, a.eventId), kBadUserAccessDenied);
    c.channel->setPeer("[::1]:50000");
    EXPECT_EQ(call(a.condition, id::Acknowledge, a.eventId), kGood);
}

TEST_F(ConditionsThroughTheServices, AChannelOutsideItsRangeRaisesHighOrLow) {
    c.installation.writeFloat("FT100.dev2.ch1.min_level", 0);
    c.installation.writeFloat("FT100.dev2.ch1.max_level", 10);
    c.installation.writeText("FT100.dev2.ch1.measure", " bar ");
    EXPECT_TRUE(published().empty());  // inside its range: the condition exists, inactive
    struct Step {
        float value;
        bool active;
        const char* state;  // null: none
    };
    const NodeId range = NodeId::string(1, "FT100.dev2.ch1#Range");
    for (const Step& step : {Step{12, true, "High"}, Step{-3, true, "Low"}, Step{5, false, nullptr},
                             Step{10, false, nullptr}}) {
        c.installation.writeFloat("FT100.dev2.ch1.value", step.value);
        std::vector<Alarm> raised = published();
        if (step.value == 10) {
            EXPECT_TRUE(raised.empty()) << "at the limit is inside";
            continue;
        }
        ASSERT_EQ(raised.size(), 1u) << step.value;
        const Alarm& a = raised[0];
        EXPECT_EQ(a.condition, range);
        EXPECT_EQ(a.type, NodeId(0, id::ExclusiveLimitAlarmType));
        EXPECT_EQ(a.source, "FT100.dev2.ch1");
        EXPECT_EQ(a.active, step.active) << step.value;
        EXPECT_EQ(a.highLimit, Variant::float64(10));
        EXPECT_EQ(a.lowLimit, Variant::float64(0));
        EXPECT_EQ(a.limitState,
                  step.state ? Variant::localizedText({"en", step.state}) : Variant{});
        // The device's unit, in the message and as the alarm's EngineeringUnits.
        EXPECT_NE(a.message.find(" bar is "), std::string::npos) << a.message;
        EXPECT_NE(a.message.find(" to 10 bar)"), std::string::npos) << a.message;
        EXPECT_EQ(a.units, Variant::extensionObject(enc::EUInformation,
                                                    encodeEuInformation(engineeringUnit(u"bar"))));
    }
}

TEST_F(ConditionsThroughTheServices, ADeviceFolderHearsItsOwnConditionsAndThoseBelowIt) {
    // Items on FT100.dev2 (the remote device) and on FT100 (its USB device), handle 1 each.
    std::vector<std::uint32_t> ids;
    for (const char* folder : {"FT100.dev2", "FT100", "FT100.dev2.ch1"}) {
        Decoder d = c.reply(enc::CreateMonitoredItemsRequest,
                            monitorBody(sub, {NodeId::string(1, folder)}, kAttrEventNotifier,
                                        eventFilter(kAlarmFields)));
        d.arrayLength(1);
        StatusCode status = d.status();
        EXPECT_EQ(status, std::string(folder) == "FT100.dev2.ch1" ? kBadNotSupported : kGood)
            << folder;
    }
    c.installation.writeFloat("FT100.dev2.ch1.min_level", 0);
    c.installation.writeFloat("FT100.dev2.ch1.max_level", 10);
    c.installation.writeFloat("FT100.dev2.ch1.value", 12);
    // The Server object's item, the remote device's and the USB device's.
    EXPECT_EQ(published().size(), 3u);
    c.installation.unplug("FT100");
    EXPECT_EQ(published().size(), 2u);  // the USB device's condition: not the remote one's
}

TEST(UaConditions, EnablingAndTheEventIdsOfAnEpisode) {
    Conditions all;
    Condition fresh;
    fresh.id = NodeId::string(1, "FT100.dev2.ch1#Range");
    fresh.type = id::ExclusiveLimitAlarmType;
    Condition& c = all.add(fresh);
    const LocalizedText note{"en", "seen"};
    ASSERT_TRUE(all.setActive(c, true, "above its range", 1));
    const std::string raised = c.eventId;
    ASSERT_TRUE(all.restate(c, "below its range", 2));
    // The client acknowledges the notification it shows, though a newer one followed it.
    EXPECT_EQ(all.acknowledge(c, raised, note, "ann", 3), kGood);

    EXPECT_EQ(all.enable(c, 4), kBadConditionAlreadyEnabled);
    EXPECT_EQ(all.disable(c, 5), kGood);
    EXPECT_EQ(all.disable(c, 6), kBadConditionAlreadyDisabled);
    EXPECT_FALSE(c.retain());
    EXPECT_TRUE(all.retained().empty());
    EXPECT_EQ(all.activeCount(), 0u);
    const Event disabled = c.event(7);
    EXPECT_EQ(disabled.field("EnabledState/Id"), Variant::boolean(false));
    EXPECT_EQ(disabled.field("Retain"), Variant::boolean(false));
    for (auto method : {&Conditions::acknowledge, &Conditions::confirm, &Conditions::addComment})
        EXPECT_EQ((all.*method)(c, c.eventId, note, "ann", 8), kBadConditionDisabled);
    // It follows its source silently: no event is due while disabled.
    EXPECT_FALSE(all.setActive(c, false, "back in its range", 9));
    EXPECT_FALSE(all.setActive(c, true, "above its range", 10));
    EXPECT_FALSE(all.restate(c, "below its range", 11));
    const std::string whileDisabled = c.eventId;
    // Enabled while active: an alarm nobody has seen, with an event of its own.
    EXPECT_EQ(all.enable(c, 12), kGood);
    EXPECT_NE(c.eventId, whileDisabled);
    EXPECT_TRUE(c.active && !c.acked && !c.confirmed && c.retain());
    EXPECT_EQ(c.message.text, "below its range");
    // The ids of an episode before the enabling are no longer known.
    EXPECT_EQ(all.acknowledge(c, raised, note, "ann", 13), kBadEventIdUnknown);
    EXPECT_EQ(all.acknowledge(c, c.eventId, note, "ann", 13), kGood);
    // Disabled and enabled while inactive: nothing to attend to.
    ASSERT_TRUE(all.setActive(c, false, "back in its range", 14));
    EXPECT_EQ(all.disable(c, 15), kGood);
    EXPECT_EQ(all.enable(c, 16), kGood);
    EXPECT_FALSE(c.retain());
}

TEST_F(ConditionsThroughTheServices, EnableAndDisableByTheStandardsRules) {
    setQuality(u"FT100.dev2", 0x18);
    const Alarm a = published().at(0);
    ASSERT_TRUE(a.active);
    struct Row {
        const char* what;
        std::uint32_t method;
        std::vector<Variant> arguments;
        StatusCode status;
        bool event;  // whether the call raised one
    };
    const Variant eventId = [&] {
        Variant v;
        v.mask = 15;
        Encoder(v.payload).byteString(a.eventId);
        return v;
    }();
    const std::vector<Row> rows = {
        {"disable with an argument",
         id::Disable,
         {Variant::uint32(1)},
         kBadTooManyArguments,
         false},
        {"disable", id::Disable, {}, kGood, true},
        {"disable again", id::Disable, {}, kBadConditionAlreadyDisabled, false},
        {"acknowledge while disabled",
         id::Acknowledge,
         {eventId, Variant::localizedText({"en", "x"})},
         kBadConditionDisabled,
         false},
        {"enable with an argument",
         id::Enable,
         {Variant::boolean(true)},
         kBadTooManyArguments,
         false},
        {"enable", id::Enable, {}, kGood, true},
        {"enable again", id::Enable, {}, kBadConditionAlreadyEnabled, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(callWith(a.condition, row.method, row.arguments), row.status) << row.what;
        const std::vector<Alarm> raised = published();
        EXPECT_EQ(raised.size(), row.event ? 1u : 0u) << row.what;
        if (row.method == id::Disable && row.status == kGood && !raised.empty()) {
            EXPECT_FALSE(raised[0].retain);
            EXPECT_EQ(raised[0].condition, a.condition);
            // Disabled: the device's return raises nothing, a refresh has nothing to send.
            c.installation.update(2);
            EXPECT_TRUE(published().empty());
            setQuality(u"FT100.dev2", 0x18);
            EXPECT_TRUE(published().empty());
            ASSERT_EQ(callStatusOfRefresh(), kGood);
            EXPECT_EQ(published().size(), 2u);  // the brackets alone
        }
        if (row.method == id::Enable && row.status == kGood && !raised.empty()) {
            EXPECT_TRUE(raised[0].active && !raised[0].acked && raised[0].retain);
        }
    }
    c.channel->setPeer("192.0.2.7:50000");
    EXPECT_EQ(callWith(a.condition, id::Disable, {}), kBadUserAccessDenied);
}

TEST_F(ConditionsThroughTheServices, AConditionIsANodeBelowItsSourceWithItsFields) {
    setQuality(u"FT100.dev2", 0x18);
    const Alarm a = published().at(0);
    const NodeId condition = NodeId::string(1, "FT100.dev2#Communication");
    auto browse = [&](const NodeId& node, std::int32_t direction, std::uint32_t type) {
        Decoder d = c.reply(enc::BrowseRequest, browseBody({node}, direction, type));
        d.arrayLength(1);
        StatusCode status;
        std::vector<BrowsedReference> refs = browseResult(d, status);
        EXPECT_EQ(status, kGood);
        return refs;
    };
    const auto fromSource = browse(NodeId::string(1, "FT100.dev2"), 0, id::HasCondition);
    ASSERT_EQ(fromSource.size(), 1u);
    EXPECT_EQ(fromSource[0].target, condition);
    EXPECT_EQ(fromSource[0].typeDefinition, NodeId(0, id::SystemOffNormalAlarmType));
    EXPECT_EQ(fromSource[0].browseName.name, "Communication");
    const auto back = browse(condition, 1, id::HasCondition);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].target, NodeId::string(1, "FT100.dev2"));

    // Its fields, inherited or declared again by a subtype, and the methods of its types.
    std::map<std::string, BrowsedReference> below;
    for (const auto& r : browse(condition, 0, id::HierarchicalReferences))
        below[r.browseName.name] = r;
    for (const char* name : {"EventId", "Severity", "Retain", "EnabledState", "AckedState",
                             "ConfirmedState", "ActiveState", "NormalState", "Acknowledge",
                             "Confirm", "AddComment", "Enable", "Disable"})
        EXPECT_EQ(below.count(name), 1u) << name;
    EXPECT_EQ(below["ActiveState"].target,
              NodeId::string(1, "FT100.dev2#Communication/ActiveState"));
    EXPECT_EQ(below["ActiveState"].typeDefinition, NodeId(0, id::TwoStateVariableType));
    EXPECT_EQ(below["Acknowledge"].target, NodeId(0, id::Acknowledge));
    EXPECT_EQ(below.count("ConditionRefresh"), 0u);  // called on the type, not on a condition
    const auto id = browse(below["ActiveState"].target, 0, id::HasProperty);
    ASSERT_EQ(id.size(), 1u);
    EXPECT_EQ(id[0].target, NodeId::string(1, "FT100.dev2#Communication/ActiveState/Id"));

    // Read, the fields say what the events do.
    auto field = [&](const std::string& path) {
        return NodeId::string(1, "FT100.dev2#Communication/" + path);
    };
    Decoder d = c.reply(enc::ReadRequest, readBody({{condition, kAttrNodeClass},
                                                    {field("ActiveState/Id"), kAttrValue},
                                                    {field("AckedState/Id"), kAttrValue},
                                                    {field("Severity"), kAttrValue},
                                                    {field("Retain"), kAttrValue},
                                                    {field("EventId"), kAttrValue},
                                                    {field("ActiveState/Id"), kAttrDataType},
                                                    {field("ActiveState/Nope"), kAttrValue}}));
    std::vector<DataValue> got(d.arrayLength(1));
    for (DataValue& dv : got)
        dv = dataValueAt(d);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0].value, Variant::int32(kClassObject));
    EXPECT_EQ(got[1].value, Variant::boolean(true));
    EXPECT_EQ(got[2].value, Variant::boolean(false));
    EXPECT_EQ(got[3].value, Variant::uint16(900));
    EXPECT_EQ(got[4].value, Variant::boolean(true));
    EXPECT_EQ(Decoder(got[5].value.payload).byteString(), a.eventId);
    EXPECT_EQ(got[6].value, Variant::nodeId(NodeId(0, id::Boolean)));
    EXPECT_EQ(got[7].status, kBadNodeIdUnknown);

    // Disabled, its state is not given.
    ASSERT_EQ(callWith(condition, id::Disable, {}), kGood);
    d = c.reply(enc::ReadRequest, readBody({{field("EnabledState/Id"), kAttrValue},
                                            {field("Severity"), kAttrValue}}));
    d.arrayLength(1);
    EXPECT_EQ(dataValueAt(d).value, Variant::boolean(false));
    EXPECT_EQ(dataValueAt(d).status, kBadConditionDisabled);
}

TEST(UaConditionTypes, TheAlarmTypesDeclareTheFieldsTheirEventsCarry) {
    TestClient c;
    c.session();
    auto names = [&](std::uint32_t node, std::uint32_t type) {
        Decoder d = c.reply(enc::BrowseRequest, browseBody({NodeId(0, node)}, 0, type));
        d.arrayLength(1);
        StatusCode status;
        std::map<std::string, BrowsedReference> out;
        for (auto& r : browseResult(d, status))
            out[r.browseName.name] = r;
        EXPECT_EQ(status, kGood) << node;
        return out;
    };
    struct Row {
        std::uint32_t type;
        const char* field;
        std::uint32_t node;
        std::uint32_t reference;
        std::uint32_t typeDefinition;
    };
    const std::vector<Row> rows = {
        {id::BaseEventType, "EventId", 2042, id::HasProperty, id::PropertyType},
        {id::BaseEventType, "Severity", 2051, id::HasProperty, id::PropertyType},
        {id::ConditionType, "Retain", 3874, id::HasProperty, id::PropertyType},
        {id::ConditionType, "EnabledState", 9011, id::HasComponent, id::TwoStateVariableType},
        {id::ConditionType, "Quality", 9020, id::HasComponent, id::ConditionVariableType},
        {id::ConditionType, "Enable", id::Enable, id::HasComponent, 0},
        {id::ConditionType, "Disable", id::Disable, id::HasComponent, 0},
        {id::ConditionType, "ConditionRefresh2", id::ConditionRefresh2, id::HasComponent, 0},
        {id::AcknowledgeableConditionType, "AckedState", 9093, id::HasComponent,
         id::TwoStateVariableType},
        {id::AcknowledgeableConditionType, "Acknowledge", id::Acknowledge, id::HasComponent, 0},
        {id::AlarmConditionType, "ActiveState", 9160, id::HasComponent, id::TwoStateVariableType},
        {id::LimitAlarmType, "HighLimit", 11125, id::HasProperty, id::PropertyType},
        {id::ExclusiveLimitAlarmType, "LimitState", 9455, id::HasComponent,
         id::ExclusiveLimitStateMachineType},
        {id::OffNormalAlarmType, "NormalState", 11158, id::HasProperty, id::PropertyType},
        {9011, "Id", 9012, id::HasProperty, id::PropertyType},
        {9455, "CurrentState", 9456, id::HasComponent, id::FiniteStateVariableType},
        {id::SystemStatusChangeEventType, "SystemState", 11696, id::HasProperty, id::PropertyType},
        {id::Acknowledge, "InputArguments", 9112, id::HasProperty, id::PropertyType},
        {id::ConditionRefresh2, "InputArguments", 12913, id::HasProperty, id::PropertyType},
    };
    for (const Row& row : rows) {
        auto below = names(row.type, id::HasChild);
        ASSERT_EQ(below.count(row.field), 1u) << row.field;
        const BrowsedReference& r = below[row.field];
        EXPECT_EQ(r.target, NodeId(0, row.node)) << row.field;
        EXPECT_EQ(r.referenceType, NodeId(0, row.reference)) << row.field;
        EXPECT_EQ(r.typeDefinition, row.typeDefinition ? NodeId(0, row.typeDefinition) : NodeId())
            << row.field;
    }
    // Which fields every condition has and which it may.
    for (const auto& [declaration, rule] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {9011, id::ModellingRuleMandatory},
             {9012, id::ModellingRuleMandatory},
             {id::Acknowledge, id::ModellingRuleMandatory},
             {9102, id::ModellingRuleOptional},
             {11125, id::ModellingRuleOptional},
             {9455, id::ModellingRuleMandatory}}) {
        Decoder d = c.reply(enc::BrowseRequest,
                            browseBody({NodeId(0, declaration)}, 0, id::HasModellingRule));
        d.arrayLength(1);
        StatusCode status;
        const auto rules = browseResult(d, status);
        ASSERT_EQ(rules.size(), 1u) << declaration;
        EXPECT_EQ(rules[0].target, NodeId(0, rule)) << declaration;
        EXPECT_EQ(rules[0].typeDefinition, NodeId(0, id::ModellingRuleType)) << declaration;
    }
    // The refresh methods belong to the type alone.
    EXPECT_TRUE(names(id::ConditionRefresh, id::HasModellingRule).empty());

    // The methods' arguments, by name and type, as a generic client shows them before a call.
    struct Arguments {
        std::uint32_t node;
        std::vector<std::pair<std::string, std::uint32_t>> arguments;
    };
    for (const Arguments& m :
         {Arguments{9112, {{"EventId", id::ByteString}, {"Comment", id::LocalizedText}}},
          Arguments{3876, {{"SubscriptionId", 288}}},
          Arguments{12913, {{"SubscriptionId", 288}, {"MonitoredItemId", 288}}}}) {
        Decoder d = c.reply(enc::ReadRequest, readBody({{NodeId(0, m.node), kAttrValue}}));
        d.arrayLength(1);
        const DataValue dv = dataValueAt(d);
        ASSERT_EQ(dv.value.mask, 22 | 0x80) << m.node;
        Decoder values(dv.value.payload);
        ASSERT_EQ(values.arrayLength(1), m.arguments.size()) << m.node;
        for (const auto& [name, type] : m.arguments) {
            const ExtensionObject eo = values.extensionObject();
            EXPECT_EQ(eo.typeId, NodeId(0, 298));
            Decoder argument(eo.body);
            EXPECT_EQ(argument.string(), name);
            EXPECT_EQ(argument.nodeId(), NodeId(0, type)) << name;
            EXPECT_EQ(argument.i32(), -1) << name;
        }
    }

    // Each alarm type a subtype of the one above it, up to BaseEventType.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> chain = {
        {id::SystemOffNormalAlarmType, id::OffNormalAlarmType},
        {id::OffNormalAlarmType, id::DiscreteAlarmType},
        {id::DiscreteAlarmType, id::AlarmConditionType},
        {id::ExclusiveLimitAlarmType, id::LimitAlarmType},
        {id::LimitAlarmType, id::AlarmConditionType},
        {id::AlarmConditionType, id::AcknowledgeableConditionType},
        {id::AcknowledgeableConditionType, id::ConditionType},
        {id::ConditionType, id::BaseEventType},
        {id::TwoStateVariableType, id::StateVariableType},
        {id::SystemConditionClassType, 11163},
        {id::ProcessConditionClassType, 11163},
    };
    for (const auto& [type, super] : chain) {
        Decoder d = c.reply(enc::BrowseRequest, browseBody({NodeId(0, type)}, 1, id::HasSubtype));
        d.arrayLength(1);
        StatusCode status;
        auto up = browseResult(d, status);
        ASSERT_EQ(up.size(), 1u) << type;
        EXPECT_EQ(up[0].target, NodeId(0, super)) << type;
    }
}
