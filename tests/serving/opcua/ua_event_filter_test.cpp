// Event filters: the result of each kind of select clause and where-clause element a client
// may send, the where clause's operators applied to an alarm's and a system event's fields,
// the selected fields in order, and malformed filters.
#include <gtest/gtest.h>

#include "serving/opcua/ua_event_filter.h"
#include "tests/serving/opcua/ua_event_requests.h"

using namespace serving::opcua;
using namespace serving::opcua::test;

namespace {

EventFilter filter(const std::vector<Element>& where,
                   const std::vector<Select>& select = {{id::BaseEventType, {"EventId"}}}) {
    return decodeEventFilter(filterBody(select, where));
}

// A high limit alarm of a channel, active and unacknowledged.
Event alarm() {
    Event e;
    e.type = id::ExclusiveLimitAlarmType;
    e.conditionId = NodeId::string(1, "FT100.dev2.ch1.range");
    e.set("EventId", Variant::string("e1"));
    e.set("SourceName", Variant::string("FT100.dev2.ch1"));
    e.set("Severity", Variant::uint16(800));
    e.set("Message", Variant::localizedText({"en", "above its range"}));
    e.set("ActiveState/Id", Variant::boolean(true));
    e.set("AckedState/Id", Variant::boolean(false));
    e.set("HighLimit", Variant::float64(100));
    return e;
}

Event systemEvent() {
    Event e;
    e.type = id::SystemStatusChangeEventType;
    e.set("EventId", Variant::string("e2"));
    e.set("Severity", Variant::uint16(100));
    return e;
}

const Variant kAlarmType = Variant::nodeId(NodeId(0, id::AlarmConditionType));

}  // namespace

TEST(UaEventFilter, ASelectClauseIsAnsweredByItsOwnResult) {
    struct Row {
        const char* what;
        Select select;
        StatusCode status;
    };
    const std::vector<Row> rows = {
        {"a base field", {id::BaseEventType, {"Severity"}}, kGood},
        {"a condition's state", {id::AlarmConditionType, {"ActiveState", "Id"}}, kGood},
        {"the condition's id", {id::ConditionType, {}, kAttrNodeId}, kGood},
        {"an id of a type that is not a condition",
         {id::BaseEventType, {}, kAttrNodeId},
         kBadAttributeIdInvalid},
        {"a type that is not an event type",
         {id::FolderType, {"Severity"}},
         kBadTypeDefinitionInvalid},
        {"a type not there", {99999, {"Severity"}}, kBadTypeDefinitionInvalid},
        {"no path", {id::BaseEventType, {}}, kBadBrowseNameInvalid},
        {"an empty name", {id::BaseEventType, {"ActiveState", ""}}, kBadBrowseNameInvalid},
        {"another attribute",
         {id::BaseEventType, {"Severity"}, kAttrDisplayName},
         kBadAttributeIdInvalid},
        {"an index range",
         {id::BaseEventType, {"Severity"}, kAttrValue, "0:1"},
         kBadIndexRangeInvalid},
    };
    std::vector<Select> all;
    for (const auto& r : rows)
        all.push_back(r.select);
    EventFilterResult result = checkEventFilter(decodeEventFilter(filterBody(all, {})));
    EXPECT_EQ(result.status, kGood);  // some clauses are good: bad ones select null
    ASSERT_EQ(result.selectResults.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(result.selectResults[i], rows[i].status) << rows[i].what;

    EXPECT_EQ(checkEventFilter(decodeEventFilter(filterBody({}, {}))).status,
              kBadEventFilterInvalid);
    EXPECT_EQ(checkEventFilter(decodeEventFilter(filterBody({{id::BaseEventType, {}}}, {}))).status,
              kBadEventFilterInvalid);
}

TEST(UaEventFilter, ABadWhereClauseIsAnsweredPerElementAndOperand) {
    const ExtensionObject attributeOperand{NodeId(0, enc::AttributeOperand), 1, {}};
    const ExtensionObject unknownOperand{NodeId(0, 12345), 1, {}};
    struct Row {
        const char* what;
        std::vector<Element> where;
        StatusCode element;
        std::vector<StatusCode> operands;
    };
    const std::vector<Row> rows = {
        {"equals", {{kOpEquals, {field({"Severity"}), literal(Variant::uint16(1))}}}, kGood, {}},
        {"an operator not there", {{42, {}}}, kBadFilterOperatorInvalid, {}},
        {"a negative operator", {{-1, {}}}, kBadFilterOperatorInvalid, {}},
        {"like", {{kOpLike, {field({"Message"}), literal(Variant::string("%x%"))}}}, kGood, {}},
        {"in view",
         {{kOpInView, {literal(Variant::nodeId(NodeId(0, id::ViewsFolder)))}}},
         kBadFilterOperatorUnsupported,
         {}},
        {"like with one operand",
         {{kOpLike, {field({"Message"})}}},
         kBadFilterOperandCountMismatch,
         {}},
        {"equals with one operand",
         {{kOpEquals, {field({"Severity"})}}},
         kBadFilterOperandCountMismatch,
         {}},
        {"not with two",
         {{kOpNot, {literal(Variant::boolean(true)), literal(Variant::boolean(true))}}},
         kBadFilterOperandCountMismatch,
         {}},
        {"in list with one",
         {{kOpInList, {field({"Severity"})}}},
         kBadFilterOperandCountMismatch,
         {}},
        {"an element pointing to itself",
         {{kOpNot, {element(0)}}},
         kBadFilterOperandInvalid,
         {kBadFilterOperandInvalid}},
        {"an element past the end",
         {{kOpNot, {element(7)}}},
         kBadFilterOperandInvalid,
         {kBadFilterOperandInvalid}},
        {"an attribute operand",
         {{kOpIsNull, {attributeOperand}}},
         kBadFilterOperandInvalid,
         {kBadFilterOperandInvalid}},
        {"an operand of no known kind",
         {{kOpIsNull, {unknownOperand}}},
         kBadFilterOperandInvalid,
         {kBadFilterOperandInvalid}},
        {"a field of a type not there",
         {{kOpEquals, {field({"Severity"}, 99999), literal(Variant::uint16(1))}}},
         kBadFilterOperandInvalid,
         {kBadTypeDefinitionInvalid, kGood}},
        {"of type with a text",
         {{kOpOfType, {literal(Variant::string("alarm"))}}},
         kBadFilterOperandInvalid,
         {kBadFilterOperandInvalid}},
        {"of type of a folder",
         {{kOpOfType, {literal(Variant::nodeId(NodeId(0, id::FolderType)))}}},
         kBadFilterOperandInvalid,
         {kBadFilterOperandInvalid}},
    };
    for (const auto& row : rows) {
        EventFilterResult r = checkEventFilter(filter(row.where));
        EXPECT_EQ(r.status, row.element == kGood ? kGood : kBadMonitoredItemFilterInvalid)
            << row.what;
        ASSERT_EQ(r.whereResults.size(), row.where.size()) << row.what;
        EXPECT_EQ(r.whereResults[0].status, row.element) << row.what;
        EXPECT_EQ(r.whereResults[0].operandResults, row.operands) << row.what;
    }
}

TEST(UaEventFilter, TheWhereClauseSelectsByTypeAndFields) {
    const ExtensionObject severity = field({"Severity"});
    struct Row {
        const char* what;
        std::vector<Element> where;
        bool alarmPasses, systemPasses;
    };
    const std::vector<Row> rows = {
        {"no where clause", {}, true, true},
        {"of alarm type", {{kOpOfType, {literal(kAlarmType)}}}, true, false},
        {"of system type",
         {{kOpOfType, {literal(Variant::nodeId(NodeId(0, id::SystemEventType)))}}},
         false,
         true},
        {"severity equals 800 given as a double",
         {{kOpEquals, {severity, literal(Variant::float64(800))}}},
         true,
         false},
        {"severity above 500",
         {{kOpGreaterThan, {severity, literal(Variant::int32(500))}}},
         true,
         false},
        {"severity at most 100",
         {{kOpLessThanOrEqual, {severity, literal(Variant::uint16(100))}}},
         false,
         true},
        {"severity below 100",
         {{kOpLessThan, {severity, literal(Variant::uint16(100))}}},
         false,
         false},
        {"severity at least 100",
         {{kOpGreaterThanOrEqual, {severity, literal(Variant::uint16(100))}}},
         true,
         true},
        {"severity between 50 and 150",
         {{kOpBetween, {severity, literal(Variant::uint16(50)), literal(Variant::uint16(150))}}},
         false,
         true},
        {"severity in a list",
         {{kOpInList,
           {severity, literal(Variant::uint16(1)), literal(Variant::uint32(800)),
            literal(Variant::uint16(2))}}},
         true,
         false},
        {"a source by name",
         {{kOpEquals, {field({"SourceName"}), literal(Variant::string("FT100.dev2.ch1"))}}},
         true,
         false},
        {"a text against a number",
         {{kOpEquals, {field({"SourceName"}), literal(Variant::uint16(1))}}},
         false,
         false},
        {"active",
         {{kOpEquals,
           {field({"ActiveState", "Id"}, id::AlarmConditionType),
            literal(Variant::boolean(true))}}},
         true,
         false},
        {"no active state", {{kOpIsNull, {field({"ActiveState", "Id"})}}}, false, true},
        {"not an alarm", {{kOpNot, {element(1)}}, {kOpOfType, {literal(kAlarmType)}}}, false, true},
        {"an active alarm or a low severity",
         {{kOpOr, {element(1), element(2)}},
          {kOpAnd, {element(3), element(4)}},
          {kOpLessThan, {severity, literal(Variant::uint16(200))}},
          {kOpOfType, {literal(kAlarmType)}},
          {kOpEquals, {field({"ActiveState", "Id"}), literal(Variant::boolean(true))}}},
         true,
         true},
        {"a message like a pattern",
         {{kOpLike, {field({"Message"}), literal(Variant::string("above%r_ng[a-f]"))}}},
         true,
         false},
        {"a message like none of a set",
         {{kOpLike, {field({"Message"}), literal(Variant::string("[^a]%"))}}},
         false,
         false},
        {"a literal percent in brackets",
         {{kOpLike, {literal(Variant::string("50%")), literal(Variant::string("50[%]"))}}},
         true,
         true},
        {"a severity with bit 8 set (800 = 0x320, 100 = 0x64)",
         {{kOpEquals, {element(1), literal(Variant::uint16(0x100))}},
          {kOpBitwiseAnd, {severity, literal(Variant::uint32(0x100))}}},
         true,
         false},
        {"a severity or'ed",
         {{kOpEquals, {element(1), literal(Variant::int32(0x321))}},
          {kOpBitwiseOr, {severity, literal(Variant::byte(1))}}},
         true,
         false},
        {"a severity cast to text",
         {{kOpEquals, {element(1), literal(Variant::string("100"))}},
          {kOpCast, {severity, literal(Variant::nodeId(NodeId(0, id::String)))}}},
         false,
         true},
        {"a text cast to a number",
         {{kOpLessThan, {severity, element(1)}},
          {kOpCast,
           {literal(Variant::string("250.4")), literal(Variant::nodeId(NodeId(0, id::Int32)))}}},
         false,
         true},
        {"a number out of a byte's range cast to one",
         {{kOpIsNull, {element(1)}},
          {kOpCast, {severity, literal(Variant::nodeId(NodeId(0, id::Byte)))}}},
         true,
         false},
        {"a flag cast to a double",
         {{kOpEquals, {element(1), literal(Variant::float64(1))}},
          {kOpCast,
           {field({"ActiveState", "Id"}), literal(Variant::nodeId(NodeId(0, id::Double)))}}},
         true,
         false},
        {"an alarm and a low severity",
         {{kOpAnd, {element(1), element(2)}},
          {kOpOfType, {literal(kAlarmType)}},
          {kOpLessThan, {severity, literal(Variant::uint16(200))}}},
         false,
         false},
    };
    for (const auto& row : rows) {
        EventFilter f = filter(row.where);
        ASSERT_EQ(checkEventFilter(f).status, kGood) << row.what;
        EXPECT_EQ(passes(f, alarm()), row.alarmPasses) << row.what;
        EXPECT_EQ(passes(f, systemEvent()), row.systemPasses) << row.what;
    }
}

TEST(UaEventFilter, ElementsNamedManyTimesAreWorkedOutOnce) {
    // Each element names the next twice: evaluated naively, 2^63 visits.
    std::vector<Element> where;
    for (std::uint32_t i = 0; i + 1 < 64; ++i)
        where.push_back({kOpAnd, {element(i + 1), element(i + 1)}});
    where.push_back({kOpOfType, {literal(kAlarmType)}});
    EventFilter f = filter(where);
    ASSERT_EQ(checkEventFilter(f).status, kGood);
    EXPECT_TRUE(passes(f, alarm()));
    EXPECT_FALSE(passes(f, systemEvent()));
}

TEST(UaEventFilter, SelectsFieldsInOrderWithNullsWhereTheEventHasNone) {
    EventFilter f = decodeEventFilter(filterBody({{id::BaseEventType, {"Severity"}},
                                                  {id::AlarmConditionType, {"ActiveState", "Id"}},
                                                  {id::ConditionType, {}, kAttrNodeId},
                                                  {id::BaseEventType, {"NoSuchField"}},
                                                  {id::FolderType, {"Severity"}},
                                                  {id::LimitAlarmType, {"HighLimit"}}},
                                                 {}));
    std::vector<Variant> a = selectFields(f, alarm());
    EXPECT_EQ(a, (std::vector<Variant>{Variant::uint16(800), Variant::boolean(true),
                                       Variant::nodeId(NodeId::string(1, "FT100.dev2.ch1.range")),
                                       Variant{}, Variant{}, Variant::float64(100)}));
    // A system event is no alarm: the alarm's fields are null even were it to have them.
    std::vector<Variant> s = selectFields(f, systemEvent());
    EXPECT_EQ(s, (std::vector<Variant>{Variant::uint16(100), Variant{}, Variant{}, Variant{},
                                       Variant{}, Variant{}}));
}

TEST(UaEventFilter, AMalformedFilterFailsToDecode) {
    std::string body =
        filterBody({{id::BaseEventType, {"Severity"}}},
                   {{kOpEquals, {field({"Severity"}), literal(Variant::uint16(1))}}});
    for (std::size_t cut : {std::size_t(1), std::size_t(9), body.size() - 1}) {
        EXPECT_THROW(decodeEventFilter(body.substr(0, body.size() - cut)), DecodeError) << cut;
    }
    // An operand cut short inside its own body.
    ExtensionObject shortElement{NodeId(0, enc::ElementOperand), 1, "\x01"};
    EXPECT_THROW(filter({{kOpNot, {shortElement}}}), DecodeError);
}

TEST(UaEventFilter, TheResultListsOnlyWhatIsBad) {
    EventFilter good = filter({{kOpOfType, {literal(kAlarmType)}}});
    EventFilterResult ok = checkEventFilter(good);
    EXPECT_TRUE(ok.allGood());
    std::string body = encodeFilterResult(ok);
    Decoder d(body);
    EXPECT_EQ(d.arrayLength(4), 0u);
    d.skipDiagnosticInfos();
    EXPECT_EQ(d.arrayLength(4), 0u);
    d.skipDiagnosticInfos();
    EXPECT_EQ(d.remaining(), 0u);

    EventFilter bad = decodeEventFilter(filterBody(
        {{id::BaseEventType, {"Severity"}}, {99999, {"Severity"}}}, {{kOpNot, {element(0)}}}));
    body = encodeFilterResult(checkEventFilter(bad));
    Decoder b(body);
    EXPECT_EQ(b.uint32Array(), (std::vector<std::uint32_t>{kGood, kBadTypeDefinitionInvalid}));
    b.skipDiagnosticInfos();
    ASSERT_EQ(b.arrayLength(4), 1u);
    EXPECT_EQ(b.status(), kBadFilterOperandInvalid);
    EXPECT_EQ(b.uint32Array(), std::vector<std::uint32_t>{kBadFilterOperandInvalid});
    b.skipDiagnosticInfos();
    b.skipDiagnosticInfos();
    EXPECT_EQ(b.remaining(), 0u);
}
