#include "serving/opcua/ua_reverse_connect.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/log/log.h"
#include "platform/opckit/address_space.h"
#include "platform/unicode/utf8.h"
#include "serving/opcua/ua_binary.h"
#include "serving/opcua/ua_endpoint_url.h"
#include "serving/product/item_tree.h"

namespace serving::opcua {

std::string encodeReverseHello(std::string_view serverUri, std::string_view endpointUrl) {
    std::string out = "RHEF";
    Encoder e(out);
    e.u32(static_cast<std::uint32_t>(8 + 4 + serverUri.size() + 4 + endpointUrl.size()));
    e.string(serverUri);
    e.string(endpointUrl);
    return out;
}

std::chrono::milliseconds Backoff::failed() {
    const std::chrono::milliseconds wait = next_;
    next_ = std::min(most_, next_ * 2);
    return wait;
}

namespace {

std::string numericText(const sockaddr_storage& a, socklen_t length, bool withPort) {
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "an unknown peer";
    }
    if (!withPort) {
        return host;
    }
    return a.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                   : std::string(host) + ":" + port;
}

struct Resolved {
    std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
    std::string error;
};

Resolved resolve(const std::string& host, const std::string& port, int flags) {
    Resolved r;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        r.error = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
        return r;
    }
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        sockaddr_storage s{};
        std::memcpy(&s, a->ai_addr, a->ai_addrlen);
        r.addresses.emplace_back(s, a->ai_addrlen);
    }
    freeaddrinfo(found);
    return r;
}

// A name being resolved, shared by the resolving thread and the connector; the connector
// abandons it when it goes, so that a late answer wakes nobody.
struct Resolution {
    std::mutex lock;
    bool done = false;
    bool abandoned = false;
    Resolved result;
};

}  // namespace

struct ReverseConnector::Target {
    std::string url, host, port;
    enum class Phase { Due, Resolving, Connecting, Idle, Waiting } phase = Phase::Due;
    Backoff backoff;
    Clock::time_point dueAt{};
    std::shared_ptr<Resolution> resolving;
    Resolved resolved;
    std::size_t nextAddress = 0;
    int fd = -1;        // while connecting
    bool idle = false;  // a socket of this target waits for the client's Hello
    std::size_t inUse = 0;
    std::string reason;
    std::string lastFailure;     // said in the log since the client last used a connection
    bool unreachable = true;     // no socket got through since the last time one did
    bool reachedSocket = false;  // the attempt under way got through
    // What takeChange() last saw; no state at first, so that the first call tells.
    const char* shownState = nullptr;
    std::string shownReason;
    std::size_t shownInUse = 0;

    const char* state() const {
        if (inUse > 0) {
            return "connected";
        }
        if (idle) {
            return "waiting for the client";
        }
        return phase == Phase::Waiting ? "unreachable" : "dialling";
    }
};

ReverseConnector::ReverseConnector(const std::vector<std::string>& urls, int epollFd, Hooks hooks,
                                   std::chrono::milliseconds helloTimeout, Backoff backoff)
    : epollFd_(epollFd), hooks_(std::move(hooks)), helloTimeout_(helloTimeout) {
    for (const std::string& url : urls) {
        ParsedUrl parsed;
        std::string error;
        Target t;
        t.url = url;
        t.backoff = backoff;
        if (parseEndpointUrl(url, parsed, error)) {
            t.host = parsed.host;
            t.port = parsed.port;
        }
        targets_.push_back(std::move(t));
    }
}

ReverseConnector::~ReverseConnector() {
    closeAll();
    for (Target& t : targets_) {
        if (t.resolving) {
            std::lock_guard<std::mutex> guard(t.resolving->lock);
            t.resolving->abandoned = true;
        }
    }
}

bool ReverseConnector::resolved(Target& t) {
    std::lock_guard<std::mutex> guard(t.resolving->lock);
    if (!t.resolving->done) {
        return false;
    }
    t.resolved = std::move(t.resolving->result);
    return true;
}

void ReverseConnector::report(Target& t, const std::string& line, bool problem) {
    if (problem) {
        tlog::warning("OPC UA: reverse connect to %s: %s", t.url.c_str(), line.c_str());
    } else {
        tlog::info("OPC UA: reverse connect to %s: %s", t.url.c_str(), line.c_str());
    }
}

void ReverseConnector::fail(Target& t, const std::string& reason, Clock::time_point now) {
    if (t.fd >= 0) {
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, t.fd, nullptr);
        ::close(t.fd);
        t.fd = -1;
    }
    t.reason = reason;
    t.phase = Target::Phase::Waiting;
    t.dueAt = now + t.backoff.failed();
    t.unreachable = !t.reachedSocket;
    // Said once per reason: a client that keeps failing the same way is not news each time.
    if (reason != t.lastFailure) {
        t.lastFailure = reason;
        report(t, reason + "; dialling again with back-off", true);
    }
}

void ReverseConnector::dial(Target& t, Clock::time_point now) {
    // An address needs no resolver; a name is resolved off the network thread, which must
    // never wait for a name server.
    Resolved numeric = resolve(t.host, t.port, AI_NUMERICHOST | AI_NUMERICSERV);
    if (numeric.error.empty()) {
        t.resolved = std::move(numeric);
        t.nextAddress = 0;
        t.reachedSocket = false;
        tryNextAddress(t, now);
        return;
    }
    t.phase = Target::Phase::Resolving;
    t.reachedSocket = false;
    auto resolution = std::make_shared<Resolution>();
    t.resolving = resolution;
    std::thread([resolution, host = t.host, port = t.port, wake = hooks_.wake] {
        Resolved r = resolve(host, port, AI_NUMERICSERV);
        std::lock_guard<std::mutex> guard(resolution->lock);
        resolution->result = std::move(r);
        resolution->done = true;
        if (!resolution->abandoned && wake) {
            wake();
        }
    }).detach();
}

void ReverseConnector::tryNextAddress(Target& t, Clock::time_point now) {
    std::string last = "no address";
    while (t.nextAddress < t.resolved.addresses.size()) {
        const auto& [address, length] = t.resolved.addresses[t.nextAddress++];
        const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 &&
            errno != EINPROGRESS) {
            last = std::strerror(errno);
            ::close(fd);
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.fd = fd;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            last = std::strerror(errno);
            ::close(fd);
            continue;
        }
        t.fd = fd;
        t.phase = Target::Phase::Connecting;
        // A connect that hangs (a firewall dropping the SYN) ends like a silent client.
        t.dueAt = now + helloTimeout_;
        return;
    }
    fail(t, "cannot connect: " + last, now);
}

Clock::time_point ReverseConnector::tick(Clock::time_point now, bool room) {
    Clock::time_point next = now + std::chrono::seconds(1);
    for (Target& t : targets_) {
        switch (t.phase) {
            case Target::Phase::Resolving:
                if (resolved(t)) {
                    t.nextAddress = 0;
                    if (!t.resolved.error.empty()) {
                        fail(t, t.resolved.error, now);
                    } else {
                        tryNextAddress(t, now);
                    }
                }
                break;
            case Target::Phase::Connecting:
                if (now >= t.dueAt) {
                    fail(t, "the connection attempt timed out", now);
                }
                break;
            case Target::Phase::Due:
            case Target::Phase::Waiting:
                if (now >= t.dueAt && room) {
                    dial(t, now);
                }
                break;
            case Target::Phase::Idle:
                break;
        }
        if (t.phase == Target::Phase::Connecting || t.phase == Target::Phase::Waiting) {
            next = std::min(next, t.dueAt);
        }
    }
    return next;
}

bool ReverseConnector::onEvent(int fd, std::uint32_t, Clock::time_point now) {
    auto it = std::find_if(targets_.begin(), targets_.end(),
                           [fd](const Target& t) { return t.fd == fd; });
    if (it == targets_.end()) {
        return false;
    }
    Target& t = *it;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    if (error != 0) {
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        t.fd = -1;
        if (t.nextAddress < t.resolved.addresses.size()) {
            tryNextAddress(t, now);
        } else {
            fail(t, std::string("cannot connect: ") + std::strerror(error), now);
        }
        return true;
    }
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    t.fd = -1;
    t.phase = Target::Phase::Idle;
    t.idle = true;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    t.reachedSocket = true;
    if (t.unreachable && t.inUse == 0) {
        t.unreachable = false;
        report(t, "connected, waiting for the client", false);
    }
    const std::size_t index = static_cast<std::size_t>(it - targets_.begin());
    hooks_.connected(fd, index, numericText(peer, peerLength, true),
                     numericText(peer, peerLength, false));
    return true;
}

void ReverseConnector::used(std::size_t target, Clock::time_point now) {
    Target& t = targets_.at(target);
    t.idle = false;
    ++t.inUse;
    t.reason.clear();
    t.lastFailure.clear();
    t.backoff.succeeded();
    if (t.inUse == 1) {
        report(t, "the client uses the connection", false);
    }
    // The client may want another channel (a second session, a reconnect): one idle socket
    // stays ready for it.
    t.phase = Target::Phase::Due;
    t.dueAt = now;
}

void ReverseConnector::closed(std::size_t target, bool wasUsed, Clock::time_point opened,
                              Clock::time_point now) {
    Target& t = targets_.at(target);
    if (wasUsed) {
        if (t.inUse > 0) {
            --t.inUse;
        }
        if (t.inUse == 0 && !t.idle && t.phase != Target::Phase::Connecting) {
            report(t, "the client closed its connection", false);
        }
        return;
    }
    t.idle = false;
    fail(t,
         now - opened >= helloTimeout_ ? "the client sent no Hello in time"
                                       : "the client closed the connection without a Hello",
         now);
}

std::vector<ReverseTargetState> ReverseConnector::states() const {
    std::vector<ReverseTargetState> out;
    for (const Target& t : targets_) {
        ReverseTargetState s;
        s.url = t.url;
        s.connections = t.inUse;
        s.reason = t.reason;
        s.state = t.state();
        out.push_back(std::move(s));
    }
    return out;
}

bool ReverseConnector::takeChange() {
    bool changed = false;
    for (Target& t : targets_) {
        const char* state = t.state();
        if (state != t.shownState || t.inUse != t.shownInUse || t.reason != t.shownReason) {
            t.shownState = state;
            t.shownInUse = t.inUse;
            t.shownReason = t.reason;
            changed = true;
        }
    }
    return changed;
}

void ReverseConnector::closeAll() {
    for (Target& t : targets_) {
        if (t.fd >= 0) {
            epoll_ctl(epollFd_, EPOLL_CTL_DEL, t.fd, nullptr);
            ::close(t.fd);
            t.fd = -1;
        }
    }
}

namespace {

win::OwnedVariant text(const std::string& utf8) {
    std::u16string wide;
    if (!unicode::fromWellFormedUtf8(utf8, wide)) {
        wide = u"?";
    }
    return win::OwnedVariant(wide);
}

}  // namespace

bool publishReverseStates(opckit::AddressSpace& diagnostics, std::vector<ReverseTargetState>& shown,
                          const std::vector<ReverseTargetState>& now) {
    constexpr const char16_t* kLeaves[] = {u"url", u"state", u"reason", u"connections"};
    constexpr std::size_t kCount = sizeof kLeaves / sizeof kLeaves[0];
    // The values are made (and the old ones freed) outside the lock; a leaf that did not change
    // stays empty here and is not written.
    std::vector<win::OwnedVariant> fresh(now.size() * kCount);
    std::vector<bool> changed(fresh.size(), false);
    bool any = shown.size() != now.size();
    for (std::size_t i = 0; i < now.size(); ++i) {
        const ReverseTargetState* old = i < shown.size() ? &shown[i] : nullptr;
        const ReverseTargetState& s = now[i];
        const bool differs[kCount] = {!old || old->url != s.url, !old || old->state != s.state,
                                      !old || old->reason != s.reason,
                                      !old || old->connections != s.connections};
        for (std::size_t k = 0; k < kCount; ++k) {
            changed[i * kCount + k] = differs[k];
            any = any || differs[k];
        }
        if (differs[0]) {
            fresh[i * kCount] = text(s.url);
        }
        if (differs[1]) {
            fresh[i * kCount + 1] = text(s.state);
        }
        if (differs[2]) {
            fresh[i * kCount + 2] = text(s.reason);
        }
        if (differs[3]) {
            fresh[i * kCount + 3] = win::OwnedVariant::count(s.connections);
        }
    }
    if (!any) {
        return true;
    }
    auto branchOf = [](std::size_t i) {
        return std::u16string(product::kReverseConnectBranch) + u"." +
               unicode::fromUtf8KeepingBytes(std::to_string(i + 1));
    };
    std::vector<std::u16string> paths(fresh.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
        for (std::size_t k = 0; k < kCount; ++k) {
            paths[i * kCount + k] = branchOf(i) + u"." + kLeaves[k];
        }
    }
    const auto ticks = static_cast<std::uint64_t>(nowDateTime());
    const FILETIME stamp{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    try {
        opckit::AddressSpace::Access space = diagnostics.access();
        for (std::size_t i = shown.size(); i < now.size(); ++i) {
            const std::u16string branch = branchOf(i);
            for (std::u16string_view b :
                 {product::kDiagnosticsFolder, product::kReverseConnectBranch,
                  std::u16string_view(branch)}) {
                if (!space.isExistBranch(b)) {
                    space.addBranch(b);
                }
            }
            for (std::size_t k = 0; k < kCount; ++k) {
                if (!space.isExistLeaf(paths[i * kCount + k])) {
                    space.addLeaf(paths[i * kCount + k]);
                }
            }
        }
        for (std::size_t j = 0; j < fresh.size(); ++j) {
            if (!changed[j]) {
                continue;
            }
            if (opckit::Tag* leaf = space.findLeaf(paths[j])) {
                space.exchangeValue(*leaf, fresh[j], opckit::kQualityGood, stamp);
            }
        }
    } catch (const opckit::Exception&) {
        return false;  // not usable yet, or a name taken: tried again at a later call
    }
    shown = now;
    return true;
}

}  // namespace serving::opcua
