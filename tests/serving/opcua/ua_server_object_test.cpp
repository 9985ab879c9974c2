// The Server object as generic clients read it on connect: its mandatory nodes (diagnostics,
// vendor information, redundancy, the capabilities' certificates, modelling rules and
// aggregates), and each answer that had been wrong: the monitored items per call, the build's
// date, the profile claimed, the sequence number of a transfer's status change, an
// EventNotifier item on a variable, and the ServerDiagnosticsSummary's counts.
#include <gtest/gtest.h>

#include "serving/opcua/ua_events.h"

#include "tests/serving/opcua/ua_requests.h"
#include "tests/serving/opcua/ua_secure_client.h"
#include "tests/serving/opcua/ua_test_client.h"

using namespace serving::opcua;
using serving::opcua::test::dataValueAt;
using serving::opcua::test::Message;
using serving::opcua::test::TestClient;

namespace {

std::vector<DataValue> read(TestClient& c, const std::vector<std::uint32_t>& nodes,
                            std::uint32_t attribute = kAttrValue) {
    std::string body;
    Encoder e(body);
    e.f64(0);
    e.i32(kTsNeither);
    e.i32(static_cast<std::int32_t>(nodes.size()));
    for (std::uint32_t node : nodes) {
        e.nodeId(NodeId(0, node));
        e.u32(attribute);
        e.nullString();
        e.u16(0);
        e.nullString();
    }
    Decoder d = c.reply(enc::ReadRequest, body);
    std::vector<DataValue> out(d.arrayLength(1));
    for (DataValue& dv : out)
        dv = dataValueAt(d);
    return out;
}

DataValue read1(TestClient& c, std::uint32_t node) {
    return read(c, {node}).at(0);
}

template <class T>
T scalar(const Variant& v) {
    T out{};
    std::memcpy(&out, v.payload.data(), std::min(sizeof out, v.payload.size()));
    return out;
}

std::vector<std::string> children(TestClient& c, std::uint32_t node) {
    Decoder d = c.reply(enc::BrowseRequest, serving::opcua::test::browseBody(
                                                {NodeId(0, node)}, 0, id::HierarchicalReferences));
    d.arrayLength(1);
    StatusCode status;
    std::vector<std::string> names;
    for (const auto& r : serving::opcua::test::browseResult(d, status))
        names.push_back(r.browseName.name);
    return names;
}

bool has(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(UaServerObject, MandatoryNodesBrowseAndRead) {
    TestClient c;
    c.session();
    struct Case {
        std::uint32_t node;
        const char* name;
        NodeClass cls;
    };
    const Case cases[] = {
        {id::ServerDiagnostics, "ServerDiagnostics", kClassObject},
        {id::ServerDiagnosticsSummary, "ServerDiagnosticsSummary", kClassVariable},
        {id::CurrentSessionCount, "CurrentSessionCount", kClassVariable},
        {id::RejectedSessionCount, "RejectedSessionCount", kClassVariable},
        {id::SubscriptionDiagnosticsArray, "SubscriptionDiagnosticsArray", kClassVariable},
        {id::SessionsDiagnosticsSummary, "SessionsDiagnosticsSummary", kClassObject},
        {id::SessionDiagnosticsArray, "SessionDiagnosticsArray", kClassVariable},
        {id::SessionSecurityDiagnosticsArray, "SessionSecurityDiagnosticsArray", kClassVariable},
        {id::EnabledFlag, "EnabledFlag", kClassVariable},
        {id::VendorServerInfo, "VendorServerInfo", kClassObject},
        {id::ServerRedundancy, "ServerRedundancy", kClassObject},
        {id::RedundancySupportNode, "RedundancySupport", kClassVariable},
        {id::SoftwareCertificates, "SoftwareCertificates", kClassVariable},
        {id::ModellingRules, "ModellingRules", kClassObject},
        {id::AggregateFunctions, "AggregateFunctions", kClassObject},
    };
    for (const Case& k : cases) {
        const auto got = read(c, {k.node, k.node}, kAttrBrowseName);
        EXPECT_EQ(got[0].value, Variant::qualifiedName({0, k.name})) << k.name;
        EXPECT_EQ(read(c, {k.node}, kAttrNodeClass)[0].value, Variant::int32(k.cls)) << k.name;
        if (k.cls == kClassVariable) {
            EXPECT_EQ(read1(c, k.node).status, kGood) << k.name;
        }
    }
    const auto server = children(c, id::ServerObject);
    for (const char* name : {"ServerDiagnostics", "VendorServerInfo", "ServerRedundancy"})
        EXPECT_TRUE(has(server, name)) << name;
    const auto capabilities = children(c, id::ServerCapabilities);
    for (const char* name : {"SoftwareCertificates", "ModellingRules", "AggregateFunctions"})
        EXPECT_TRUE(has(capabilities, name)) << name;
    EXPECT_EQ(read1(c, id::EnabledFlag).value, Variant::boolean(false));
    EXPECT_EQ(read1(c, id::RedundancySupportNode).value, Variant::int32(0));  // None
    const Variant certificates = read1(c, id::SoftwareCertificates).value;
    EXPECT_EQ(certificates.mask, 22 | 0x80);
    EXPECT_EQ(scalar<std::int32_t>(certificates), 0);  // an empty array
}

TEST(UaServerObject, CapabilitiesBuildInfoAndProfileSayWhatIsSo) {
    TestClient c;
    c.session();
    EXPECT_EQ(read1(c, id::MaxMonitoredItemsPerCall).value,
              Variant::uint32(c.info.limits.maxMonitoredItemsPerCall));
    EXPECT_EQ(read1(c, id::MaxNodesPerRead).value, Variant::uint32(c.info.limits.maxNodesPerCall));
    EXPECT_EQ(read1(c, id::MaxNodesPerBrowse).value,
              Variant::uint32(c.info.limits.maxNodesPerBrowse));
    const DateTime built = scalar<DateTime>(read1(c, id::BuildDate).value);
    EXPECT_EQ(built, buildTime());
    EXPECT_LT(built, c.info.startTime);              // the build came before this run
    EXPECT_GT(built, DateTime(132000000000000000));  // after 2019
    const std::string micro = "http://opcfoundation.org/UA-Profile/Server/MicroEmbeddedDevice2017";
    const std::string policy = "http://opcfoundation.org/UA/SecurityPolicy#";
    // The facets of events and alarms after the server profile.
    std::vector<std::string> claimed = {micro};
    claimed.insert(claimed.end(), eventFacets().begin(), eventFacets().end());
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = claimed;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    EXPECT_EQ(read1(c, id::ServerProfileArray).value,
              Variant::stringArray(with({policy + "None"})));
    // Every policy offered, user names and user certificates: each claimed.
    const ServerSecurity security = serving::opcua::test::testServerSecurity();
    TestClient secure({}, 1, 1, 2, security);
    secure.session();
    const std::string token = "http://opcfoundation.org/UA-Profile/Security/UserToken/Server/";
    EXPECT_EQ(read1(secure, id::ServerProfileArray).value,
              Variant::stringArray(
                  with({policy + "None", policy + "Basic256Sha256",
                        policy + "Aes128_Sha256_RsaOaep", policy + "Aes256_Sha256_RsaPss",
                        token + "UserNamePassword", token + "X509Certificate"})));
}

TEST(UaServerObject, DiagnosticsSummaryCountsSessionsSubscriptionsAndRejections) {
    TestClient c;
    c.session();
    EXPECT_EQ(c.activate("someone"), kBadIdentityTokenInvalid);
    const std::string sub = serving::opcua::test::subscriptionBody();
    c.call(enc::CreateSubscriptionRequest, sub);
    c.call(enc::CreateSubscriptionRequest, sub);
    EXPECT_EQ(c.call(615, "").serviceResult(), kBadServiceUnsupported);  // QueryFirst

    const DataValue summary = read1(c, id::ServerDiagnosticsSummary);
    Decoder d(summary.value.payload);
    const ExtensionObject eo = d.extensionObject();
    ASSERT_TRUE(eo.typeId.isNs0(enc::ServerDiagnosticsSummaryDataType));
    Decoder b(eo.body);
    std::vector<std::uint32_t> counts;
    for (int i = 0; i < 12; ++i)
        counts.push_back(b.u32());
    // view, sessions now, in all, security rejected, rejected, timed out, aborted,
    // subscriptions now, in all, publishing intervals, requests security rejected, rejected.
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{0, 1, 1, 1, 1, 0, 0, 2, 2, 1, 1, 2}));
    EXPECT_EQ(read1(c, id::CumulatedSubscriptionCount).value, Variant::uint32(2));
    EXPECT_EQ(read1(c, id::RejectedRequestsCount).value, Variant::uint32(2));

    // Sessions that time out count as such, and are no longer current.
    c.createSession(1000);
    c.activate();
    c.core->tick(c.now + std::chrono::milliseconds(61000));
    EXPECT_EQ(c.core->summary().sessionTimeoutCount, 2u);
    EXPECT_EQ(c.core->summary().currentSessionCount, 0u);
    EXPECT_EQ(c.core->summary().cumulatedSessionCount, 2u);
}

// The PublishResponse's notification message: its sequence number and status changes.
struct Published {
    std::uint32_t sequence = 0;
    std::vector<StatusCode> statusChanges;
    std::size_t dataChanges = 0;
};

Published published(const Message& m) {
    Published out;
    Decoder d = m.payload();
    d.u32();
    d.uint32Array();
    d.boolean();
    out.sequence = d.u32();
    d.dateTime();
    const std::uint32_t n = d.arrayLength(1);
    for (std::uint32_t i = 0; i < n; ++i) {
        const ExtensionObject eo = d.extensionObject();
        Decoder b(eo.body);
        if (eo.typeId.isNs0(enc::StatusChangeNotification))
            out.statusChanges.push_back(b.status());
        else
            out.dataChanges += b.arrayLength(1);
    }
    return out;
}

TEST(UaServerObject, ATransfersStatusChangeTakesTheNextSequenceNumber) {
    TestClient c;
    c.session();
    const std::string sub = serving::opcua::test::subscriptionBody();
    const std::uint32_t subscription = c.reply(enc::CreateSubscriptionRequest, sub).u32();
    const std::string items = serving::opcua::test::monitorBody(
        subscription, {NodeId::string(1, "FT100.dev2.ch1.value")});
    c.call(enc::CreateMonitoredItemsRequest, items);
    std::string publish;
    Encoder(publish).i32(0);
    c.request(enc::PublishRequest, publish);
    const Published first = published(c.advance(std::chrono::milliseconds(110)).at(0));
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(first.dataChanges, 1u);

    c.request(enc::PublishRequest, publish);  // the first session waits
    c.createSession();
    c.activate();
    std::string transfer;
    Encoder te(transfer);
    te.i32(1);
    te.u32(subscription);
    te.boolean(true);
    const auto answers = c.request(enc::TransferSubscriptionsRequest, transfer);
    ASSERT_EQ(answers.size(), 2u);
    const Published told = published(answers[0]);
    EXPECT_EQ(told.statusChanges, std::vector<StatusCode>{kGoodSubscriptionTransferred});
    EXPECT_EQ(told.sequence, 2u);  // never 0: it is a notification message of its own
    c.request(enc::PublishRequest, publish);
    const Published next = published(c.advance(std::chrono::milliseconds(110)).at(0));
    EXPECT_EQ(next.dataChanges, 1u);
    EXPECT_EQ(next.sequence, 3u);
}

TEST(UaServerObject, AnEventNotifierItemOnAVariableIsAnInvalidAttribute) {
    TestClient c;
    c.session();
    const std::string sub = serving::opcua::test::subscriptionBody();
    const std::uint32_t subscription = c.reply(enc::CreateSubscriptionRequest, sub).u32();
    const std::string items = serving::opcua::test::monitorBody(
        subscription,
        {NodeId::string(1, "FT100.dev2.ch1.value"), NodeId::string(1, "FT100.dev2.ch1")},
        kAttrEventNotifier);
    Decoder d = c.reply(enc::CreateMonitoredItemsRequest, items);
    ASSERT_EQ(d.arrayLength(1), 2u);
    EXPECT_EQ(d.status(), kBadAttributeIdInvalid);  // a variable has no EventNotifier
    d.u32();
    d.f64();
    d.u32();
    d.extensionObject();
    EXPECT_EQ(d.status(), kBadNotSupported);  // an object that raises no events
}

}  // namespace
