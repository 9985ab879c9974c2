// The publisher's thread against a mosquitto of the test's own while a device thread writes the
// address space: births, data, the goodbye NDEATH, a broker restart and an unreachable broker.
#include "serving/sparkplug/publisher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/log/log.h"
#include "platform/log/log_test_seam.h"
#include "platform/opckit/address_space.h"
#include "platform/win/owned_variant.h"
#include "serving/sparkplug/sparkplug_b.pb.h"
#include "tests/link/child_process.h"
#include "tests/win/test_environment.h"

namespace {

using namespace std::chrono_literals;
using serving::sparkplug::Publisher;
using serving::sparkplug::Settings;
namespace pb = serving::sparkplug::pb;

constexpr auto kPatience = 60s;

int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

class Broker {
  public:
    Broker(const testing_env::TempFolder& folder, int port) : config_(folder / "mosquitto.conf") {
        // Run as root, mosquitto would become the user "mosquitto", who cannot read the folder.
        const passwd* user = ::getpwuid(::getuid());
        testing_env::writeFile(config_, "log_dest stderr\nlog_type information\nuser " +
                                            std::string(user ? user->pw_name : "root") +
                                            "\nlistener " + std::to_string(port) +
                                            " 127.0.0.1\nallow_anonymous true\n");
    }
    bool start() {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/mosquitto", "-c", config_});
        return process_->awaitLine(" running", kPatience);
    }
    void stop() { process_.reset(); }

  private:
    std::string config_;
    std::unique_ptr<ChildProcess> process_;
};

// A broker that accepts every connection and ends it at once: it reads the CONNECT, answers with
// a CONNACK that accepts it, and closes after the client's next packet. Counts the connections
// and when each came.
class DroppingBroker {
  public:
    DroppingBroker() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~DroppingBroker() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    // The moments of the first `n` connections, once that many came.
    std::vector<std::chrono::steady_clock::time_point> await(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return accepted_.size() >= n; });
        return accepted_;
    }

  private:
    void serve() {
        for (;;) {
            const int c = ::accept(listener_, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            char packet[256];
            if (::recv(c, packet, sizeof packet, 0) > 0) {
                const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
                ::send(c, connack, sizeof connack, MSG_NOSIGNAL);
                // The client's first packet after the CONNACK (its subscription) says that it took
                // the connection as accepted.
                ::recv(c, packet, sizeof packet, 0);
            }
            ::close(c);
            std::lock_guard<std::mutex> lock(mutex_);
            accepted_.push_back(std::chrono::steady_clock::now());
            changed_.notify_all();
        }
    }

    int listener_;
    int port_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::steady_clock::time_point> accepted_;
};

// A host stand-in on libmosquitto's own thread: every message under spBv1.0/#, parsed.
class Host {
  public:
    struct Received {
        std::string topic;
        pb::Payload payload;
    };

    explicit Host(int port) {
        mosquitto_lib_init();
        client_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(client_, [](mosquitto* m, void*, int rc) {
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, "spBv1.0/#", 1);
            }
        });
        mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
            auto& host = *static_cast<Host*>(self);
            std::lock_guard<std::mutex> lock(host.mutex_);
            host.subscribed_ = true;
            host.changed_.notify_all();
        });
        mosquitto_message_callback_set(
            client_, [](mosquitto*, void* self, const mosquitto_message* message) {
                auto& host = *static_cast<Host*>(self);
                Received r{message->topic, {}};
                r.payload.ParseFromArray(message->payload, message->payloadlen);
                std::lock_guard<std::mutex> lock(host.mutex_);
                host.received_.push_back(std::move(r));
                host.changed_.notify_all();
            });
        mosquitto_reconnect_delay_set(client_, 1, 1, false);
        mosquitto_connect_async(client_, "127.0.0.1", port, 5);
        mosquitto_loop_start(client_);
    }
    ~Host() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
    }

    bool awaitSubscribed() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience, [this] { return subscribed_; });
    }
    // The first message from `from` on whose topic ends with `suffix` and that passes `check`.
    template <class Check>
    std::optional<Received> next(const std::string& suffix, std::size_t& from, Check check) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Received> found;
        changed_.wait_for(lock, kPatience, [&] {
            for (; from < received_.size(); ++from) {
                const Received& r = received_[from];
                if (r.topic.size() >= suffix.size() &&
                    r.topic.compare(r.topic.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                    check(r.payload)) {
                    found = r;
                    ++from;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::optional<Received> next(const std::string& suffix, std::size_t& from) {
        return next(suffix, from, [](const pb::Payload&) { return true; });
    }

  private:
    mosquitto* client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Received> received_;
    bool subscribed_ = false;
};

// Operator log lines, kept for the test.
class LogLines {
  public:
    LogLines() {
        tlog::setSinkForTest([this](tlog::Level level, const std::string& line) {
            const char* prefix = level == tlog::Level::Warning ? "warning: "
                                 : level == tlog::Level::Debug ? "debug: "
                                                               : "";
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(prefix + line);
        });
    }
    ~LogLines() { tlog::setSinkForTest({}); }
    std::size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    }
    bool await(const std::string& text, std::size_t times = 1) {
        return testing_env::eventually([&] { return count(text) >= times; }, kPatience);
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::uint64_t bdSeqOf(const pb::Payload& p) {
    for (const auto& m : p.metrics()) {
        if (m.name() == "bdSeq") {
            return m.long_value();
        }
    }
    return ~0ull;
}

class PublisherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        environment.set("TELVANE_LOG_LEVEL", "debug");
        log = std::make_unique<LogLines>();
        space.finalConstruct(u".");
        diagnostics.finalConstruct(u".");
        auto a = space.access();
        a.addBranch(u"Dev");
        a.addBranch(u"Dev.Ch");
        for (const char16_t* leaf : {u"Dev.name", u"Dev.Ch.value"}) {
            a.addLeaf(leaf);
        }
        win::OwnedVariant name(std::u16string_view(u"Dev"));
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        a.exchangeValue(a.getLeaf(u"Dev.name"), name, 192, now);
        settings.url = "mqtt://127.0.0.1:" + std::to_string(port);
        settings.servers = {{settings.url, false, "127.0.0.1", static_cast<std::uint16_t>(port)}};
        settings.node = "edge";
        settings.intervalMs = 20;
    }
    void TearDown() override {
        stopWriter();
        publisher.reset();
        log.reset();
    }

    // A device worker's stand-in: rewrites the value as fast as it can.
    void startWriter() {
        writer = std::thread([this] {
            float value = 0;
            while (!stopping.load()) {
                win::OwnedVariant v(++value);
                FILETIME now;
                GetSystemTimeAsFileTime(&now);
                {
                    auto a = space.access();
                    a.exchangeValue(a.getLeaf(u"Dev.Ch.value"), v, 192, now);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    void stopWriter() {
        stopping.store(true);
        if (writer.joinable()) {
            writer.join();
        }
    }

    testing_env::ScopedEnvironment environment;
    testing_env::TempFolder folder;
    std::unique_ptr<LogLines> log;
    int port = freePort();
    Broker broker{folder, port};
    opckit::AddressSpace space;
    opckit::AddressSpace diagnostics{space};
    Settings settings;
    std::unique_ptr<Publisher> started(const serving::sparkplug::Settings& settings) {
        auto made = std::make_unique<Publisher>(space, settings, nullptr, &diagnostics);
        std::string error;
        EXPECT_TRUE(made->start(error)) << error;
        return made;
    }

    // What the diagnostics say: the server the node is on, and the connections it has had.
    std::string shown() {
        opckit::LeafSnapshot server;
        opckit::LeafSnapshot connections;
        if (!diagnostics.snapshot(u"Diagnostics.Sparkplug.server", server) ||
            !diagnostics.snapshot(u"Diagnostics.Sparkplug.connections", connections)) {
            return "absent";
        }
        const std::u16string text = win::bstrText(server.value.bstrVal);
        return std::string(text.begin(), text.end()) + " #" +
               std::to_string(connections.value.ullVal);
    }

    std::unique_ptr<Publisher> publisher;
    std::thread writer;
    std::atomic<bool> stopping{false};
};

TEST_F(PublisherTest, PublishesWhileADeviceWritesAndSaysGoodbyeWithItsDeath) {
    ASSERT_TRUE(broker.start());
    Host host(port);
    ASSERT_TRUE(host.awaitSubscribed());
    startWriter();
    publisher = started(settings);
    std::size_t at = 0;
    const auto nbirth = host.next("/NBIRTH/edge", at);
    ASSERT_TRUE(nbirth);
    EXPECT_EQ(bdSeqOf(nbirth->payload), 0u);
    ASSERT_TRUE(host.next("/DBIRTH/edge/Dev", at));
    float last = 0;
    for (int i = 0; i < 5; ++i) {
        const auto data = host.next("/DDATA/edge/Dev", at);
        ASSERT_TRUE(data);
        ASSERT_EQ(data->payload.metrics_size(), 1);
        EXPECT_GT(data->payload.metrics(0).float_value(), last);
        last = data->payload.metrics(0).float_value();
    }
    EXPECT_EQ(log->count("Sparkplug: connected to mqtt://127.0.0.1:"), 1u);
    // Started without a history: one line says that nothing is stored and forwarded.
    EXPECT_EQ(log->count("Sparkplug: no history is recorded"), 1u);
    publisher.reset();
    const auto death = host.next("/NDEATH/edge", at);
    ASSERT_TRUE(death);
    EXPECT_EQ(bdSeqOf(death->payload), 0u);
}

TEST_F(PublisherTest, ABrokerRestartGivesOneLineAndARebirthWithTheNextBdSeq) {
    ASSERT_TRUE(broker.start());
    startWriter();
    publisher = started(settings);
    // The diagnostics are written before the lines are logged.
    ASSERT_TRUE(log->await("Sparkplug: connected"));
    EXPECT_EQ(shown(), settings.url + " #1");
    broker.stop();
    ASSERT_TRUE(log->await("Sparkplug: lost the connection"));
    EXPECT_EQ(shown(), " #1");
    ASSERT_TRUE(broker.start());
    Host host(port);
    ASSERT_TRUE(host.awaitSubscribed());
    ASSERT_TRUE(log->await("Sparkplug: connected", 2));
    EXPECT_EQ(shown(), settings.url + " #2");
    EXPECT_EQ(log->count("(bdSeq 1)"), 1u);
    std::size_t at = 0;
    publisher.reset();
    const auto death = host.next("/NDEATH/edge", at);
    ASSERT_TRUE(death);
    EXPECT_EQ(bdSeqOf(death->payload), 1u);
    EXPECT_EQ(log->count("warning: Sparkplug: lost the connection"), 1u);
    EXPECT_EQ(log->count("warning: Sparkplug: cannot connect"), 0u)
        << "a failed reconnect after a loss is no new warning";
}

TEST_F(PublisherTest, AConnectionEndedRightAfterItsAcceptanceIsAFailedAttempt) {
    DroppingBroker dropping;
    DroppingBroker other;
    settings.servers = {{"mqtt://127.0.0.1:" + std::to_string(dropping.port()), false, "127.0.0.1",
                         static_cast<std::uint16_t>(dropping.port())},
                        {"mqtt://127.0.0.1:" + std::to_string(other.port()), false, "127.0.0.1",
                         static_cast<std::uint16_t>(other.port())}};
    publisher = started(settings);
    // Each server of the list once, at once; then the pause after a failed round (1 s less the
    // spread of a fifth), then the round again.
    const auto first = dropping.await(2);
    ASSERT_EQ(first.size(), 2u);
    // The other's second acceptance may already have followed the first server's.
    const auto second = other.await(1);
    ASSERT_GE(second.size(), 1u);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(first[1] - second[0]).count(),
              800);
    EXPECT_GE(log->count("Sparkplug: connected to"), 3u);
}

TEST_F(PublisherTest, ABrokerThatNeverAnswersIsLeftAfterTheKeepAliveWithThatReason) {
    // Takes connections and says nothing.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int silent = ntohs(address.sin_port);
    settings.servers = {{"mqtt://127.0.0.1:" + std::to_string(silent), false, "127.0.0.1",
                         static_cast<std::uint16_t>(silent)}};
    settings.keepAliveSeconds = 5;  // the library's least
    publisher = started(settings);
    EXPECT_TRUE(log->await("no answer from the broker within the keep-alive (5 s)"));
    publisher.reset();
    ::close(listener);
}

TEST_F(PublisherTest, AnUnreachableBrokerGivesOneWarningAndStops) {
    startWriter();
    publisher = started(settings);
    EXPECT_EQ(shown(), " #0");  // from the start, on no server
    ASSERT_TRUE(log->await("cannot connect to mqtt://127.0.0.1:", 2));  // the second a retry
    EXPECT_EQ(log->count("warning: Sparkplug: cannot connect"), 1u);
    EXPECT_EQ(log->count("debug: Sparkplug: cannot connect"), log->count("cannot connect") - 1);
    EXPECT_EQ(log->count("Connection refused"), log->count("cannot connect"));
    publisher.reset();  // ends within the back-off pause, not after it
    EXPECT_EQ(shown(), " #0");
}

}  // namespace
