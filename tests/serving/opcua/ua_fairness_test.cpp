// No request holds the endpoint: each hostile request of the table is sent on real sockets
// while a second session is subscribed, and that session's publish answers must keep coming
// about once per publishing interval; the hostile request gets its status, and the endpoint
// still serves a new client after it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "serving/opcua/ua_server.h"
#include "tests/serving/history/fake_history.h"
#include "tests/serving/opcua/ua_requests.h"
#include "tests/serving/opcua/ua_test_client.h"
#include "tests/serving/opcua/ua_test_settings.h"

using namespace serving::opcua;
namespace t = serving::opcua::test;
using serving::history::test::FakeHistory;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr DateTime S = FakeHistory::kSecond;
constexpr DateTime T0 = FakeHistory::kEpoch;
const std::u16string kLeaf = u"FT100.dev2.ch1.value";
const NodeId kLeafId = NodeId::string(1, "FT100.dev2.ch1.value");
constexpr auto kPublishingInterval = std::chrono::milliseconds(200);
// A call that runs on the network thread at its operation limit: some ms in a release build,
// but tens of times that under the sanitizers on a loaded machine, and ThreadSanitizer slows
// every memory access several times more.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerSlowdown = 4;
#else
constexpr int kSanitizerSlowdown = 1;
#endif
constexpr auto kLongestGapOnThread = 5 * kSanitizerSlowdown * kPublishingInterval;
// About two publishing intervals, with room for a loaded machine's scheduling.
constexpr auto kLongestGap =
    2 * kPublishingInterval + kSanitizerSlowdown * std::chrono::milliseconds(200);

// The history the endpoint reads, shared by its threads; a test may stall it, as a store held
// by a long commit would be.
class GuardedHistory : public serving::history::Reader {
  public:
    bool readRaw(std::u16string_view path, serving::history::Ticks from, serving::history::Ticks to,
                 bool newestFirst, const serving::history::Position* resume, std::size_t limit,
                 std::vector<serving::history::Sample>& out, std::string& error) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++reads_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !stalled_; });
        return store.readRaw(path, from, to, newestFirst, resume, limit, out, error);
    }
    bool readChanges(std::uint64_t, std::size_t, std::vector<serving::history::Change>&,
                     std::string&) override {
        return true;
    }
    bool saveMark(std::string_view, std::uint64_t, std::string&) override { return true; }
    std::uint64_t loadMark(std::string_view) override { return 0; }

    void stall(bool on) {
        std::lock_guard<std::mutex> guard(mutex_);
        stalled_ = on;
        changed_.notify_all();
    }
    // Waits until a read has come to the store since `stall(true)`.
    void awaitRead(std::size_t after) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ > after; });
    }
    std::size_t reads() {
        std::lock_guard<std::mutex> guard(mutex_);
        return reads_;
    }

    FakeHistory store;  // filled before the endpoint starts

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stalled_ = false;
    std::size_t reads_ = 0;
};

// One conversation on a socket: the chunks come from a TestClient, which only builds them.
class Wire {
  public:
    // `receiveBuffer`: the socket's, when not the system's.
    explicit Wire(std::uint16_t port, int receiveBuffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        timeval tv{20, 0};  // a stuck test fails instead of hanging
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Wire() { close(fd_); }
    bool connected() const { return connected_; }

    // HEL, OPN, CreateSession, ActivateSession; false when any of them fails.
    bool session() {
        send(t::helloChunk(65536, 65536, 0, 0));
        if (next().type != "ACK")
            return false;
        send(builder_.openChunk(0));
        t::Message opn = next();
        if (opn.type != "OPN")
            return false;
        Decoder token = opn.payload();
        token.u32();
        builder_.channelId = token.u32();
        builder_.tokenId = token.u32();
        std::string create;
        {
            Encoder e(create);
            e.nullString(), e.nullString(), e.localizedText({}), e.i32(1), e.nullString();
            e.nullString(), e.i32(0), e.nullString(), e.nullString(), e.nullString();
            e.nullString(), e.nullString(), e.f64(60000), e.u32(0);
        }
        t::Message created = call(enc::CreateSessionRequest, create);
        if (created.typeId() != enc::CreateSessionResponse)
            return false;
        Decoder cs = created.payload();
        cs.nodeId();
        builder_.authToken = cs.nodeId();
        std::string activate;
        {
            Encoder e(activate);
            e.nullString(), e.nullString(), e.i32(0), e.i32(0), e.nullExtensionObject();
            e.nullString(), e.nullString();
        }
        return call(enc::ActivateSessionRequest, activate).typeId() == enc::ActivateSessionResponse;
    }

    void send(const std::string& bytes) {
        (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    std::uint32_t sendRequest(std::uint32_t type, const std::string& body) {
        std::string msg;
        Encoder e(msg);
        e.typeId(type);
        t::requestHeader(e, builder_.authToken, ++builder_.handle);
        msg += body;
        ++builder_.requestId;
        // Requests larger than a chunk go in several.
        constexpr std::size_t kPiece = 60000;
        for (std::size_t at = 0; at < msg.size(); at += kPiece) {
            const bool last = at + kPiece >= msg.size();
            send(builder_.msgChunk(msg.substr(at, kPiece), last ? 'F' : 'C'));
        }
        return builder_.requestId;
    }
    t::Message call(std::uint32_t type, const std::string& body) {
        const std::uint32_t id = sendRequest(type, body);
        for (;;) {
            t::Message m = next();
            if (m.type != "MSG" || m.requestId == id)
                return m;
        }
    }
    // The next whole message; type "" when the connection ended or nothing came in time.
    t::Message next() {
        std::string body;
        for (;;) {
            std::string head;
            if (!readExactly(head, 8))
                return {};
            const std::uint32_t size = Decoder(head.data() + 4, 4).u32();
            std::string rest;
            if (size < 8 || !readExactly(rest, size - 8))
                return {};
            const std::string type = head.substr(0, 3);
            if (type == "ACK" || type == "ERR")
                return {type, 0, rest};
            if (type == "OPN") {
                Decoder d(rest.data() + 4, rest.size() - 4);
                d.string(), d.string(), d.string(), d.u32();
                const std::uint32_t requestId = d.u32();
                return {type, requestId,
                        std::string(reinterpret_cast<const char*>(d.cursor()), d.remaining())};
            }
            if (rest.size() < 16)
                return {};
            const std::uint32_t requestId = Decoder(rest.data() + 12, 4).u32();
            body += rest.substr(16);
            if (head[3] != 'C')
                return {type, requestId, body};
        }
    }

  private:
    bool readExactly(std::string& out, std::size_t n) {
        out.resize(n);
        for (std::size_t got = 0; got < n;) {
            ssize_t r = recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    int fd_;
    bool connected_ = false;
    t::TestClient builder_;  // its own server side stays unused
};

// A session subscribed with a keep-alive every publishing interval, on a thread of its own,
// that notes when each publish answer comes.
class Subscriber {
  public:
    explicit Subscriber(std::uint16_t port) : wire_(port) {
        ready_ = wire_.connected() && wire_.session();
        if (!ready_)
            return;
        std::string body;
        Encoder e(body);
        e.f64(double(kPublishingInterval.count()));
        e.u32(30);
        e.u32(1);  // a keep-alive every interval: an answer every interval
        e.u32(0);
        e.boolean(true);
        e.byte(0);
        ready_ = wire_.call(enc::CreateSubscriptionRequest, body).typeId() ==
                 enc::CreateSubscriptionResponse;
        if (ready_)
            thread_ = std::thread([this] { run(); });
    }
    ~Subscriber() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool ready() const { return ready_; }

    // The longest time without a publish answer between `from` and `to`.
    SteadyClock::duration longestGap(SteadyClock::time_point from, SteadyClock::time_point to) {
        std::lock_guard<std::mutex> guard(mutex_);
        SteadyClock::time_point last = from;
        SteadyClock::duration longest{};
        for (SteadyClock::time_point at : answers_) {
            if (at <= from)
                continue;
            if (at > to)
                break;
            longest = std::max(longest, at - last);
            last = at;
        }
        return std::max(longest, to - last);
    }
    // Waits for `count` more publish answers; false when they do not come within seconds.
    bool awaitAnswers(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t want = answers_.size() + count;
        return answered_.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return answers_.size() >= want; });
    }

  private:
    void run() {
        std::string publish;
        Encoder(publish).i32(0);
        for (int i = 0; i < 3; ++i)
            wire_.sendRequest(enc::PublishRequest, publish);
        while (!stop_) {
            t::Message m = wire_.next();
            if (m.type != "MSG")
                return;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                answers_.push_back(SteadyClock::now());
            }
            answered_.notify_all();
            wire_.sendRequest(enc::PublishRequest, publish);
        }
    }

    Wire wire_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable answered_;
    std::vector<SteadyClock::time_point> answers_;
    std::thread thread_;
};

std::string historyReadBody(std::uint32_t detailsType, const std::string& details,
                            std::size_t nodes, const std::string& continuationPoint = {}) {
    std::string body;
    Encoder e(body);
    e.extensionObject({NodeId(0, detailsType), 1, details});
    e.i32(kTsSource);
    e.boolean(false);
    e.i32(static_cast<std::int32_t>(nodes));
    for (std::size_t i = 0; i < nodes; ++i) {
        e.nodeId(kLeafId);
        e.nullString();
        e.u16(0);
        e.nullString();
        if (continuationPoint.empty())
            e.nullString();
        else
            e.byteString(continuationPoint);
    }
    return body;
}

std::string rawDetails(DateTime start, DateTime end) {
    std::string body;
    Encoder e(body);
    e.boolean(false);
    e.dateTime(start);
    e.dateTime(end);
    e.u32(0);
    e.boolean(true);
    return body;
}

std::string atTimeDetails(std::size_t count, DateTime first, DateTime step) {
    std::string body;
    Encoder e(body);
    e.i32(static_cast<std::int32_t>(count));
    for (std::size_t i = 0; i < count; ++i)
        e.dateTime(first + static_cast<DateTime>(i) * step);
    e.boolean(false);
    return body;
}

std::string processedDetails(DateTime start, DateTime end, double intervalMs,
                             std::uint32_t aggregate, std::size_t nodes) {
    std::string body;
    Encoder e(body);
    e.dateTime(start);
    e.dateTime(end);
    e.f64(intervalMs);
    e.i32(static_cast<std::int32_t>(nodes));
    for (std::size_t i = 0; i < nodes; ++i)
        e.nodeId(NodeId(0, aggregate));
    e.boolean(true), e.boolean(false), e.byte(100), e.byte(100), e.boolean(false);
    return body;
}

std::string readBody(std::size_t nodes) {
    std::string body;
    Encoder e(body);
    e.f64(0);
    e.i32(kTsBoth);
    e.i32(static_cast<std::int32_t>(nodes));
    for (std::size_t i = 0; i < nodes; ++i) {
        e.nodeId(kLeafId);
        e.u32(kAttrValue), e.nullString(), e.u16(0), e.nullString();
    }
    return body;
}

// Paths of `elements` steps each, from Objects down to the installation and up again, and one
// more path of `extra` steps.
std::string translateBody(std::size_t paths, std::size_t elements, std::size_t extra = 0) {
    std::string body;
    Encoder e(body);
    e.i32(static_cast<std::int32_t>(paths + (extra ? 1 : 0)));
    for (std::size_t p = 0; p < paths + (extra ? 1 : 0); ++p) {
        e.nodeId(NodeId(0, id::ObjectsFolder));
        const std::size_t n = p < paths ? elements : extra;
        e.i32(static_cast<std::int32_t>(n));
        for (std::size_t i = 0; i < n; ++i) {
            e.nodeId(NodeId(0, id::HierarchicalReferences));
            e.boolean(i % 2 == 1);
            e.boolean(true);
            e.qualifiedName(i % 2 == 0 ? QualifiedName{1, "FT100"} : QualifiedName{0, "Objects"});
        }
    }
    return body;
}

struct Endpoint {
    explicit Endpoint(Limits limits = {}) : installation(space), server(space, limits) {
        installation.build(1, 1, 2);
        history.store.addFixture(kLeaf);
        // A day of a leaf written every few seconds.
        for (int i = 0; i < 20000; ++i)
            history.store.add(kLeaf, T0 + 100 * S + i * 4 * S, 192, float(i));
        server.serveHistory(history);
        std::string error;
        EXPECT_TRUE(server.start(t::settingsAt("opc.tcp://127.0.0.1:0"), error)) << error;
    }
    // A new client still gets a session.
    // A new client connects, opens a session and reads; what went wrong if it could not.
    testing::AssertionResult serves() {
        Wire w(server.port());
        if (!w.connected()) {
            return testing::AssertionFailure() << "a new client cannot connect";
        }
        if (!w.session()) {
            return testing::AssertionFailure() << "a new client gets no session";
        }
        t::Message m = w.call(enc::ReadRequest, readBody(1));
        if (m.type != "MSG" || m.typeId() != enc::ReadResponse) {
            return testing::AssertionFailure()
                   << "a new client's Read is answered by " << (m.type.empty() ? "nothing" : m.type)
                   << (m.type == "ERR" ? " " + std::to_string(m.errorCode()) : std::string())
                   << (m.type == "MSG" ? " type " + std::to_string(m.typeId()) + ", result " +
                                             std::to_string(m.serviceResult())
                                       : std::string());
        }
        return testing::AssertionSuccess();
    }
    opckit::AddressSpace space;
    t::Installation installation;
    GuardedHistory history;
    Server server;
};

struct Hostile {
    const char* what;
    std::uint32_t type;
    std::string body;
    StatusCode status;  // the service result
    // HistoryRead runs off the network thread, so its gap is bounded whatever the request
    // costs; the other services run on it, and the operation limits bound what one call costs.
    bool onThread = false;
};

}  // namespace

TEST(UaFairness, HostileRequestsHoldNoOtherSession) {
    Endpoint endpoint;
    Subscriber subscriber(endpoint.server.port());
    ASSERT_TRUE(subscriber.ready());
    constexpr DateTime kLatest = std::numeric_limits<DateTime>::max();
    const Hostile table[] = {
        {"ReadAtTime, 10,000 times, the leaf 1,000 times", enc::HistoryReadRequest,
         historyReadBody(enc::ReadAtTimeDetails, atTimeDetails(10000, T0, S), 1000), kGood},
        {"processed at 1 ms, the leaf 1,000 times", enc::HistoryReadRequest,
         historyReadBody(enc::ReadProcessedDetails,
                         processedDetails(T0, T0 + 100 * S, 1, id::AggregateAverage, 1000), 1000),
         kGood},
        {"a raw day, the leaf 1,000 times", enc::HistoryReadRequest,
         historyReadBody(enc::ReadRawModifiedDetails, rawDetails(T0, T0 + 86400 * S), 1000), kGood},
        {"processed Average from 1 to the last tick by 1e14 ms", enc::HistoryReadRequest,
         historyReadBody(enc::ReadProcessedDetails,
                         processedDetails(1, kLatest, 1e14, id::AggregateAverage, 1), 1),
         kGood},
        {"processed from 1 to the last tick by 0", enc::HistoryReadRequest,
         historyReadBody(enc::ReadProcessedDetails,
                         processedDetails(1, kLatest, 0, id::AggregateTimeAverage, 1), 1),
         kGood},
        {"a continuation point guessed", enc::HistoryReadRequest,
         historyReadBody(enc::ReadRawModifiedDetails, rawDetails(T0, T0 + 86400 * S), 10,
                         std::string(16, '\1')),
         kGood},
        {"more history nodes than advertised", enc::HistoryReadRequest,
         historyReadBody(enc::ReadRawModifiedDetails, rawDetails(T0, T0 + S), 1001),
         kBadTooManyOperations},
        {"Read of 10,000 values", enc::ReadRequest, readBody(10000), kGood, true},
        {"Read of 10,001 values", enc::ReadRequest, readBody(10001), kBadTooManyOperations, true},
        {"Browse of 1,000 nodes", enc::BrowseRequest,
         t::browseBody(std::vector<NodeId>(1000, NodeId(0, id::ObjectsFolder)), 2,
                       id::HierarchicalReferences),
         kGood, true},
        {"Browse of 1,000 channels", enc::BrowseRequest,
         t::browseBody(std::vector<NodeId>(1000, NodeId::string(1, "FT100.dev2.ch1")), 2,
                       id::HierarchicalReferences),
         kGood, true},
        {"Browse of 1,001 nodes", enc::BrowseRequest,
         t::browseBody(std::vector<NodeId>(1001, NodeId(0, id::ObjectsFolder)), 2,
                       id::HierarchicalReferences),
         kBadTooManyOperations, true},
        {"TranslateBrowsePaths of 20,000 steps", enc::TranslateBrowsePathsToNodeIdsRequest,
         translateBody(2, 10000), kGood, true},
        {"TranslateBrowsePaths of 20,001 steps", enc::TranslateBrowsePathsToNodeIdsRequest,
         translateBody(2, 10000, 1), kBadTooManyOperations, true},
    };
    Wire hostile(endpoint.server.port());
    ASSERT_TRUE(hostile.connected() && hostile.session());
    t::Message subscribed = hostile.call(enc::CreateSubscriptionRequest, t::subscriptionBody(1000));
    ASSERT_EQ(subscribed.typeId(), enc::CreateSubscriptionResponse);
    const std::uint32_t subscription = subscribed.payload().u32();
    std::vector<Hostile> all(std::begin(table), std::end(table));
    all.push_back({"CreateMonitoredItems of 10,000 items", enc::CreateMonitoredItemsRequest,
                   t::monitorBody(subscription, std::vector<NodeId>(10000, kLeafId)), kGood, true});
    all.push_back({"CreateMonitoredItems of 10,001 items", enc::CreateMonitoredItemsRequest,
                   t::monitorBody(subscription, std::vector<NodeId>(10001, kLeafId)),
                   kBadTooManyOperations, true});
    for (const Hostile& h : all) {
        const auto from = SteadyClock::now();
        t::Message m = hostile.call(h.type, h.body);
        const auto to = SteadyClock::now();
        EXPECT_EQ(m.type, "MSG") << h.what;
        EXPECT_EQ(m.serviceResult(), h.status) << h.what;
        const auto gap = subscriber.longestGap(from, to);
        EXPECT_LE(gap, h.onThread ? kLongestGapOnThread : kLongestGap)
            << h.what << ": the subscribed session waited "
            << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms";
        EXPECT_TRUE(endpoint.serves()) << h.what;
        // The table for the record: what was sent, its status, how long it took, the gap, and
        // the process's peak memory so far.
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("%-55s %08X %6lld ms, longest gap %4lld ms, peak %ld MB\n", h.what,
                    m.serviceResult(),
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count()),
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()),
                    usage.ru_maxrss / 1024);
    }
}

// A store held by a long commit keeps the reads that meet it waiting, and nothing else.
TEST(UaFairness, AStalledStoreHoldsOnlyTheReadsOfIt) {
    Endpoint endpoint;
    Subscriber subscriber(endpoint.server.port());
    ASSERT_TRUE(subscriber.ready());
    Wire hostile(endpoint.server.port());
    ASSERT_TRUE(hostile.connected() && hostile.session());

    const std::size_t readsBefore = endpoint.history.reads();
    endpoint.history.stall(true);
    const auto from = SteadyClock::now();
    hostile.sendRequest(enc::HistoryReadRequest,
                        historyReadBody(enc::ReadRawModifiedDetails, rawDetails(T0, T0 + S), 1));
    endpoint.history.awaitRead(readsBefore);
    // Meanwhile a new client is served, and the subscribed session goes on being answered for
    // several publishing intervals.
    EXPECT_TRUE(endpoint.serves());
    ASSERT_TRUE(subscriber.awaitAnswers(4));
    const auto to = SteadyClock::now();
    EXPECT_LE(subscriber.longestGap(from, to), kLongestGap);
    // A session has at most 4 reads waiting for the history: the fifth is refused at once.
    const std::string read =
        historyReadBody(enc::ReadRawModifiedDetails, rawDetails(T0, T0 + S), 1);
    for (int i = 0; i < 3; ++i)
        hostile.sendRequest(enc::HistoryReadRequest, read);
    t::Message refused = hostile.call(enc::HistoryReadRequest, read);
    EXPECT_EQ(refused.serviceResult(), kBadTcpServerTooBusy);
    endpoint.history.stall(false);
    for (int i = 0; i < 4; ++i) {
        t::Message answer = hostile.next();
        EXPECT_EQ(answer.type, "MSG");
        EXPECT_EQ(answer.typeId(), enc::HistoryReadResponse);
    }

    // Stopping does not wait for a stalled read longer than the read itself.
    const std::size_t readsThen = endpoint.history.reads();
    endpoint.history.stall(true);
    hostile.sendRequest(enc::HistoryReadRequest,
                        historyReadBody(enc::ReadRawModifiedDetails, rawDetails(T0, T0 + S), 1));
    endpoint.history.awaitRead(readsThen);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        endpoint.history.stall(false);
    });
    endpoint.server.stop();
    release.join();
    EXPECT_FALSE(endpoint.server.running());
}

// Stopping ends a HistoryRead under way within its node: one node's 10,000 times, which take
// some 20,000 reads of the store, end a few reads after the endpoint stops.
TEST(UaFairness, StoppingEndsAReadUnderWayWithinItsNode) {
    Endpoint endpoint;
    Wire hostile(endpoint.server.port());
    ASSERT_TRUE(hostile.connected() && hostile.session());
    const std::size_t readsBefore = endpoint.history.reads();
    endpoint.history.stall(true);
    hostile.sendRequest(enc::HistoryReadRequest,
                        historyReadBody(enc::ReadAtTimeDetails, atTimeDetails(10000, T0, S), 1));
    endpoint.history.awaitRead(readsBefore);
    std::thread stopper([&] { endpoint.server.stop(); });
    // The network thread closes the connections as it ends; the history threads are told to
    // stop right after.
    EXPECT_EQ(hostile.next().type, "");
    const std::size_t released = endpoint.history.reads();
    endpoint.history.stall(false);
    stopper.join();
    EXPECT_LT(endpoint.history.reads() - released, 5000u);
}

// A hundred connections that never finish their Hello fill the connection limit (the
// subscribed session holds the hundredth): the next connection is refused at once, the silent
// ones are closed at the hello timeout, and the session already open is served throughout.
TEST(UaFairness, ConnectionsThatNeverSayHelloAreClosedInTime) {
    Limits limits;
    limits.helloTimeout = 1000;
    ASSERT_EQ(limits.maxConnections, 100u);
    Endpoint endpoint(limits);
    Subscriber subscriber(endpoint.server.port());
    ASSERT_TRUE(subscriber.ready());
    std::vector<std::unique_ptr<Wire>> silent;
    const auto from = SteadyClock::now();
    for (int i = 0; i < 99; ++i)
        silent.push_back(std::make_unique<Wire>(endpoint.server.port()));
    auto status = [](const t::Message& m) { return m.type == "ERR" ? m.errorCode() : kGood; };
    // A connection the kernel has completed may wait in the listening queue: the next one meets
    // the full table only once the endpoint has taken them all, which its figures tell.
    for (int i = 0; i < 1000 && endpoint.server.stats().connections < 100; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(endpoint.server.stats().connections, 100u);
    {
        // It hears why at once, before the silent ones time out.
        Wire over(endpoint.server.port());
        EXPECT_EQ(status(over.next()), kBadTcpServerTooBusy);
    }
    for (auto& w : silent)
        EXPECT_EQ(status(w->next()), kBadTimeout);  // the timeout says why, then closes
    const auto to = SteadyClock::now();
    EXPECT_LE(subscriber.longestGap(from, to), kLongestGap);
    EXPECT_TRUE(endpoint.serves());
}

// A client that sends requests and never reads the answers stops being read, and is closed
// when nothing of it has been read for the idle time (by default its token's lifetime); the
// others are served meanwhile.
TEST(UaFairness, AReaderThatNeverReadsHoldsOnlyItself) {
    Limits limits;
    limits.maxMessageSize = 1 << 18;  // what the endpoint holds unsent for one connection
    limits.idleTimeout = 1000;        // the subscribed session publishes more often
    Endpoint endpoint(limits);
    Subscriber subscriber(endpoint.server.port());
    ASSERT_TRUE(subscriber.ready());
    Wire slow(endpoint.server.port(), 4096);
    ASSERT_TRUE(slow.connected() && slow.session());
    const auto from = SteadyClock::now();
    // Some MB of answers asked for, none taken off the socket.
    for (int i = 0; i < 200; ++i)
        slow.sendRequest(enc::ReadRequest, readBody(500));
    EXPECT_TRUE(endpoint.serves());
    ASSERT_TRUE(subscriber.awaitAnswers(3));
    // The endpoint's figures tell when it has closed the slow connection (the client, which
    // does not read, would not see it).
    for (int i = 0; i < 10000 && endpoint.server.stats().connections > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(endpoint.server.stats().connections, 1u);
    ASSERT_TRUE(subscriber.awaitAnswers(2));
    EXPECT_LE(subscriber.longestGap(from, SteadyClock::now()), kLongestGap);
}
