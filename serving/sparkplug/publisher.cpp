#include "serving/sparkplug/publisher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/log/log.h"
#include "platform/opckit/address_space.h"
#include "platform/wallclock/wall_clock.h"
#include "serving/history/history_reader.h"
#include "serving/product/item_tree.h"
#include "serving/sparkplug/backfill.h"
#include "serving/sparkplug/bdseq_file.h"
#include "serving/sparkplug/edge_node.h"
#include "serving/sparkplug/host_state.h"
#include "serving/sparkplug/mqtt_connection.h"
#include "serving/sparkplug/space_reader.h"

namespace serving::sparkplug {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstRetry{1000};
constexpr milliseconds kLongestRetry{60000};
constexpr milliseconds kLongestWait{1000};  // keep-alive checks run at least this often
// A connection the broker ends sooner than this after accepting it counts as a failed attempt:
// a cluster still sorting out the node's earlier connection may accept and drop it at once, and
// going on without a pause would make a storm of connections.
constexpr milliseconds kSteadyConnection{5000};
constexpr int kGoodbyeMs = 2000;
// While a backlog drains: changes read and sent at a time, how often, and how long before a
// live turn the connection is left to empty its queue for it.
constexpr std::size_t kBacklogBatch = 2000;
constexpr milliseconds kBacklogPause{10};
constexpr milliseconds kLiveFirst{50};

std::uint64_t nowMs() {
    return static_cast<std::uint64_t>(wallclock::unixNowNs() / 1000000);
}

// The diagnostics leaves of the publisher, in its branch of the diagnostics folder beside the
// history's: the URL of the server it is on (empty while on none) and the connections brokers
// have accepted since the start.
constexpr const char16_t* kServerLeaf = u"Diagnostics.Sparkplug.server";
constexpr const char16_t* kConnectionsLeaf = u"Diagnostics.Sparkplug.connections";
static_assert(std::u16string_view(kServerLeaf).substr(0, product::kSparkplugBranch.size()) ==
              product::kSparkplugBranch);

}  // namespace

// Everything the thread works with; touched by the thread only once it runs.
struct Publisher::Session {
    Session(opckit::AddressSpace& space, const Settings& s, MqttConnection::Handlers handlers,
            history::Reader* history, opckit::AddressSpace* diagnosticsSpace)
        : settings(s),
          reader(space),
          node(reader, s.group, s.node, static_cast<std::uint64_t>(s.settleMs)),
          connection(s, std::move(handlers)),
          bdSeqFile(s.bdSeqFile),
          backfill(history, static_cast<std::uint64_t>(s.backfillRate)) {
        std::string error;
        nextBdSeq = bdSeqFile.load(error);
        if (!error.empty()) {
            tlog::warning("Sparkplug: %s; starting from bdSeq 0", error.c_str());
        }
        if (diagnosticsSpace != nullptr) {
            try {
                opckit::AddressSpace::Access a = diagnosticsSpace->access();
                for (std::u16string_view b :
                     {product::kDiagnosticsFolder, product::kSparkplugBranch}) {
                    if (!a.isExistBranch(b)) {
                        a.addBranch(b);
                    }
                }
                for (const char16_t* path : {kServerLeaf, kConnectionsLeaf}) {
                    if (!a.isExistLeaf(path)) {
                        a.addLeaf(path);
                    }
                }
                diagnostics = diagnosticsSpace;
            } catch (const opckit::Exception&) {
                // a space not usable yet: where the node is is not shown
            }
        }
        showLink();
    }

    const Settings settings;
    SpaceReader reader;
    EdgeNode node;
    MqttConnection connection;
    BdSeqFile bdSeqFile;
    Backfill backfill;
    PrimaryHost host;             // what the primary host application last said, if one is set
    std::uint64_t bdSeq = 0;      // of the open session
    std::uint64_t nextBdSeq = 0;  // for the next connection the broker accepts
    bool birthDue = false;
    bool born = false;              // the NBIRTH of this connection went out
    bool hostLeft = false;          // the primary host went offline: die, and connect again
    bool hostAway = false;          // it is offline on this server and others are listed: move on
    std::size_t server = 0;         // the index of the server tried or connected to
    std::size_t failedInRound = 0;  // attempts that failed since the list's last success
    bool savingFails = false;       // said once until a save works again
    std::uint64_t lostWrites = 0;   // as last told
    bool failing = false;           // a failure was reported since the last connection
    opckit::AddressSpace* diagnostics = nullptr;
    std::uint64_t connections = 0;  // accepted by a broker since the start
    std::string shownServer;        // as the diagnostics last said
    std::uint64_t shownConnections = ~0ull;
    milliseconds retry = kFirstRetry;
    Clock::time_point nextAttempt = Clock::now();
    Clock::time_point openedAt{};  // of the open connection
    std::minstd_rand jitter{static_cast<unsigned>(::getpid()) ^
                            static_cast<unsigned>(Clock::now().time_since_epoch().count())};

    // Many nodes that lost one broker must not all come back in the same instant.
    bool waitsForHost() const { return !settings.primaryHost.empty(); }

    void keepNextBdSeq() {
        std::string error;
        if (bdSeqFile.save(nextBdSeq, error)) {
            savingFails = false;
        } else if (!savingFails) {
            savingFails = true;
            tlog::warning("Sparkplug: %s; a restart may repeat a bdSeq", error.c_str());
        }
    }

    const Server& current() const { return settings.servers[server]; }

    // Says in the diagnostics which server the node is on, when that changed: a connection
    // taken or ended, never a message. `on`: the connection is open.
    void showLink(bool on = false) {
        const std::string url = on ? current().url : std::string();
        if (diagnostics == nullptr || (url == shownServer && connections == shownConnections)) {
            return;
        }
        win::OwnedVariant text(std::u16string(url.begin(), url.end()));  // URLs are ASCII
        win::OwnedVariant count = win::OwnedVariant::count(connections);
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        {
            opckit::AddressSpace::Access a = diagnostics->access();
            if (opckit::Tag* leaf = a.findLeaf(kServerLeaf)) {
                a.exchangeValue(*leaf, text, opckit::kQualityGood, now);
            }
            if (opckit::Tag* leaf = a.findLeaf(kConnectionsLeaf)) {
                a.exchangeValue(*leaf, count, opckit::kQualityGood, now);
            }
        }
        shownServer = url;
        shownConnections = connections;
    }
    bool hasOthers() const { return settings.servers.size() > 1; }

    // The next server of the list right away, or the first after a pause once every one failed.
    void moveOn() {
        server = (server + 1) % settings.servers.size();
        if (++failedInRound < settings.servers.size()) {
            nextAttempt = Clock::now();
            return;
        }
        failedInRound = 0;
        failing = true;
        scheduleRetry();
    }

    void scheduleRetry() {
        std::uniform_int_distribution<int> spread(80, 120);
        nextAttempt = Clock::now() + retry * spread(jitter) / 100;
        retry = std::min(retry * 2, kLongestRetry);
    }
};

Publisher::Publisher(opckit::AddressSpace& space, const Settings& settings,
                     history::Reader* history, opckit::AddressSpace* diagnostics) {
    MqttConnection::Handlers handlers;
    handlers.opened = [this] {
        Session& s = *session_;
        s.bdSeq = s.nextBdSeq;
        s.nextBdSeq = (s.bdSeq + 1) % 256;
        s.keepNextBdSeq();
        s.openedAt = Clock::now();
        s.failing = false;
        s.born = false;
        s.hostAway = false;
        s.connection.subscribe(s.node.commandTopic(), 1);
        if (s.waitsForHost()) {
            // The broker answers with the host's retained STATE; births wait for it.
            s.host.connectionOpened();
            s.connection.subscribe(stateTopic(s.settings.primaryHost), 1);
        }
        s.birthDue = !s.waitsForHost();
        connected_.store(true, std::memory_order_relaxed);
        server_.store(static_cast<int>(s.server), std::memory_order_relaxed);
        ++s.connections;
        s.showLink(true);
        tlog::info("Sparkplug: connected to %s (bdSeq %llu)%s%s", s.current().url.c_str(),
                   static_cast<unsigned long long>(s.bdSeq),
                   s.waitsForHost() ? "; waiting for the primary host application " : "",
                   s.waitsForHost() ? s.settings.primaryHost.c_str() : "");
    };
    handlers.closed = [this](const std::string& why, bool wasOpen) {
        Session& s = *session_;
        s.born = false;
        s.backfill.sessionEnded();
        connected_.store(false, std::memory_order_relaxed);
        server_.store(-1, std::memory_order_relaxed);
        s.showLink();
        const std::string url = s.current().url;
        if (wasOpen && Clock::now() - s.openedAt >= kSteadyConnection) {
            s.retry = kFirstRetry;
            s.failedInRound = 0;
        }
        const bool wasFailing = s.failing;
        s.moveOn();
        const bool later = s.failedInRound == 0;  // the round is over: a pause first
        const std::string next = !s.hasOthers() ? std::string(wasOpen ? "; reconnecting" : "")
                                 : later        ? "; trying the list again with growing pauses"
                                                : "; trying " + s.current().url;
        if (wasOpen) {
            tlog::warning("Sparkplug: lost the connection to %s: %s%s", url.c_str(), why.c_str(),
                          next.c_str());
        } else if (!wasFailing) {
            tlog::warning("Sparkplug: cannot connect to %s: %s%s", url.c_str(), why.c_str(),
                          s.hasOthers() ? next.c_str() : "; trying again with growing pauses");
        } else {
            tlog::debug("Sparkplug: cannot connect to %s: %s", url.c_str(), why.c_str());
        }
    };
    handlers.message = [this](const std::string& topic, const std::string& payload) {
        Session& s = *session_;
        if (topic == s.node.commandTopic() && EdgeNode::isRebirthRequest(payload)) {
            if (s.born) {
                tlog::info("Sparkplug: a host asked for a rebirth");
                s.birthDue = true;
            }
        } else if (s.waitsForHost() && topic == stateTopic(s.settings.primaryHost)) {
            takeHostState(payload);
        }
    };
    session_ =
        std::make_unique<Session>(space, settings, std::move(handlers), history, diagnostics);
}

std::string Publisher::server() const {
    const int at = server_.load(std::memory_order_relaxed);
    return at < 0 ? std::string() : session_->settings.servers[static_cast<std::size_t>(at)].url;
}

bool Publisher::start(std::string& error) {
    Session& s = *session_;
    if (!s.connection.setUp(error)) {
        return false;
    }
    if (!s.backfill.on()) {
        tlog::info(
            "Sparkplug: no history is recorded (TELVANE_HISTORY=off, or it could not start), so "
            "nothing is stored and forwarded: changes made while no data can go out are lost, "
            "and each session starts with births of the current values");
    }
    for (const Server& server : s.settings.servers) {
        if (!s.settings.password.empty() && !server.tls) {
            tlog::warning(
                "Sparkplug: the MQTT password goes to %s unencrypted; use mqtts:// to "
                "protect it",
                server.url.c_str());
        }
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        error = std::string("no event descriptor for its thread: ") + std::strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void Publisher::takeHostState(const std::string& payload) {
    Session& s = *session_;
    const char* const host = s.settings.primaryHost.c_str();
    switch (s.host.take(payload)) {
        case HostVerdict::kOnline:
            if (!s.born && !s.birthDue) {
                tlog::info("Sparkplug: the primary host application %s is online", host);
                s.birthDue = true;
            } else {
                tlog::debug("Sparkplug: the primary host application %s is still online", host);
            }
            break;
        case HostVerdict::kOffline:
            if (s.born) {
                tlog::warning(
                    "Sparkplug: the primary host application %s went offline; the node's "
                    "session ends until it is back",
                    host);
                s.hostLeft = true;
            } else if (s.hasOthers()) {
                // Sparkplug has a node look for its primary host on the other servers.
                tlog::info("Sparkplug: the primary host application %s is offline on %s; moving on",
                           host, s.current().url.c_str());
                s.hostAway = true;
            } else {
                tlog::debug("Sparkplug: the primary host application %s is offline; waiting", host);
            }
            s.birthDue = false;
            break;
        case HostVerdict::kIgnored:
            tlog::debug(
                "Sparkplug: a STATE of %s that is malformed or older than the last one "
                "is ignored",
                host);
            break;
    }
}

Publisher::~Publisher() {
    if (wakeFd_ < 0) {
        return;  // never started
    }
    stopping_.store(true);
    const std::uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
        // Cannot happen for an eventfd short of overflow; the thread still sees the flag within
        // its longest wait.
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(wakeFd_);
}

void Publisher::run() {
    Session& s = *session_;
    const milliseconds interval(s.settings.intervalMs);
    const Send send = [&s](const Message& m) {
        return s.connection.publish(m.topic, m.payload, m.qos);
    };
    Clock::time_point nextTurn = Clock::now();
    Clock::time_point nextObservation = nextTurn;
    while (!stopping_.load()) {
        if (s.connection.isIdle() && Clock::now() >= s.nextAttempt) {
            const Message will = s.node.deathCertificate(s.nextBdSeq);
            s.connection.connect(s.current(), will.topic, will.payload, will.qos);
        }
        // An open connection that waits for the primary host has nothing due but keep-alives.
        const bool turnsDue = s.connection.isOpen() && s.born;
        Clock::time_point due = s.connection.isIdle() ? s.nextAttempt
                                : turnsDue            ? nextTurn
                                                      : Clock::now() + kLongestWait;
        if (turnsDue && s.backfill.draining()) {
            due = std::min(due, Clock::now() + kBacklogPause);
        }
        const auto wait = std::chrono::duration_cast<milliseconds>(due - Clock::now());
        s.connection.service(
            wakeFd_, static_cast<int>(std::clamp(wait, milliseconds(0), kLongestWait).count()));
        const Clock::time_point now = Clock::now();
        if (!s.born && now >= nextObservation) {
            // Devices present all along are then born with the node, without a settle wait.
            s.node.observe(nowMs());
            nextObservation = now + interval;
        }
        if (!s.connection.isOpen() || stopping_.load()) {
            continue;
        }
        if (s.hostLeft) {
            // Sparkplug asks a node whose primary host left to end its session and start over.
            s.hostLeft = false;
            s.born = false;
            s.backfill.sessionEnded();
            const Message death = s.node.deathCertificate(s.bdSeq);
            s.connection.publish(death.topic, death.payload, death.qos);
            s.connection.disconnect(kGoodbyeMs);
            connected_.store(false, std::memory_order_relaxed);
            server_.store(-1, std::memory_order_relaxed);
            s.showLink();
            if (Clock::now() - s.openedAt >= kSteadyConnection) {
                s.retry = kFirstRetry;
            }
            s.server = (s.server + 1) % s.settings.servers.size();
            s.failedInRound = 0;
            s.nextAttempt = Clock::now();
            if (s.hasOthers()) {
                tlog::info("Sparkplug: trying %s", s.current().url.c_str());
            }
        } else if (s.hostAway) {
            s.hostAway = false;
            s.connection.disconnect(kGoodbyeMs);
            connected_.store(false, std::memory_order_relaxed);
            server_.store(-1, std::memory_order_relaxed);
            s.showLink();
            s.moveOn();
        } else if (s.birthDue) {
            s.birthDue = false;
            s.backfill.sessionEnded();  // a rebirth starts the backlog's count anew
            s.born = true;
            if (s.node.birth(s.bdSeq, nowMs(), send)) {
                s.backfill.sessionBorn(s.node.handedPosition());
            }
            nextTurn = now + interval;
        } else if (s.born && now < nextTurn) {
            // Between turns too, so that the journal never overwrites what was not taken.
            s.node.collectWrites();
        } else if (s.born) {
            // While the broker has not taken the last messages, changes wait and merge.
            s.node.publishChanges(nowMs(), !s.connection.hasBacklog(), send);
            s.backfill.liveHanded(s.node.handedPosition(), s.node.heldEntries());
            nextTurn += interval;
            if (nextTurn <= now) {
                nextTurn = now + interval;
            }
        }
        if (s.born && s.connection.isOpen()) {
            forward(nextTurn);
        }
        if (s.node.lostWrites() != s.lostWrites) {
            tlog::warning(
                "Sparkplug: %llu changes could not be sent one by one (the devices wrote "
                "faster than the broker took them); their latest values were sent",
                static_cast<unsigned long long>(s.node.lostWrites() - s.lostWrites));
            s.lostWrites = s.node.lostWrites();
        }
    }
    if (s.born && s.connection.isOpen() && !s.connection.hasBacklog()) {
        s.backfill.allWritten();
    }
    s.backfill.sessionEnded();
    if (s.connection.isOpen()) {
        // A goodbye is no death to the broker, so the NDEATH is sent by hand.
        const Message death = s.node.deathCertificate(s.bdSeq);
        s.connection.publish(death.topic, death.payload, death.qos);
    }
    s.connection.disconnect(kGoodbyeMs);
    s.showLink();
}

}  // namespace serving::sparkplug

namespace serving::sparkplug {

// What the connection has written counts as delivered; then the next backlog changes go, while
// the queue is empty and no live turn is about to need it.
void Publisher::forward(const Clock::time_point& nextTurn) {
    Session& s = *session_;
    if (s.connection.hasBacklog()) {
        return;
    }
    s.backfill.allWritten();
    if (s.backfill.draining() && !s.node.birthsPending() && Clock::now() + kLiveFirst < nextTurn) {
        std::vector<history::Change> changes;
        if (s.backfill.take(kBacklogBatch, changes)) {
            std::uint64_t passedOver = 0;
            const Send send = [&s](const Message& m) {
                return s.connection.publish(m.topic, m.payload, m.qos);
            };
            if (s.node.publishBacklog(changes, nowMs(), send, passedOver)) {
                s.backfill.handed();
            }
            s.backfill.passedOver(passedOver);
        }
    }
    s.backfill.save();
}

}  // namespace serving::sparkplug
