// Reverse connect on real sockets, the test playing the client's listener: the ReverseHello's
// bytes, the back-off, the settings' URL list, and the endpoint dialling a listener that is down
// at first, that answers nonsense, that never says Hello, and one that uses the connection; and
// each client's state as the diagnostics space shows it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log_test_seam.h"
#include "platform/unicode/utf8.h"
#include "serving/opcua/ua_reverse_connect.h"
#include "serving/opcua/ua_server.h"
#include "tests/serving/opcua/ua_test_client.h"
#include "tests/serving/opcua/ua_test_settings.h"

using namespace serving::opcua;
using namespace std::chrono_literals;

TEST(UaReverseConnect, ReverseHelloIsHeaderThenBothStrings) {
    const std::string m = encodeReverseHello("urn:a", "opc.tcp://h:1");
    const std::string expected = std::string("RHEF") + std::string("\x22\0\0\0", 4) +
                                 std::string("\x05\0\0\0", 4) + "urn:a" +
                                 std::string("\x0d\0\0\0", 4) + "opc.tcp://h:1";
    EXPECT_EQ(m, expected);
    EXPECT_EQ(encodeReverseHello("", "").size(), 16u);
}

TEST(UaReverseConnect, BackoffDoublesToItsCapAndStartsOverAfterSuccess) {
    Backoff b(1s, 10s);
    std::vector<long> waits;
    for (int i = 0; i < 6; ++i)
        waits.push_back(static_cast<long>(b.failed().count()));
    EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 10000, 10000}));
    b.succeeded();
    EXPECT_EQ(b.failed(), 1000ms);
}

TEST(UaReverseConnect, SettingsTakeAListOfClientUrls) {
    struct Case {
        const char* value;
        bool ok;
        std::vector<std::string> urls;
        const char* errorPart;
    };
    const Case cases[] = {
        {"", true, {}, ""},
        {"opc.tcp://a:4843", true, {"opc.tcp://a:4843"}, ""},
        {" opc.tcp://a:1 ,opc.tcp://[::1]:2,, ", true, {"opc.tcp://a:1", "opc.tcp://[::1]:2"}, ""},
        {"opc.tcp://a", false, {}, "names no port"},
        {"opc.tcp://[::1]", false, {}, "names no port"},
        {"opc.tcp://a:4843/x", false, {}, "has a path"},
        {"http://a:1", false, {}, "opc.tcp://"},
        {"opc.tcp://a:0", false, {}, "port 0"},
        {"opc.tcp://a:99999", false, {}, "no valid port"},
    };
    for (const Case& c : cases) {
        Settings s;
        std::string error;
        const bool ok = readSettings(
            [&c](const char* name) -> const char* {
                return std::string(name) == "TELVANE_OPCUA_REVERSE" ? c.value : nullptr;
            },
            s, error);
        EXPECT_EQ(ok, c.ok) << c.value << ": " << error;
        EXPECT_EQ(s.reverseUrls, c.urls) << c.value;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.value << ": " << error;
        if (!ok) {
            EXPECT_EQ(error.find("TELVANE_OPCUA_REVERSE"), 0u) << error;
        }
    }
}

namespace {

// The client's listener: accepts the endpoint's connections one at a time.
class Listener {
  public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{20, 0};  // a stuck test fails instead of hanging
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(fd_); }
    // Bound but not listening refuses connections until then.
    void listen() { ::listen(fd_, 8); }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
    // The next connection, -1 on timeout.
    int accept() {
        int fd = ::accept(fd_, nullptr, nullptr);
        if (fd >= 0) {
            timeval tv{20, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        return fd;
    }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

bool readExactly(int fd, std::string& out, std::size_t n) {
    std::size_t start = out.size();
    out.resize(start + n);
    for (std::size_t got = 0; got < n;) {
        ssize_t r = recv(fd, out.data() + start + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// One whole message, "" when the endpoint closed the connection.
std::string message(int fd) {
    std::string out;
    if (!readExactly(fd, out, 8))
        return "";
    const std::uint32_t size = Decoder(out.data() + 4, 4).u32();
    return size >= 8 && readExactly(fd, out, size - 8) ? out : "";
}

// Whether the endpoint ends the connection (after what it still sends).
bool closedByEndpoint(int fd) {
    char sink[256];
    for (;;) {
        ssize_t n = recv(fd, sink, sizeof sink, 0);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
    }
}

// The operator log's lines, awaited by the test.
class LogLines {
  public:
    LogLines() {
        tlog::setSinkForTest(
            [this](tlog::Level, const std::string& line) {
                std::lock_guard<std::mutex> guard(lock_);
                lines_.push_back(line);
                changed_.notify_all();
            },
            std::chrono::milliseconds(0));
    }
    ~LogLines() { tlog::setSinkForTest({}); }
    bool await(const std::string& part) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, 20s, [&] { return countLocked(part) > 0; });
    }
    std::size_t count(const std::string& part) {
        std::lock_guard<std::mutex> guard(lock_);
        return countLocked(part);
    }

  private:
    std::size_t countLocked(const std::string& part) const {
        std::size_t n = 0;
        for (const std::string& l : lines_)
            n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

struct Dialling {
    Dialling(const std::string& target, Limits limits = {}) : installation(space) {
        installation.build(1, 1, 2);
        diagnostics.finalConstruct(u".");
        server = std::make_unique<Server>(space, limits);
        server->serveDiagnostics(diagnostics);
        Settings settings = test::settingsAt("opc.tcp://127.0.0.1:0");
        settings.reverseUrls = {target};
        std::string error;
        EXPECT_TRUE(server->start(settings, error)) << error;
    }
    opckit::AddressSpace space;
    opckit::AddressSpace diagnostics;
    test::Installation installation;
    std::unique_ptr<Server> server;
};

// A diagnostics leaf of the first client as text ("" while it is missing), and its version.
std::string shown(opckit::AddressSpace& diagnostics, const char16_t* leaf,
                  std::uint64_t* version = nullptr) {
    opckit::LeafSnapshot s;
    if (!diagnostics.snapshot(std::u16string(u"Diagnostics.ReverseConnect.1.") + leaf, s)) {
        return "";
    }
    if (version != nullptr) {
        *version = s.version;
    }
    if (s.value.vt == VT_BSTR) {
        return unicode::toUtf8(win::bstrText(s.value.bstrVal));
    }
    return s.value.vt == VT_UI8 ? std::to_string(s.value.ullVal) : "?";
}

// The endpoint writes the diagnostics from its own thread; nothing tells the test when.
bool awaitShown(opckit::AddressSpace& diagnostics, const char16_t* leaf,
                const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (shown(diagnostics, leaf) != expected) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "leaf shows \"" << shown(diagnostics, leaf) << "\", not \"" << expected
                          << "\"";
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The ReverseHello's two strings.
void expectReverseHello(int fd, const Server& server) {
    const std::string m = message(fd);
    ASSERT_EQ(m.substr(0, 4), "RHEF");
    Decoder d(m.data() + 8, m.size() - 8);
    EXPECT_EQ(d.string().rfind("urn:", 0), 0u);
    EXPECT_EQ(d.string(), server.endpointUrl());
}

}  // namespace

TEST(UaReverseConnect, ServesADialledConnectionAndKeepsOneIdleSocket) {
    LogLines log;
    Listener listener;
    listener.listen();
    Dialling d(listener.url());
    const int first = listener.accept();
    ASSERT_GE(first, 0);
    expectReverseHello(first, *d.server);
    EXPECT_TRUE(awaitShown(d.diagnostics, u"state", "waiting for the client"));
    std::uint64_t urlVersion = 0;
    EXPECT_EQ(shown(d.diagnostics, u"url", &urlVersion), listener.url());
    EXPECT_EQ(shown(d.diagnostics, u"connections"), "0");
    const std::string hello = test::helloChunk(65536, 65536, 0, 0, d.server->endpointUrl());
    ::send(first, hello.data(), hello.size(), MSG_NOSIGNAL);
    EXPECT_EQ(message(first).substr(0, 4), "ACKF");
    // In use now: the next socket waits for the client's next channel.
    const int second = listener.accept();
    ASSERT_GE(second, 0);
    expectReverseHello(second, *d.server);
    EXPECT_TRUE(log.await("the client uses the connection"));
    EXPECT_TRUE(awaitShown(d.diagnostics, u"connections", "1"));
    EXPECT_EQ(shown(d.diagnostics, u"state"), "connected");
    EXPECT_EQ(shown(d.diagnostics, u"reason"), "");
    // Written on change only: the URL, which never changes, was written once.
    std::uint64_t later = 0;
    shown(d.diagnostics, u"url", &later);
    EXPECT_EQ(later, urlVersion);
    EXPECT_FALSE(
        d.diagnostics.isExistBranch(u"Diagnostics.ReverseConnect.2"));  // one client listed
    d.server->stop();
    EXPECT_TRUE(closedByEndpoint(first));
    EXPECT_TRUE(closedByEndpoint(second));
    close(first);
    close(second);
}

TEST(UaReverseConnect, DialsAgainAfterARefusalNonsenseAndSilence) {
    LogLines log;
    Limits limits;
    limits.helloTimeout = 300;
    Listener listener;  // not listening yet: the endpoint's dial is refused
    Dialling d(listener.url(), limits);
    ASSERT_TRUE(log.await("cannot connect: Connection refused"));
    listener.listen();

    int fd = listener.accept();
    ASSERT_GE(fd, 0);
    expectReverseHello(fd, *d.server);
    const std::string nonsense = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, nonsense.data(), nonsense.size(), MSG_NOSIGNAL);
    EXPECT_EQ(message(fd).substr(0, 4), "ERRF");
    EXPECT_TRUE(closedByEndpoint(fd));
    close(fd);
    EXPECT_TRUE(log.await("without a Hello"));

    fd = listener.accept();  // after the back-off
    ASSERT_GE(fd, 0);
    expectReverseHello(fd, *d.server);
    EXPECT_TRUE(closedByEndpoint(fd));  // says nothing, so the endpoint gives up on it
    close(fd);
    EXPECT_TRUE(log.await("sent no Hello in time"));
    // Shown while the endpoint waits out the back-off.
    EXPECT_TRUE(awaitShown(d.diagnostics, u"reason", "the client sent no Hello in time"));
    EXPECT_EQ(shown(d.diagnostics, u"state"), "unreachable");

    fd = listener.accept();  // and dials again after the back-off
    ASSERT_GE(fd, 0);
    expectReverseHello(fd, *d.server);
    close(fd);

    // Each change said once, not once per attempt.
    EXPECT_EQ(log.count("Connection refused"), 1u);
    d.server->stop();
}

TEST(UaReverseConnect, NoneIsHeldToTheNetworkRuleWhenAClientIsElsewhere) {
    opckit::AddressSpace space;
    struct Case {
        const char* target;
        bool starts;
    };
    for (const Case& c :
         {Case{"opc.tcp://127.0.0.1:4843", true}, Case{"opc.tcp://192.0.2.1:4843", false}}) {
        Server server(space);
        Settings settings = test::settingsAt("opc.tcp://127.0.0.1:0");
        settings.securityList = "None:None";
        settings.reverseUrls = {c.target};
        std::string error;
        EXPECT_EQ(server.start(settings, error), c.starts) << c.target << ": " << error;
        if (!c.starts) {
            EXPECT_NE(error.find("TELVANE_OPCUA_ALLOW_INSECURE"), std::string::npos) << error;
        }
        server.stop();
    }
}

TEST(UaReverseConnect, ResolvesATargetGivenByName) {
    Listener listener;
    listener.listen();
    std::string url = listener.url();
    url.replace(url.find("127.0.0.1"), 9, "localhost");  // ::1 first, where nobody listens
    Dialling d(url);
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    expectReverseHello(fd, *d.server);
    d.server->stop();
    close(fd);
}

TEST(UaReverseConnect, TheDiagnosticsShowAClientThatRefuses) {
    Listener listener;  // never listens
    Dialling d(listener.url());
    EXPECT_TRUE(awaitShown(d.diagnostics, u"state", "unreachable"));
    EXPECT_EQ(shown(d.diagnostics, u"reason"), "cannot connect: Connection refused");
    EXPECT_EQ(shown(d.diagnostics, u"url"), listener.url());
    EXPECT_EQ(shown(d.diagnostics, u"connections"), "0");
    d.server->stop();
}

// The endpoint's loop shows a change of a client's state at the turn it happens: the connector
// tells each change once, and nothing while nothing changes.
TEST(UaReverseConnect, TellsEachChangeOfAClientsStateOnce) {
    LogLines log;
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epollFd, 0);
    {
        ReverseConnector connector({"opc.tcp://127.0.0.1:4843"}, epollFd, {}, 1s);
        const Clock::time_point now = Clock::now();
        struct Step {
            const char* what;
            std::function<void()> act;
            bool tells;
            const char* state;
            std::size_t connections;
        };
        const Step steps[] = {
            {"at first", [] {}, true, "dialling", 0},
            {"nothing happened", [] {}, false, "dialling", 0},
            {"the client uses a connection", [&] { connector.used(0, now); }, true, "connected", 1},
            {"and a second one", [&] { connector.used(0, now); }, true, "connected", 2},
            {"one of them closes", [&] { connector.closed(0, true, now, now); }, true, "connected",
             1},
            {"the other closes", [&] { connector.closed(0, true, now, now); }, true, "dialling", 0},
            {"a socket closes without a Hello", [&] { connector.closed(0, false, now, now); }, true,
             "unreachable", 0},
            {"nothing happened again", [] {}, false, "unreachable", 0},
        };
        for (const Step& step : steps) {
            step.act();
            EXPECT_EQ(connector.takeChange(), step.tells) << step.what;
            EXPECT_FALSE(connector.takeChange()) << step.what << ": told once";
            const std::vector<ReverseTargetState> states = connector.states();
            ASSERT_EQ(states.size(), 1u);
            EXPECT_EQ(states[0].state, step.state) << step.what;
            EXPECT_EQ(states[0].connections, step.connections) << step.what;
        }
    }
    close(epollFd);
}
