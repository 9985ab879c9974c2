// The web page's server against a small bus in an address space of the test's own: what the
// JSON and /metrics say, the live stream, trends from a stand-in history, the bad requests
// table, and the login off loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/opckit/address_space.h"
#include "serving/history/history_reader.h"
#include "serving/opcua/ua_pki.h"
#include "serving/product/users.h"
#include "serving/web/web_server.h"
#include "tests/serving/web/web_client.h"
#include "tests/win/test_environment.h"

namespace {

using nlohmann::json;
using opckit::AddressSpace;
using win::OwnedVariant;

constexpr std::int64_t kEpochTicks = 116444736000000000LL;

FILETIME fileTimeOfMs(std::int64_t ms) {
    const auto ticks = static_cast<std::uint64_t>(ms * 10000 + kEpochTicks);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A history of the test's own: samples of one leaf, as the store would give them.
class FakeHistory : public serving::history::Reader {
  public:
    std::u16string path;
    std::vector<serving::history::Sample> samples;
    bool readRaw(std::u16string_view itemPath, serving::history::Ticks from,
                 serving::history::Ticks to, bool, const serving::history::Position*, std::size_t,
                 std::vector<serving::history::Sample>& out, std::string&) override {
        if (itemPath != path) {
            return true;
        }
        for (const auto& s : samples) {
            if (s.time >= from && s.time <= to) {
                out.push_back(s);
            }
        }
        return true;
    }
    bool readChanges(std::uint64_t, std::size_t, std::vector<serving::history::Change>&,
                     std::string&) override {
        return true;
    }
    bool saveMark(std::string_view, std::uint64_t, std::string&) override { return true; }
    std::uint64_t loadMark(std::string_view) override { return 0; }
};

class WebPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        space.finalConstruct(u".");
        diagnostics.finalConstruct(u".");
        for (const char16_t* b :
             {u"Bus_1", u"Bus_1.TM-100_7", u"Bus_1.TM-100_7.Flow temperature"}) {
            space.addBranch(b);
        }
        for (const char16_t* l : {u"Bus_1.name", u"Bus_1.serial", u"Bus_1.TM-100_7.name",
                                  u"Bus_1.TM-100_7.Flow temperature.value",
                                  u"Bus_1.TM-100_7.Flow temperature.measure"}) {
            space.addLeaf(l);
        }
        write(space, u"Bus_1.name", OwnedVariant(u"Orvex RS"));
        write(space, u"Bus_1.TM-100_7.Flow temperature.measure", OwnedVariant(u"°C"));
        write(space, u"Bus_1.TM-100_7.Flow temperature.value", OwnedVariant(21.5f));
        for (const char16_t* b :
             {u"Diagnostics", u"Diagnostics.Bus_1", u"Diagnostics.Bus_1.TM-100_7"}) {
            diagnostics.addBranch(b);
        }
        for (const char16_t* l :
             {u"Diagnostics.Bus_1.RequestsSent", u"Diagnostics.Bus_1.TM-100_7.RequestsSent",
              u"Diagnostics.Bus_1.TM-100_7.CrcErrors",
              u"Diagnostics.Bus_1.TM-100_7.ExceptionCode06",
              u"Diagnostics.Bus_1.TM-100_7.LastError", u"Diagnostics.Bus_1.EmptyAddressScans",
              u"Diagnostics.Bus_1.EmptyAddressTimeouts", u"Diagnostics.Bus_1.Label"}) {
            diagnostics.addLeaf(l);
        }
        write(diagnostics, u"Diagnostics.Bus_1.EmptyAddressScans", OwnedVariant::count(900));
        write(diagnostics, u"Diagnostics.Bus_1.EmptyAddressTimeouts", OwnedVariant::count(880));
        write(diagnostics, u"Diagnostics.Bus_1.Label", OwnedVariant(u"Boiler room"));
        write(diagnostics, u"Diagnostics.Bus_1.RequestsSent", OwnedVariant::count(1234));
        write(diagnostics, u"Diagnostics.Bus_1.TM-100_7.RequestsSent", OwnedVariant::count(1000));
        write(diagnostics, u"Diagnostics.Bus_1.TM-100_7.CrcErrors", OwnedVariant::count(3));
        write(diagnostics, u"Diagnostics.Bus_1.TM-100_7.ExceptionCode06", OwnedVariant::count(2));
        write(diagnostics, u"Diagnostics.Bus_1.TM-100_7.LastError",
              OwnedVariant(u"an answer with a \"wrong\" CRC"));
    }
    void TearDown() override {
        if (server) {
            server->stop();
        }
    }

    static void write(opckit::AddressSpace& s, std::u16string_view path, OwnedVariant value,
                      WORD quality = opckit::kQualityGood) {
        auto access = s.access();
        access.exchangeValue(access.getLeaf(path), value, quality, fileTimeOfMs(nowMs()));
    }

    void start(serving::web::Settings settings = loopback()) {
        serving::web::Sources sources{
            space, &diagnostics, [this] { return &history; },
            [] {
                serving::web::ServingFacts f;
                f.endpointUp = true;
                f.sessions = 2;
                f.conditions = {{"FT100.dev2", "Communication", "the device does not answer", true,
                                 false, 1767225600000},
                                {"FT100.dev2.ch1", "Range", "5 is back in its range", false, false,
                                 1767225601000}};
                f.reverseTargets.push_back({"opc.tcp://scada:4843", "connected", "", 1});
                return f;
            }};
        server = std::make_unique<serving::web::WebServer>(std::move(settings), std::move(sources));
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
        port = server->port();
        ASSERT_NE(port, 0);
    }

    static serving::web::Settings loopback() {
        serving::web::Settings s;
        s.host = "127.0.0.1";
        s.port = 0;
        s.limits.liveInterval = std::chrono::milliseconds(50);
        return s;
    }

    json getJson(const std::string& target) {
        const webtest::Response r = webtest::request(port, "GET", target);
        EXPECT_EQ(r.status, 200) << target << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }

    testing_env::LogCapture log{tlog::Level::Info};
    opckit::AddressSpace space;
    opckit::AddressSpace diagnostics{space};
    FakeHistory history;
    std::unique_ptr<serving::web::WebServer> server;
    std::uint16_t port = 0;
};

TEST_F(WebPageTest, TheOverviewListsBusesDevicesAndChannelsWithTheirStates) {
    start();
    json o = getJson("/api/overview");
    ASSERT_EQ(o["buses"].size(), 1u);
    const json& bus = o["buses"][0];
    EXPECT_EQ(bus["name"], "Bus_1");
    EXPECT_EQ(bus["label"], "Boiler room");  // the chip's own name, from its diagnostics
    EXPECT_EQ(bus["state"], "present");
    const json& device = bus["devices"][0];
    EXPECT_EQ(device["name"], "TM-100_7");
    EXPECT_EQ(device["state"], "answering");
    const json& channel = device["channels"][0];
    EXPECT_EQ(channel["name"], "Flow temperature");
    EXPECT_EQ(channel["path"], "Bus_1.TM-100_7.Flow temperature.value");
    EXPECT_DOUBLE_EQ(channel["value"].get<double>(), 21.5);
    EXPECT_EQ(channel["unit"], "°C");
    EXPECT_EQ(channel["qualityText"], "good");

    // The channel stops answering, then the USB device goes.
    write(space, u"Bus_1.TM-100_7.Flow temperature.value", OwnedVariant(21.5f), 24);
    o = getJson("/api/overview");
    EXPECT_EQ(o["buses"][0]["devices"][0]["state"], "not answering");
    EXPECT_EQ(o["buses"][0]["devices"][0]["channels"][0]["qualityText"], "no communication");
    {
        auto access = space.access();
        access.setBranchQuality(access.getBranch(u"Bus_1"), opckit::kQualityNotConnected);
    }
    o = getJson("/api/overview");
    EXPECT_EQ(o["buses"][0]["state"], "lost");
    EXPECT_EQ(o["buses"][0]["devices"][0]["state"], "lost");
}

TEST_F(WebPageTest, ClientsViewListsTheReverseConnectClients) {
    start();
    const json serving = getJson("/api/serving");
    ASSERT_TRUE(serving["opcua"]["reverse"].is_array()) << serving.dump();
    ASSERT_EQ(serving["opcua"]["reverse"].size(), 1u);
    const json& target = serving["opcua"]["reverse"][0];
    EXPECT_EQ(target["url"], "opc.tcp://scada:4843");
    EXPECT_EQ(target["state"], "connected");
    EXPECT_EQ(target["connections"], 1);
}

TEST_F(WebPageTest, MetricsCarryTheDiagnosticsCountersWithHelpTypeAndLabels) {
    start();
    const webtest::Response r = webtest::request(port, "GET", "/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string& m = r.body;
    for (const char* line : {
             "# TYPE telvane_bus_requests_sent_total counter\n",
             "telvane_bus_requests_sent_total{bus=\"Bus_1\"} 1234\n",
             "telvane_device_requests_sent_total{bus=\"Bus_1\",device=\"TM-100_7\"} 1000\n",
             "telvane_device_crc_errors_total{bus=\"Bus_1\",device=\"TM-100_7\"} 3\n",
             "telvane_device_exception_answers_by_code_total{bus=\"Bus_1\",device=\"TM-100_7\","
             "code=\"06\"} 2\n",
             "telvane_bus_up{bus=\"Bus_1\"} 1\n",
             "# TYPE telvane_bus_empty_address_scans_total counter\n",
             "telvane_bus_empty_address_scans_total{bus=\"Bus_1\"} 900\n",
             "telvane_bus_empty_address_timeouts_total{bus=\"Bus_1\"} 880\n",
             "telvane_device_up{bus=\"Bus_1\",device=\"TM-100_7\"} 1\n",
             "telvane_opcua_sessions 2\n",
             "telvane_opcua_conditions_active{kind=\"communication\"} 1\n",
             "telvane_opcua_conditions_active{kind=\"range\"} 0\n",
             "telvane_opcua_reverse_up{target=\"opc.tcp://scada:4843\"} 1\n",
             "telvane_opcua_reverse_connections{target=\"opc.tcp://scada:4843\"} 1\n",
             "telvane_channel_value{bus=\"Bus_1\",device=\"TM-100_7\",channel=\"Flow "
             "temperature\",unit=\"°C\"} 21.5\n",
             "telvane_channel_quality{bus=\"Bus_1\",device=\"TM-100_7\",channel=\"Flow "
             "temperature\"} 192\n",
             "# HELP telvane_sparkplug_connected ",
         }) {
        EXPECT_NE(m.find(line), std::string::npos) << line << "\nin\n" << m;
    }
    EXPECT_EQ(m.find("an answer with a"), std::string::npos);  // the last error in words is none

    // The format as Prometheus reads it, where its checker is installed.
    if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
        const testing_env::TempFolder folder;
        const std::string file = (folder.path() / "metrics.txt").string();
        std::ofstream(file) << m;
        const std::string command = "promtool check metrics < " + file + " 2>&1";
        FILE* p = ::popen(command.c_str(), "r");
        std::string said;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p) != nullptr) {
            said += buffer;
        }
        EXPECT_EQ(::pclose(p), 0) << said;
    }
}

// The serving parts' own branches in the diagnostics folder are no buses: the overview, the
// diagnostics and the metrics pass them by, and still carry the bus beside them.
TEST_F(WebPageTest, TheServingPartsBranchesInTheDiagnosticsAreNoBuses) {
    for (const char16_t* b : {u"Diagnostics.History", u"Diagnostics.Sparkplug",
                              u"Diagnostics.ReverseConnect", u"Diagnostics.ReverseConnect.1"}) {
        diagnostics.addBranch(b);
    }
    for (const char16_t* l :
         {u"Diagnostics.History.recorded", u"Diagnostics.Sparkplug.server",
          u"Diagnostics.Sparkplug.connections", u"Diagnostics.ReverseConnect.1.state",
          u"Diagnostics.ReverseConnect.1.connections"}) {
        diagnostics.addLeaf(l);
        write(diagnostics, l, OwnedVariant::count(7));
    }
    start();
    const json overview = getJson("/api/overview");
    ASSERT_EQ(overview["buses"].size(), 1u) << overview.dump();
    EXPECT_EQ(overview["buses"][0]["name"], "Bus_1");
    std::vector<std::string> objects;
    const json described = getJson("/api/diagnostics");
    for (const json& o : described["objects"]) {
        objects.push_back(o["path"].get<std::string>());
    }
    EXPECT_EQ(objects, (std::vector<std::string>{"Bus_1", "Bus_1.TM-100_7"}));
    const webtest::Response r = webtest::request(port, "GET", "/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("telvane_bus_requests_sent_total{bus=\"Bus_1\"} 1234\n"),
              std::string::npos)
        << r.body;
    for (const char* serving : {"History", "Sparkplug", "ReverseConnect"}) {
        EXPECT_EQ(r.body.find("bus=\"" + std::string(serving) + "\""), std::string::npos)
            << serving << " in\n"
            << r.body;
    }
}

// The server measures the rates: over the interval between two readings of the counters at
// least rateInterval apart, the same for every page that asks in between; none before the
// second reading, none for what is no counter, none for a counter that went back.
TEST_F(WebPageTest, TheDiagnosticsCarryRatesTheServerMeasured) {
    serving::web::Settings settings = loopback();
    settings.limits.rateInterval = std::chrono::milliseconds(1);
    start(settings);
    const auto objectOf = [](const json& d, const std::string& path) {
        for (const json& o : d["objects"]) {
            if (o["path"] == path) {
                return o;
            }
        }
        return json();
    };
    json first = getJson("/api/diagnostics");
    EXPECT_TRUE(first["rateSeconds"].is_null());
    EXPECT_TRUE(objectOf(first, "Bus_1")["rates"].empty());
    EXPECT_EQ(objectOf(first, "Bus_1")["counters"]["Label"], "Boiler room");

    write(diagnostics, u"Diagnostics.Bus_1.RequestsSent", OwnedVariant::count(1234 + 60));
    write(diagnostics, u"Diagnostics.Bus_1.EmptyAddressScans", OwnedVariant::count(900 + 30));
    write(diagnostics, u"Diagnostics.Bus_1.TM-100_7.CrcErrors", OwnedVariant::count(1));
    const std::int64_t after = nowMs() + 2;
    while (nowMs() < after) {  // the next reading is a new interval
    }
    const json second = getJson("/api/diagnostics");
    ASSERT_TRUE(second["rateSeconds"].is_number()) << second.dump();
    const double seconds = second["rateSeconds"].get<double>();
    EXPECT_GT(seconds, 0.0);
    const json bus = objectOf(second, "Bus_1");
    EXPECT_NEAR(bus["rates"]["RequestsSent"].get<double>(), 60 / seconds, 1e-6);
    EXPECT_NEAR(bus["rates"]["EmptyAddressScans"].get<double>(), 30 / seconds, 1e-6);
    EXPECT_DOUBLE_EQ(bus["rates"]["EmptyAddressTimeouts"].get<double>(), 0.0);
    EXPECT_FALSE(bus["rates"].contains("Label"));
    const json device = objectOf(second, "Bus_1.TM-100_7");
    EXPECT_NEAR(device["rates"]["RequestsSent"].get<double>(), 0.0, 1e-9);
    EXPECT_FALSE(device["rates"].contains("CrcErrors"));  // went back from 3 to 1
    EXPECT_FALSE(device["rates"].contains("LastError"));
}

TEST_F(WebPageTest, TheLiveStreamSendsChangedValuesAndLogLines) {
    start();
    webtest::Connection stream(port, false);
    ASSERT_TRUE(stream.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_NE(stream.receive("event: hello").find("text/event-stream"), std::string::npos);
    write(space, u"Bus_1.TM-100_7.Flow temperature.value", OwnedVariant(42.25f));
    const std::string got = stream.receive("42.25");
    EXPECT_NE(got.find("event: values"), std::string::npos) << got;
    EXPECT_NE(got.find("Bus_1.TM-100_7.Flow temperature.value"), std::string::npos);
    tlog::info("Remote device found at bus address 9");
    EXPECT_NE(stream.receive("found at bus address 9").find("event: log"), std::string::npos);
}

TEST_F(WebPageTest, ATrendGivesBucketsFiguresAndTheStretchesWithoutAGoodValue) {
    history.path = u"Bus_1.TM-100_7.Flow temperature.value";
    const std::int64_t t0 = 1'700'000'000'000;
    const struct {
        std::int64_t atS;
        float value;
        WORD quality;
    } samples[] = {{0, 10, 192}, {10, 20, 192}, {20, 0, 24}, {30, 0, 24}, {40, 30, 192}};
    for (const auto& s : samples) {
        serving::history::Sample sample;
        sample.time = (t0 + s.atS * 1000) * 10000 + kEpochTicks;
        sample.quality = s.quality;
        sample.value = OwnedVariant(s.value);
        history.samples.push_back(std::move(sample));
    }
    start();
    json t = getJson("/api/trend?path=Bus_1.TM-100_7.Flow%20temperature.value&from=" +
                     std::to_string(t0) + "&to=" + std::to_string(t0 + 50'000) + "&points=5");
    EXPECT_EQ(t["count"], 3);
    EXPECT_DOUBLE_EQ(t["min"].get<double>(), 10);
    EXPECT_DOUBLE_EQ(t["max"].get<double>(), 30);
    EXPECT_DOUBLE_EQ(t["avg"].get<double>(), 20);
    EXPECT_EQ(t["v"].size(), 3u);
    EXPECT_EQ(t["bad"], json::parse("[[" + std::to_string(t0 + 20'000) + "," +
                                    std::to_string(t0 + 40'000) + "]]"));
    // An unknown leaf has an empty history.
    t = getJson("/api/trend?path=nothing");
    EXPECT_EQ(t["count"], 0);
}

// Each bad request gets its error, and the request after it is answered.
TEST_F(WebPageTest, BadRequestsGetTheirErrorAndTheNextRequestIsAnswered) {
    start();
    const std::string bigHeader = "X-Filler: " + std::string(64 * 1024, 'a') + "\r\n";
    const struct {
        const char* what;
        std::string method, target, headers, body;
        int status;
    } cases[] = {
        {"unknown page", "GET", "/nothing", "", "", 404},
        {"unknown asset", "GET", "/assets/none.js", "", "", 404},
        {"path traversal", "GET", "/assets/../web_server.cpp", "", "", 400},
        {"encoded traversal", "GET", "/assets/%2e%2e/%2e%2e/etc/passwd", "", "", 400},
        {"backslash", "GET", "/assets\\..\\x", "", "", 400},
        {"long path", "GET", "/" + std::string(4000, 'p'), "", "", 400},
        {"writing", "POST", "/api/overview", "", "x=1", 405},
        {"deleting", "DELETE", "/", "", "", 405},
        {"putting", "PUT", "/metrics", "", "", 405},
        {"login on loopback", "POST", "/login", "", "user=a&password=b", 404},
        {"body on a read", "GET", "/api/overview", "", "x", 400},
        {"oversized body", "POST", "/login", "", std::string(64 * 1024, 'b'), 413},
        {"oversized headers", "GET", "/", bigHeader, "", 431},
        {"bad trend range", "GET", "/api/trend?path=a&from=yesterday", "", "", 400},
        {"trend without path", "GET", "/api/trend", "", "", 400},
        {"NUL in the path", "GET", "/assets/app.js%00.png", "", "", 400},
        {"only a NUL", "GET", "/%00", "", "", 400},
        {"escape character", "GET", "/api/overview%1b", "", "", 400},
        {"not UTF-8", "GET", "/assets/%ff.js", "", "", 400},
        {"NUL in an argument", "GET", "/api/trend?path=a%00b", "", "", 400},
        {"trend at the ends of int64", "GET",
         "/api/trend?path=a&from=-9223372036854775808&to=9223372036854775807", "", "", 200},
        {"trend from the far future", "GET", "/api/trend?path=a&from=9223372036854775807", "", "",
         400},
        {"trend past int64", "GET", "/api/trend?path=a&to=9223372036854775808", "", "", 400},
    };
    for (const auto& c : cases) {
        const webtest::Response r = webtest::request(port, c.method, c.target, c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.head;
        EXPECT_EQ(webtest::request(port, "GET", "/api/overview").status, 200) << "after " << c.what;
    }
}

// Requests as raw bytes: names the page does not go by, and bodies with no length to refuse.
TEST_F(WebPageTest, ForeignHostsAndChunkedBodiesPastTheLimitAreRefused) {
    start();
    std::string chunks;
    for (int i = 0; i < 20; ++i) {
        chunks += "100\r\n" + std::string(256, 'a') + "\r\n";
    }
    const std::string chunked =
        "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* what;
        std::string bytes;
        int status;
    } cases[] = {
        {"another site's name", "GET /api/log HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421},
        {"a rebinding name with our port", "GET / HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n",
         421},
        {"no Host at all", "GET / HTTP/1.0\r\n\r\n", 421},
        {"localhost", "GET / HTTP/1.1\r\nHost: localhost:1\r\n\r\n", 200},
        {"a loopback address", "GET / HTTP/1.1\r\nHost: 127.0.0.7\r\n\r\n", 200},
        {"IPv6 loopback", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200},
        {"chunked past the limit", chunked + chunks + "0\r\n\r\n", 413},
        {"chunked within the limit", chunked + "3\r\nx=1\r\n0\r\n\r\n", 404},
    };
    for (const auto& c : cases) {
        webtest::Connection connection(port, false);
        ASSERT_TRUE(connection.send(c.bytes)) << c.what;
        const webtest::Response r = webtest::parse(connection.receive("\r\n\r\n"));
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.head;
        EXPECT_EQ(webtest::request(port, "GET", "/api/overview").status, 200) << "after " << c.what;
    }
}

// A request that is not whole by its deadline loses its connection, however it trickles; one
// being answered (a live stream) does not.
TEST_F(WebPageTest, ASlowSenderIsCutOffAtTheDeadlineAndAStreamIsNot) {
    serving::web::Settings settings = loopback();
    settings.limits.requestDeadline = std::chrono::milliseconds(300);
    start(settings);
    webtest::Connection stream(port, false);
    ASSERT_TRUE(stream.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    stream.receive("event: hello");
    webtest::Connection slow(port, false);
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    // Far inside the library's idle timeout (30 s): only the deadline closes it.
    EXPECT_EQ(slow.receive("HTTP/1.1", std::chrono::seconds(10)), "");
    EXPECT_TRUE(slow.closedByPeer());
    EXPECT_FALSE(stream.closedByPeer());
    EXPECT_EQ(webtest::request(port, "GET", "/api/overview").status, 200);
}

// When the slots run low, each new connection closes the oldest one still waiting for its request.
TEST_F(WebPageTest, IdleConnectionsGiveWayWhenTheSlotsRunLow) {
    serving::web::Settings settings = loopback();
    settings.limits.maxConnections = 8;
    settings.limits.spareConnections = 2;
    start(settings);
    std::vector<std::unique_ptr<webtest::Connection>> idle;
    for (int i = 0; i < 6; ++i) {
        idle.push_back(std::make_unique<webtest::Connection>(port, false));
        ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));  // never whole
    }
    EXPECT_EQ(webtest::request(port, "GET", "/api/overview").status, 200);
    EXPECT_EQ(idle.front()->receive("HTTP/1.1", std::chrono::seconds(10)), "");
    EXPECT_TRUE(idle.front()->closedByPeer());  // the oldest went
    EXPECT_FALSE(idle.back()->closedByPeer());
}

TEST_F(WebPageTest, ManyConnectionsAreCappedPerAddressAndServingGoesOn) {
    serving::web::Settings settings = loopback();
    settings.limits.maxConnectionsPerIp = 4;
    start(settings);
    std::vector<std::unique_ptr<webtest::Connection>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<webtest::Connection>(port, false));
        ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));  // never finished
    }
    // One too many: closed without an answer.
    EXPECT_EQ(webtest::request(port, "GET", "/api/overview").status, 0);
    idle.clear();
    // The server notices the closed connections on its own; the next request gets through.
    int status = 0;
    for (int attempt = 0; attempt < 6000 && status != 200; ++attempt) {  // a minute and more
        status = webtest::request(port, "GET", "/api/overview").status;
        if (status != 200) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no event to await
        }
    }
    EXPECT_EQ(status, 200);
}

TEST_F(WebPageTest, PagesCarryTheSecurityHeadersAndTheAppIsServedFromTheBinary) {
    start();
    const webtest::Response page = webtest::request(port, "GET", "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("/assets/app.js"), std::string::npos);
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);  // no inline script
    const std::string csp = page.header("Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    EXPECT_EQ(page.head.find("Cache-Control"), page.head.rfind("Cache-Control"));  // only one
    const webtest::Response plot = webtest::request(port, "GET", "/assets/uplot/uPlot.iife.min.js");
    EXPECT_EQ(plot.status, 200);
    EXPECT_GT(plot.body.size(), 40000u);
    EXPECT_EQ(webtest::request(port, "HEAD", "/").status, 200);
}

TEST_F(WebPageTest, OffLoopbackTheLoginIsRequiredAndAWrongPasswordRefused) {
    const testing_env::TempFolder folder;  // of this run alone: runs side by side share no files
    const std::string dir = folder.path().string();
    serving::opcua::Pki pki(dir + "/pki");
    std::string error;
    ASSERT_TRUE(pki.loadOrCreateOwn("urn:test", {"localhost", "127.0.0.1"}, error)) << error;
    std::ofstream(dir + "/users") << "ann:" << serving::product::hashPassword("right horse")
                                  << "\n";
    std::ofstream(dir + "/token") << "s3cret-token\n";

    serving::web::Settings settings = loopback();
    settings.loopback = false;  // as on 0.0.0.0, but the test dials loopback
    settings.tls = true;
    settings.certFile = dir + "/pki/own/certs/telvane.der";
    settings.keyFile = dir + "/pki/own/private/telvane.pem";
    settings.usersFile = dir + "/users";
    settings.metricsTokenFile = dir + "/token";
    start(settings);
    const auto https = [&](const std::string& method, const std::string& target,
                           const std::string& headers = "", const std::string& body = "") {
        return webtest::request(port, method, target, headers, body, true);
    };
    EXPECT_EQ(https("GET", "/").status, 303);
    EXPECT_EQ(https("GET", "/").header("Location"), "/login");
    EXPECT_EQ(https("GET", "/api/overview").status, 401);
    EXPECT_EQ(https("GET", "/metrics").status, 401);
    EXPECT_EQ(https("GET", "/metrics", "Authorization: Bearer wrong\r\n").status, 401);
    EXPECT_EQ(https("GET", "/metrics", "Authorization: Bearer s3cret-token\r\n").status, 200);
    EXPECT_EQ(https("GET", "/login").status, 200);
    EXPECT_EQ(https("GET", "/login").header("Strict-Transport-Security"), "max-age=31536000");

    const std::string form =
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Origin: https://127.0.0.1\r\n";
    const webtest::Response wrong = https("POST", "/login", form, "user=ann&password=wrong+horse");
    EXPECT_EQ(wrong.status, 303);
    EXPECT_EQ(wrong.header("Location"), "/login?failed");
    EXPECT_EQ(wrong.header("Set-Cookie"), "");
    const webtest::Response right = https("POST", "/login", form, "user=ann&password=right+horse");
    EXPECT_EQ(right.header("Location"), "/");
    const std::string cookie = right.header("Set-Cookie");
    EXPECT_NE(cookie.find("; Secure; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
    const std::string session = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
    EXPECT_EQ(https("GET", "/api/overview", session).status, 200);
    EXPECT_EQ(https("GET", "/metrics", session).status, 200);
    EXPECT_EQ(https("POST", "/logout", session + "Origin: https://127.0.0.1\r\n").status, 303);
    EXPECT_EQ(https("GET", "/api/overview", session).status, 401);
    // The password is never written to the log.
    EXPECT_EQ(log.take().find("horse"), std::string::npos);
}

TEST(WebSettingsTest, TheUrlPicksAddressPortAndWhetherTheLoginIsNeeded) {
    std::string error;
    const auto read = [&error](const char* url) {
        std::optional<serving::web::Settings> settings;
        error.clear();
        serving::web::readSettings(
            [url](const char* name) -> const char* {
                return std::string(name) == "TELVANE_WEB" ? url : nullptr;
            },
            settings, error);
        return settings;
    };
    EXPECT_FALSE(read("off").has_value());
    const auto byDefault = read(nullptr);
    ASSERT_TRUE(byDefault.has_value());
    EXPECT_EQ(byDefault->host, "127.0.0.1");
    EXPECT_EQ(byDefault->port, 8080);
    EXPECT_TRUE(byDefault->loopback);
    const auto v6 = read("http://[::1]:0");
    EXPECT_TRUE(v6->loopback);
    EXPECT_EQ(serving::web::pageUrl(*v6, 8081), "http://[::1]:8081");
    const auto network = read("https://0.0.0.0:8443");
    EXPECT_FALSE(network->loopback);
    EXPECT_TRUE(network->tls);
    EXPECT_TRUE(network->ownCertificate);  // the page's own, not the OPC UA one
    EXPECT_NE(network->certFile.find("telvane_web"), std::string::npos);
    for (const char* bad : {"http://0.0.0.0:8080", "ftp://127.0.0.1:21", "http://127.0.0.1",
                            "http://127.0.0.1:99999", "http://:80", "127.0.0.1:8080"}) {
        EXPECT_FALSE(read(bad).has_value()) << bad;
        EXPECT_NE(error, "") << bad;
    }
}

}  // namespace

TEST_F(WebPageTest, TheClientsViewListsTheConditionsActiveOrUnacknowledged) {
    start();
    const json s = getJson("/api/serving");
    ASSERT_TRUE(s.contains("opcua")) << s.dump();
    const json& conditions = s["opcua"]["conditions"];
    ASSERT_EQ(conditions.size(), 2u);
    EXPECT_EQ(conditions[0]["source"], "FT100.dev2");
    EXPECT_EQ(conditions[0]["kind"], "Communication");
    EXPECT_EQ(conditions[0]["message"], "the device does not answer");
    EXPECT_EQ(conditions[0]["active"], true);
    EXPECT_EQ(conditions[0]["time"], 1767225600000);
    EXPECT_EQ(conditions[1]["acked"], false);
}
