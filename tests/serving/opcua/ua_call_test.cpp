// The Call service: a table of calls and the status each is answered with (unknown objects,
// methods no object has, arguments missing, too many or of the wrong type, the refresh of a
// subscription that is not the caller's), and the service's own refusals.
#include <gtest/gtest.h>

#include "tests/serving/opcua/ua_requests.h"
#include "tests/serving/opcua/ua_test_client.h"

using namespace serving::opcua;
using serving::opcua::test::Message;
using serving::opcua::test::TestClient;

namespace {

struct MethodCall {
    NodeId object;
    std::uint32_t method;
    std::vector<Variant> arguments;
};

std::string callBody(const std::vector<MethodCall>& calls) {
    std::string body;
    Encoder e(body);
    e.i32(static_cast<std::int32_t>(calls.size()));
    for (const auto& c : calls) {
        e.nodeId(c.object);
        e.nodeId(NodeId(0, c.method));
        e.i32(static_cast<std::int32_t>(c.arguments.size()));
        for (const auto& a : c.arguments)
            e.variant(a);
    }
    return body;
}

struct MethodAnswer {
    StatusCode status;
    std::vector<StatusCode> perArgument;
};

std::vector<MethodAnswer> callResults(Decoder d) {
    std::vector<MethodAnswer> out(d.arrayLength(1));
    for (auto& a : out) {
        a.status = d.status();
        a.perArgument = d.uint32Array();
        d.skipDiagnosticInfos();
        EXPECT_EQ(d.arrayLength(1), 0u);  // no method answers with output arguments
    }
    return out;
}

std::uint32_t subscribe(TestClient& c) {
    return c.reply(enc::CreateSubscriptionRequest, test::subscriptionBody()).u32();
}

std::uint32_t monitorValue(TestClient& c, std::uint32_t subscription) {
    Decoder d =
        c.reply(enc::CreateMonitoredItemsRequest,
                test::monitorBody(subscription, {NodeId::string(1, "FT100.dev2.ch1.value")}));
    d.arrayLength(1);
    EXPECT_EQ(d.status(), kGood);
    return d.u32();
}

}  // namespace

TEST(UaCall, AnswersEachMethodByTheStandardsRules) {
    TestClient c;
    c.session();
    const std::uint32_t sub = subscribe(c);
    const std::uint32_t item = monitorValue(c, sub);
    const NodeId conditionType(0, id::ConditionType);
    const NodeId server(0, id::ServerObject);
    const NodeId leaf = NodeId::string(1, "FT100.dev2.ch1.value");
    const Variant eventId = Variant::string("not an event");
    const Variant comment = Variant::localizedText({"en", "seen"});
    struct Row {
        const char* what;
        MethodCall call;
        StatusCode status;
        std::vector<StatusCode> perArgument;
    };
    const std::vector<Row> rows = {
        {"refresh of a subscription that watches no events",
         {conditionType, id::ConditionRefresh, {Variant::uint32(sub)}},
         kBadNothingToDo,
         {}},
        {"refresh of a subscription not there",
         {conditionType, id::ConditionRefresh, {Variant::uint32(sub + 1)}},
         kBadSubscriptionIdInvalid,
         {}},
        {"refresh without its argument",
         {conditionType, id::ConditionRefresh, {}},
         kBadArgumentsMissing,
         {}},
        {"refresh with one too many",
         {conditionType, id::ConditionRefresh, {Variant::uint32(sub), Variant::uint32(1)}},
         kBadTooManyArguments,
         {}},
        {"refresh of a subscription named by text",
         {conditionType, id::ConditionRefresh, {Variant::string("1")}},
         kBadInvalidArgument,
         {kBadTypeMismatch}},
        {"refresh2 of an item that watches data",
         {conditionType, id::ConditionRefresh2, {Variant::uint32(sub), Variant::uint32(item)}},
         kBadMonitoredItemIdInvalid,
         {}},
        {"refresh2 with the second argument wrong",
         {conditionType, id::ConditionRefresh2, {Variant::uint32(sub), Variant::float64(1)}},
         kBadInvalidArgument,
         {kGood, kBadTypeMismatch}},
        {"the Server object's GetMonitoredItems",
         {server, 11492, {Variant::uint32(sub)}},
         kBadMethodInvalid,
         {}},
        {"acknowledge on a value leaf",
         {leaf, id::Acknowledge, {eventId, comment}},
         kBadMethodInvalid,
         {}},
        {"acknowledge on the type",
         {conditionType, id::Acknowledge, {eventId, comment}},
         kBadMethodInvalid,
         {}},
        {"a null method", {conditionType, 0, {}}, kBadMethodInvalid, {}},
        {"an object not there",
         {NodeId::string(1, "FT100.dev9"), id::Confirm, {eventId, comment}},
         kBadNodeIdUnknown,
         {}},
        {"a null object",
         {NodeId(), id::ConditionRefresh, {Variant::uint32(sub)}},
         kBadNodeIdUnknown,
         {}},
    };
    std::vector<MethodCall> calls;
    for (const auto& row : rows)
        calls.push_back(row.call);
    Message m = c.call(enc::CallRequest, callBody(calls));
    ASSERT_EQ(m.typeId(), enc::CallResponse);
    auto answers = callResults(m.payload());
    ASSERT_EQ(answers.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(answers[i].status, rows[i].status) << rows[i].what;
        EXPECT_EQ(answers[i].perArgument, rows[i].perArgument) << rows[i].what;
    }
}

TEST(UaCall, RefreshesOnlyTheCallersOwnSubscriptions) {
    TestClient c;
    c.session();
    const std::uint32_t theirs = subscribe(c);
    c.newChannel();
    c.session();
    Message m = c.call(
        enc::CallRequest,
        callBody(
            {{NodeId(0, id::ConditionType), id::ConditionRefresh, {Variant::uint32(theirs)}}}));
    ASSERT_EQ(m.typeId(), enc::CallResponse);
    EXPECT_EQ(callResults(m.payload()).at(0).status, kBadSubscriptionIdInvalid);
}

TEST(UaCall, RefusesAnEmptyATooLongAndAMalformedRequest) {
    Limits limits;
    limits.maxNodesPerCall = 2;
    TestClient c(limits);
    c.open();
    c.createSession();
    const MethodCall refresh{
        NodeId(0, id::ConditionType), id::ConditionRefresh, {Variant::uint32(1)}};
    EXPECT_EQ(c.call(enc::CallRequest, callBody({refresh})).serviceResult(),
              kBadSessionNotActivated);
    c.activate();
    EXPECT_EQ(c.call(enc::CallRequest, callBody({})).serviceResult(), kBadNothingToDo);
    EXPECT_EQ(c.call(enc::CallRequest, callBody({refresh, refresh, refresh})).serviceResult(),
              kBadTooManyOperations);
    std::string cut = callBody({refresh});
    cut.resize(cut.size() - 2);
    EXPECT_EQ(c.call(enc::CallRequest, cut).serviceResult(), kBadDecodingError);
    // A Variant nested past the decoder's depth.
    std::string deep;
    Encoder e(deep);
    e.i32(1);
    e.nodeId(NodeId(0, id::ConditionType));
    e.nodeId(NodeId(0, id::ConditionRefresh));
    e.i32(1);
    for (int i = 0; i < 40; ++i)
        e.byte(24 | 0x80), e.i32(1);  // an array of one BaseDataType Variant, nested
    EXPECT_EQ(c.call(enc::CallRequest, deep).serviceResult(), kBadEncodingLimitsExceeded);
    EXPECT_EQ(c.call(enc::CallRequest, callBody({refresh})).typeId(), enc::CallResponse);
}
