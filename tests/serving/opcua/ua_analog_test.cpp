// Analog values as SCADA clients look for them: the unit table, and a channel's "value" leaf as
// an AnalogItemType variable whose EURange and EngineeringUnits properties browse, read and
// follow the record beside them, also through a subscription.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "serving/opcua/ua_units.h"
#include "tests/serving/opcua/ua_requests.h"
#include "tests/serving/opcua/ua_test_client.h"

using namespace serving::opcua;
using serving::opcua::test::dataValueAt;
using serving::opcua::test::TestClient;

namespace {

const std::string kChannel = "FT100.dev2.ch1";

TEST(UaUnits, UnitTextsNameUneceUnits) {
    struct Case {
        std::u16string text;
        const char* commonCode;  // "" when unknown
        std::string displayName;
    };
    const Case cases[] = {
        {u"degC", "CEL", "\u00b0C"}, {u"\u00b0C", "CEL", "\u00b0C"},
        {u"%", "P1", "%"},           {u"bar", "BAR", "bar"},
        {u"mbar", "MBR", "mbar"},    {u"Pa", "PAL", "Pa"},
        {u"kPa", "KPA", "kPa"},      {u"m3/h", "MQH", "m\u00b3/h"},
        {u"l/min", "L2", "l/min"},   {u"mV", "2Z", "mV"},
        {u"V", "VLT", "V"},          {u"mA", "4K", "mA"},
        {u"A", "AMP", "A"},          {u"Hz", "HTZ", "Hz"},
        {u"rpm", "RPM", "r/min"},    {u"kg", "KGM", "kg"},
        {u"g", "GRM", "g"},          {u"m", "MTR", "m"},
        {u"mm", "MMT", "mm"},        {u" bar  ", "BAR", "bar"},  // padding does not count
        {u"MA", "", "MA"},                                       // case does
        {u"furlong", "", "furlong"}, {u"", "", ""},
    };
    for (const Case& c : cases) {
        const EngineeringUnit unit = engineeringUnit(c.text);
        EXPECT_EQ(unit.commonCode, c.commonCode) << c.displayName;
        EXPECT_EQ(unit.unitId, *c.commonCode ? uneceUnitId(c.commonCode) : -1) << c.displayName;
        EXPECT_EQ(unit.displayName.text, c.displayName);
    }
    EXPECT_EQ(uneceUnitId("CEL"), 4408652);
    EXPECT_EQ(uneceUnitId("P1"), 0x5031);
    EXPECT_EQ(engineeringUnit(u"degC").description.text, "degree Celsius");
}

std::vector<DataValue> read(TestClient& c,
                            const std::vector<std::pair<NodeId, std::uint32_t>>& items) {
    Decoder d = c.reply(enc::ReadRequest, serving::opcua::test::readBody(items));
    std::vector<DataValue> out(d.arrayLength(1));
    for (DataValue& dv : out)
        dv = dataValueAt(d);
    return out;
}

NodeId item(const std::string& path) {
    return NodeId::string(1, path);
}

// The Range of an EURange value.
std::pair<double, double> rangeOf(const Variant& v) {
    Decoder d(v.payload);
    ExtensionObject eo = d.extensionObject();
    EXPECT_TRUE(eo.typeId.isNs0(enc::Range));
    Decoder body(eo.body);
    const double low = body.f64();
    return {low, body.f64()};
}

EngineeringUnit unitOf(const Variant& v) {
    Decoder d(v.payload);
    ExtensionObject eo = d.extensionObject();
    EXPECT_TRUE(eo.typeId.isNs0(enc::EUInformation));
    Decoder body(eo.body);
    EXPECT_EQ(body.string(), kUneceUnitsNamespace);
    EngineeringUnit unit;
    unit.unitId = body.i32();
    unit.displayName = body.localizedText();
    unit.description = body.localizedText();
    return unit;
}

// Sends a Publish request and moves the clock on by 200 ms: the client handles and values of
// the data changes that came back.
std::vector<std::pair<std::uint32_t, Variant>> published(TestClient& c) {
    std::string publish;
    Encoder(publish).i32(0);
    c.request(enc::PublishRequest, publish);
    std::vector<std::pair<std::uint32_t, Variant>> changes;
    for (const auto& m : c.advance(std::chrono::milliseconds(200))) {
        if (m.typeId() != enc::PublishResponse)
            continue;
        Decoder d = m.payload();
        d.u32();
        d.uint32Array();
        d.boolean();
        d.u32();
        d.dateTime();
        const std::uint32_t notifications = d.arrayLength(1);
        for (std::uint32_t i = 0; i < notifications; ++i) {
            ExtensionObject eo = d.extensionObject();
            Decoder b(eo.body);
            const std::uint32_t items = b.arrayLength(1);
            for (std::uint32_t k = 0; k < items; ++k) {
                const std::uint32_t handle = b.u32();
                changes.emplace_back(handle, dataValueAt(b).value);
            }
        }
    }
    return changes;
}

TEST(UaAnalog, TheValueLeafIsAnAnalogItemWithRangeAndUnit) {
    TestClient c;
    c.installation.writeFloat(kChannel + ".min_level", -20);
    c.installation.writeFloat(kChannel + ".max_level", 120);
    c.installation.writeText(kChannel + ".measure", "degC");
    c.session();
    const NodeId value = item(kChannel + ".value");
    const NodeId range = item(kChannel + ".value.EURange");
    const NodeId units = item(kChannel + ".value.EngineeringUnits");

    auto got = read(c, {{value, kAttrValue},
                        {range, kAttrValue},
                        {units, kAttrValue},
                        {range, kAttrDataType},
                        {units, kAttrDataType},
                        {range, kAttrBrowseName},
                        {range, kAttrNodeClass},
                        {item(kChannel + ".serial.EURange"), kAttrValue},
                        {item("FT100.serial.EURange"), kAttrValue},
                        {item(kChannel + ".value.Other"), kAttrValue}});
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[0].value.type(), id::Float);  // the value itself is unchanged
    EXPECT_EQ(rangeOf(got[1].value), std::make_pair(-20.0, 120.0));
    const EngineeringUnit unit = unitOf(got[2].value);
    EXPECT_EQ(unit.unitId, 4408652);
    EXPECT_EQ(unit.displayName.text, "\u00b0C");
    EXPECT_EQ(got[3].value, Variant::nodeId(NodeId(0, id::Range)));
    EXPECT_EQ(got[4].value, Variant::nodeId(NodeId(0, id::EUInformation)));
    EXPECT_EQ(got[5].value, Variant::qualifiedName({0, "EURange"}));
    EXPECT_EQ(got[6].value, Variant::int32(kClassVariable));
    for (std::size_t i = 7; i < got.size(); ++i)
        EXPECT_EQ(got[i].status, kBadNodeIdUnknown) << i;

    // Browsing the value shows its type and its two properties; a property leads back.
    Decoder d = c.reply(enc::BrowseRequest,
                        serving::opcua::test::browseBody({value, range}, 2, id::References));
    ASSERT_EQ(d.arrayLength(1), 2u);
    std::vector<std::vector<std::string>> names(2);
    for (auto& list : names) {
        StatusCode status;
        for (const auto& r : serving::opcua::test::browseResult(d, status))
            list.push_back(r.browseName.name);
        EXPECT_EQ(status, kGood);
    }
    EXPECT_EQ(names[0],
              (std::vector<std::string>{"AnalogItemType", "ch1", "EURange", "EngineeringUnits"}));
    EXPECT_EQ(names[1], (std::vector<std::string>{"PropertyType", "value"}));
}

TEST(UaAnalog, PropertiesFollowTheRecordAlsoThroughASubscription) {
    TestClient c;
    c.installation.writeFloat(kChannel + ".min_level", 0);
    c.installation.writeFloat(kChannel + ".max_level", 6);
    c.installation.writeText(kChannel + ".measure", "bar");
    c.session();
    const std::uint32_t subscription =
        c.reply(enc::CreateSubscriptionRequest, serving::opcua::test::subscriptionBody()).u32();
    const std::string body = serving::opcua::test::monitorBody(
        subscription,
        {item(kChannel + ".value.EURange"), item(kChannel + ".value.EngineeringUnits")});
    Decoder created = c.reply(enc::CreateMonitoredItemsRequest, body);
    ASSERT_EQ(created.arrayLength(1), 2u);
    EXPECT_EQ(created.status(), kGood);

    // The record changes: a wider range and another unit.
    c.installation.writeFloat(kChannel + ".max_level", 10);
    c.installation.writeText(kChannel + ".measure", "mbar");
    std::map<std::uint32_t, Variant> last;
    for (int round = 0; round < 10 && (last.size() < 2 || rangeOf(last[1]).second != 10 ||
                                       unitOf(last[2]).displayName.text != "mbar");
         ++round) {
        for (const auto& [handle, value] : published(c))
            last[handle] = value;
    }
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(rangeOf(last[1]), std::make_pair(0.0, 10.0));
    EXPECT_EQ(unitOf(last[2]).unitId, uneceUnitId("MBR"));
}

TEST(UaAnalog, APercentDeadbandIsAShareOfTheRangeTheDeviceGivesNow) {
    TestClient c;
    c.installation.writeFloat(kChannel + ".min_level", 0);
    c.installation.writeFloat(kChannel + ".max_level", 200);
    c.installation.writeFloat(kChannel + ".value", 0);
    c.session();
    const std::uint32_t subscription =
        c.reply(enc::CreateSubscriptionRequest, serving::opcua::test::subscriptionBody()).u32();
    // A DataChangeFilter of 10 % of the range.
    std::string filter;
    Encoder f(filter);
    f.i32(1);
    f.u32(2);
    f.f64(10);
    const std::string body =
        serving::opcua::test::monitorBody(subscription, {item(kChannel + ".value")}, kAttrValue,
                                          {NodeId(0, enc::DataChangeFilter), 1, filter});
    Decoder created = c.reply(enc::CreateMonitoredItemsRequest, body);
    ASSERT_EQ(created.arrayLength(1), 1u);
    ASSERT_EQ(created.status(), kGood);

    // The values each Publish brings, after the value was set to `value`.
    auto reported = [&](float value) {
        c.installation.writeFloat(kChannel + ".value", value);
        std::vector<float> values;
        for (const auto& [handle, v] : published(c)) {
            float x;
            std::memcpy(&x, v.payload.data(), 4);
            values.push_back(x);
        }
        return values;
    };
    EXPECT_EQ(reported(0), std::vector<float>{0});  // the first sample
    // 10 % of 0..200 is 20.
    EXPECT_EQ(reported(15), std::vector<float>{}) << "within the deadband";
    EXPECT_EQ(reported(25), std::vector<float>{25});
    // The device narrows the range to 0..100: 10 % is now 10.
    c.installation.writeFloat(kChannel + ".max_level", 100);
    EXPECT_EQ(reported(40), std::vector<float>{40});
    EXPECT_EQ(reported(45), std::vector<float>{}) << "within the new deadband";
}

}  // namespace
