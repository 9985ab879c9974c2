#include "platform/opckit/sparkplug/publisher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>

#include "platform/log/log.h"
#include "platform/opckit/sparkplug/edge_node.h"
#include "platform/opckit/sparkplug/mqtt_connection.h"
#include "platform/opckit/sparkplug/space_reader.h"

namespace opckit::sparkplug {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstRetry{1000};
constexpr milliseconds kLongestRetry{60000};
constexpr milliseconds kLongestWait{1000};  // keep-alive checks run at least this often
constexpr int kGoodbyeMs = 2000;

std::uint64_t nowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

// Everything the thread works with; touched by the thread only once it runs.
struct Publisher::Session {
    Session(AddressSpace& space, const Settings& s, MqttConnection::Handlers handlers)
        : settings(s),
          reader(space),
          node(reader, s.group, s.node),
          connection(s, std::move(handlers)) {}

    const Settings settings;
    SpaceReader reader;
    EdgeNode node;
    MqttConnection connection;
    std::uint64_t bdSeq = 0;      // of the open session
    std::uint64_t nextBdSeq = 0;  // for the next connection the broker accepts
    bool birthDue = false;
    bool failing = false;  // a failure was reported since the last connection
    milliseconds retry = kFirstRetry;
    Clock::time_point nextAttempt = Clock::now();
    std::minstd_rand jitter{static_cast<unsigned>(::getpid()) ^
                            static_cast<unsigned>(Clock::now().time_since_epoch().count())};

    // Many nodes that lost one broker must not all come back in the same instant.
    void scheduleRetry() {
        std::uniform_int_distribution<int> spread(80, 120);
        nextAttempt = Clock::now() + retry * spread(jitter) / 100;
        retry = std::min(retry * 2, kLongestRetry);
    }
};

Publisher::Publisher(AddressSpace& space, const Settings& settings) {
    MqttConnection::Handlers handlers;
    handlers.opened = [this] {
        Session& s = *session_;
        s.bdSeq = s.nextBdSeq;
        s.nextBdSeq = (s.bdSeq + 1) % 256;
        s.retry = kFirstRetry;
        s.failing = false;
        s.connection.subscribe(s.node.commandTopic(), 1);
        s.birthDue = true;
        connected_.store(true, std::memory_order_relaxed);
        tlog::info("Sparkplug: connected to %s (bdSeq %llu)", s.settings.url.c_str(),
                   static_cast<unsigned long long>(s.bdSeq));
    };
    handlers.closed = [this](const std::string& why, bool wasOpen) {
        Session& s = *session_;
        connected_.store(false, std::memory_order_relaxed);
        if (wasOpen) {
            tlog::warning("Sparkplug: lost the connection to %s: %s; reconnecting",
                          s.settings.url.c_str(), why.c_str());
            s.retry = kFirstRetry;
        } else if (!s.failing) {
            tlog::warning("Sparkplug: cannot connect to %s: %s; trying again with growing pauses",
                          s.settings.url.c_str(), why.c_str());
        } else {
            tlog::debug("Sparkplug: cannot connect to %s: %s", s.settings.url.c_str(), why.c_str());
        }
        s.failing = true;
        s.scheduleRetry();
    };
    handlers.message = [this](const std::string& topic, const std::string& payload) {
        Session& s = *session_;
        if (topic == s.node.commandTopic() && EdgeNode::isRebirthRequest(payload)) {
            tlog::info("Sparkplug: a host asked for a rebirth");
            s.birthDue = true;
        }
    };
    session_ = std::make_unique<Session>(space, settings, std::move(handlers));
    if (!settings.password.empty() && !settings.tls) {
        tlog::warning(
            "Sparkplug: the MQTT password goes to %s unencrypted; use mqtts:// to "
            "protect it",
            settings.url.c_str());
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    thread_ = std::thread([this] { run(); });
}

Publisher::~Publisher() {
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
    while (!stopping_.load()) {
        if (s.connection.isIdle() && Clock::now() >= s.nextAttempt) {
            const Message will = s.node.deathCertificate(s.nextBdSeq);
            s.connection.connect(will.topic, will.payload, will.qos);
        }
        const Clock::time_point due = s.connection.isIdle()   ? s.nextAttempt
                                      : s.connection.isOpen() ? nextTurn
                                                              : Clock::now() + kLongestWait;
        const auto wait = std::chrono::duration_cast<milliseconds>(due - Clock::now());
        s.connection.service(
            wakeFd_, static_cast<int>(std::clamp(wait, milliseconds(0), kLongestWait).count()));
        if (!s.connection.isOpen() || stopping_.load()) {
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (s.birthDue) {
            s.birthDue = false;
            s.node.birth(s.bdSeq, nowMs(), send);
            nextTurn = now + interval;
        } else if (now >= nextTurn) {
            // While the broker has not taken the last messages, changes wait and merge.
            s.node.publishChanges(nowMs(), !s.connection.hasBacklog(), send);
            nextTurn += interval;
            if (nextTurn <= now) {
                nextTurn = now + interval;
            }
        }
    }
    if (s.connection.isOpen()) {
        // A goodbye is no death to the broker, so the NDEATH is sent by hand.
        const Message death = s.node.deathCertificate(s.bdSeq);
        s.connection.publish(death.topic, death.payload, death.qos);
    }
    s.connection.disconnect(kGoodbyeMs);
}

}  // namespace opckit::sparkplug
