// The listener and its network thread: one epoll loop owns the listening socket, every
// connection and the timers of the service side, so nothing below it needs a lock of its own.
#include "serving/opcua/ua_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/log/log.h"
#include "platform/log/notify.h"
#include "serving/opcua/ua_discovery.h"
#include "serving/opcua/ua_endpoint_url.h"
#include "serving/opcua/ua_mdns.h"
#include "serving/opcua/ua_security.h"
#include "serving/opcua/ua_services.h"

namespace serving::opcua {

namespace {

// "192.0.2.7:50412", "[2001:db8::7]:50412"
std::string peerText(const sockaddr_storage& peer, socklen_t length) {
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&peer), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "an unknown peer";
    }
    return peer.ss_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                      : std::string(host) + ":" + port;
}

std::string addressText(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    } else if (a.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    }
    return text;
}

}  // namespace

struct Server::Impl {
    Impl(opckit::AddressSpace& space, const Limits& limits) : space(space) { info.limits = limits; }

    struct Connection {
        int fd;
        std::unique_ptr<SecureChannel> channel;
        std::uint32_t events = 0;
        // A connection the endpoint dialled: its target, whether the client said Hello on it.
        int reverseTarget = -1;
        bool reverseUsed = false;
        Clock::time_point opened{};
    };

    opckit::AddressSpace& space;
    ServerInfo info;
    ServerSecurity security;
    std::unique_ptr<ServerCore> core;
    int listenFd = -1;
    int epollFd = -1;
    int wakeFd = -1;
    std::uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
    std::atomic<std::size_t> connectionCount{0}, sessionCount{0}, subscriptionCount{0},
        itemCount{0};
    mutable std::mutex sessionsLock;  // guards `sessionList`, written by the network thread
    std::vector<Server::SessionInfo> sessionList;
    std::vector<Server::ConditionInfo> conditionList;  // guarded by sessionsLock too
    std::vector<ReverseTargetState> reverseList;       // guarded by sessionsLock too
    std::vector<ReverseTargetState> reverseShown;      // what the diagnostics space shows of them
    bool reverseUnshown = false;  // the diagnostics space refused the last change: try again
    std::unique_ptr<ReverseConnector> reverse;
    std::unique_ptr<MdnsAnnouncer> mdns;
    std::unique_ptr<DiscoveryRegistrar> registrar;
    Clock::time_point sessionsTakenAt{};
    std::unordered_map<int, Connection> connections;
    std::uint32_t nextChannelId = 1;

    bool listen(const ParsedUrl& url, std::string& error);
    void run();
    // The targets' states, for the page and the diagnostics; on the network thread only.
    void showReverseTargets();
    void accept(Clock::time_point now);
    Connection* adopt(int fd, const std::string& peer, const std::string& address,
                      Clock::time_point now);
    void dialled(int fd, std::size_t target, const std::string& peer, const std::string& address);
    void readFrom(Connection& c, Clock::time_point now);
    void flush(Connection& c);
    void watch(Connection& c);
    void drop(int fd);
    void closeAll();
};

bool Server::Impl::listen(const ParsedUrl& url, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot resolve " + url.host + ": " + gai_strerror(rc);
        return false;
    }
    std::string last = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A burst of as many clients as the limit allows waits in the queue rather than for
        // the kernel's SYN retries, which would hold the last of them for seconds.
        const int backlog =
            static_cast<int>(std::clamp<std::uint32_t>(info.limits.maxConnections, 64, 65535));
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, backlog) == 0) {
            sockaddr_storage bound{};
            socklen_t len = sizeof bound;
            getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
            port = ntohs(bound.ss_family == AF_INET6
                             ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
            listenFd = fd;
            freeaddrinfo(found);
            return true;
        }
        last = std::strerror(errno);
        ::close(fd);
    }
    freeaddrinfo(found);
    error = "cannot listen on " + url.host + " port " + url.port + ": " + last;
    return false;
}

void Server::Impl::watch(Connection& c) {
    // Stop reading while a slow reader leaves a whole message of answers unsent.
    std::uint32_t want = 0;
    if (c.channel->output().size() < info.limits.maxMessageSize && !c.channel->closing()) {
        want |= EPOLLIN;
    }
    if (!c.channel->output().empty()) {
        want |= EPOLLOUT;
    }
    if (want == c.events) {
        return;
    }
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = c.fd;
    epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = want;
}

namespace {

// A connection over the limit hears why before it is closed: ERR BadTcpServerTooBusy. What the
// client sent already (its HEL) is read first, so that closing sends FIN, not RST, and the ERR
// is not lost with the socket; the ERR is small enough for an empty send buffer.
void refuseTooBusy(int fd) {
    char sink[512];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    static const std::string kReason = "too many connections";
    std::string err = "ERRF";
    Encoder e(err);
    e.u32(static_cast<std::uint32_t>(8 + 4 + 4 + kReason.size()));
    e.status(kBadTcpServerTooBusy);
    e.string(kReason);
    (void)!send(fd, err.data(), err.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

}  // namespace

void Server::Impl::accept(Clock::time_point now) {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if (connections.size() >= info.limits.maxConnections) {
            refuseTooBusy(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        adopt(fd, peerText(peer, peerLength), addressText(peer), now);
    }
}

Server::Impl::Connection* Server::Impl::adopt(int fd, const std::string& peer,
                                              const std::string& address, Clock::time_point now) {
    Connection c;
    c.fd = fd;
    c.opened = now;
    c.channel = std::make_unique<SecureChannel>(*core, info.limits, nextChannelId, now, security);
    c.channel->setPeer(peer);
    c.channel->setPeerAddress(address);
    nextChannelId = nextChannelId == 0xffffffffu ? 1 : nextChannelId + 1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return nullptr;
    }
    c.events = EPOLLIN;
    core->addChannel(*c.channel);
    return &connections.emplace(fd, std::move(c)).first->second;
}

// A socket the connector got through to a client: it opens with the ReverseHello, then goes
// on as an accepted one.
void Server::Impl::dialled(int fd, std::size_t target, const std::string& peer,
                           const std::string& address) {
    Connection* c = adopt(fd, peer, address, Clock::now());
    if (c == nullptr) {
        reverse->closed(target, false, Clock::now(), Clock::now());
        return;
    }
    c->reverseTarget = static_cast<int>(target);
    // On a listener on every address, the URL with this machine's name, as GetEndpoints says.
    c->channel->output() = encodeReverseHello(info.applicationUri, advertisedUrl(info, ""));
}

void Server::Impl::readFrom(Connection& c, Clock::time_point now) {
    char buffer[65536];
    for (int rounds = 0; rounds < 16; ++rounds) {
        ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            c.channel->receive(buffer, static_cast<std::size_t>(n), now);
            if (c.channel->closing() || c.channel->output().size() >= info.limits.maxMessageSize) {
                return;
            }
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            c.channel->close();  // the peer went away
        }
        return;
    }
}

void Server::Impl::flush(Connection& c) {
    std::string& out = c.channel->output();
    while (!out.empty()) {
        ssize_t n = send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        out.clear();  // the peer is gone; nothing more can reach it
        c.channel->close();
        return;
    }
}

void Server::Impl::drop(int fd) {
    auto it = connections.find(fd);
    if (it == connections.end()) {
        return;
    }
    core->removeChannel(*it->second.channel);
    epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    const Connection& c = it->second;
    if (c.reverseTarget >= 0 && reverse && !stopping.load()) {
        reverse->closed(static_cast<std::size_t>(c.reverseTarget), c.reverseUsed, c.opened,
                        Clock::now());
    }
    connections.erase(it);
}

void Server::Impl::closeAll() {
    std::vector<int> fds;
    for (auto& [fd, c] : connections) {
        fds.push_back(fd);
    }
    for (int fd : fds) {
        drop(fd);
    }
}

void Server::Impl::run() {
    epoll_event events[64];
    while (!stopping.load()) {
        service::beat(service::Loop::Endpoint);
        Clock::time_point now = Clock::now();
        // Timers first: what tick() sends goes under the token that is valid now.
        for (auto& [fd, c] : connections) {
            c.channel->checkTimers(now);
        }
        Clock::time_point next = core->tick(now);
        if (reverse) {
            next =
                std::min(next, reverse->tick(now, connections.size() < info.limits.maxConnections));
        }
        std::vector<int> done;
        for (auto& [fd, c] : connections) {
            if (c.reverseTarget >= 0 && !c.reverseUsed && c.channel->heardHello()) {
                c.reverseUsed = true;
                reverse->used(static_cast<std::size_t>(c.reverseTarget), now);
            }
            flush(c);
            // A closing channel goes after one flush: what the kernel took still reaches the
            // peer, and a peer that stopped reading cannot hold the connection open.
            if (c.channel->closing()) {
                done.push_back(fd);
            } else {
                next = std::min(next, c.channel->nextDeadline());
            }
            watch(c);
        }
        for (int fd : done) {
            drop(fd);
        }
        // Shown as soon as it happens (a dial, an answer, a close come from this loop).
        if (reverse && reverse->takeChange()) {
            showReverseTargets();
        }
        connectionCount = connections.size();
        sessionCount = core->sessionCount();
        subscriptionCount = core->subscriptionCount();
        itemCount = core->monitoredItemCount();
        if (now - sessionsTakenAt >= std::chrono::seconds(1)) {
            sessionsTakenAt = now;
            std::vector<Server::SessionInfo> list;
            for (const ServerCore::SessionView& v : core->sessionViews()) {
                list.push_back({v.peer, v.user, v.policy});
            }
            std::vector<Server::ConditionInfo> alarms;
            for (const Condition* c : core->conditions().retained()) {
                if (c->active || !c->acked) {
                    alarms.push_back(
                        {c->sourceName, c->name, c->message.text, c->active, c->acked, c->time});
                }
            }
            if (reverseUnshown) {
                showReverseTargets();
            }
            std::lock_guard<std::mutex> guard(sessionsLock);
            sessionList.swap(list);
            conditionList.swap(alarms);
        }

        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        int timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count() + 1, 0, 1000));
        int n = epoll_wait(epollFd, events, 64, timeout);
        now = Clock::now();
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == wakeFd) {
                std::uint64_t value;
                (void)!::read(wakeFd, &value, sizeof value);
                continue;
            }
            if (fd == listenFd) {
                accept(now);
                continue;
            }
            if (reverse && reverse->onEvent(fd, events[i].events, now)) {
                continue;
            }
            auto it = connections.find(fd);
            if (it == connections.end()) {
                continue;
            }
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                readFrom(it->second, now);
            }
        }
    }
    core->shutdown();
    for (auto& [fd, c] : connections) {
        flush(c);
    }
    closeAll();
    if (reverse) {
        reverse->closeAll();
    }
}

void Server::Impl::showReverseTargets() {
    std::vector<ReverseTargetState> targets = reverse->states();
    // Both locks are held briefly: the space's for the writes of what changed, the list's for
    // a swap.
    reverseUnshown = info.diagnostics != nullptr &&
                     !publishReverseStates(*info.diagnostics, reverseShown, targets);
    std::lock_guard<std::mutex> guard(sessionsLock);
    reverseList.swap(targets);
}

namespace {

// Announced where clients on the network look; a system without a responder still serves.
void announce(Server::Impl& impl, const ParsedUrl& url, bool history) {
    MdnsService service;
    service.name = "Telvane on " + hostName();
    service.host = url.host;
    service.port = impl.port;
    service.path = url.path.empty() ? "/" : url.path;
    service.caps = {"DA"};
    if (history) {
        service.caps.push_back("HD");
    }
    impl.mdns = std::make_unique<MdnsAnnouncer>();
    std::string error;
    if (!impl.mdns->start(service, error)) {
        tlog::warning("OPC UA: %s (TELVANE_OPCUA_MDNS=off leaves the announcement out)",
                      error.c_str());
        impl.mdns.reset();
    }
}

// Registers with the discovery server on a thread of its own until the endpoint stops.
void registerWith(Server::Impl& impl, const std::string& discoveryUrl, bool history) {
    Registration r;
    r.discoveryUrl = discoveryUrl;
    r.serverUri = impl.info.applicationUri;
    r.productUri = impl.info.productUri;
    r.serverName = impl.info.applicationName;
    r.discoveryUrls = {advertisedUrl(impl.info, "")};
    r.mdnsServerName = "Telvane on " + hostName();
    r.capabilities = {"DA"};
    if (history) {
        r.capabilities.push_back("HD");
    }
    impl.registrar = std::make_unique<DiscoveryRegistrar>(std::move(r), impl.security);
    impl.registrar->start();
}

}  // namespace

Server::Server(opckit::AddressSpace& space, Limits limits) : space_(space), limits_(limits) {}

Server::~Server() {
    stop();
}

bool Server::start(const Settings& settings, std::string& error) {
    if (impl_ && impl_->running.load()) {
        error = "the OPC UA endpoint is already running";
        return false;
    }
    ParsedUrl url;
    if (!parseEndpointUrl(settings.endpointUrl, url, error)) {
        return false;
    }
    auto impl = std::make_unique<Impl>(space_, limits_);
    std::vector<std::string> names = certificateNames(url.host);
    // A connection dialled to another machine crosses the network like one accepted on a
    // network address: None is held to the same rule.
    std::string securityHost = url.host;
    for (const std::string& target : settings.reverseUrls) {
        ParsedUrl parsed;
        std::string ignored;
        if (parseEndpointUrl(target, parsed, ignored) && !isLoopbackHost(parsed.host)) {
            securityHost = parsed.host;
        }
    }
    if (!securityFromSettings(settings, securityHost, names, impl->info.applicationUri,
                              impl->security, error)) {
        return false;
    }
    if (!impl->listen(url, error)) {
        return false;
    }
    impl->info.endpointUrl =
        "opc.tcp://" + url.hostInUrl + ":" + std::to_string(impl->port) + url.path;
    if (isWildcardHost(url.host)) {
        impl->info.wildcardNames = std::move(names);
    }
    impl->info.startTime = nowDateTime();
    impl->info.diagnostics = diagnostics_;
    impl->info.history = history_;
    impl->core = std::make_unique<ServerCore>(space_, impl->info, impl->security);
    impl->epollFd = epoll_create1(EPOLL_CLOEXEC);
    impl->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->epollFd < 0 || impl->wakeFd < 0) {
        error = std::string("cannot start the OPC UA endpoint: ") + std::strerror(errno);
        for (int fd : {impl->listenFd, impl->epollFd, impl->wakeFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return false;
    }
    impl->core->setWake([fd = impl->wakeFd] {
        std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    });
    impl->core->watchConditions(true);
    if (!settings.reverseUrls.empty()) {
        ReverseConnector::Hooks hooks;
        hooks.connected = [raw = impl.get()](int fd, std::size_t target, const std::string& peer,
                                             const std::string& address) {
            raw->dialled(fd, target, peer, address);
        };
        hooks.wake = [fd = impl->wakeFd] {
            std::uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
        };
        impl->reverse = std::make_unique<ReverseConnector>(
            settings.reverseUrls, impl->epollFd, std::move(hooks),
            std::chrono::milliseconds(impl->info.limits.helloTimeout));
    }
    for (int fd : {impl->listenFd, impl->wakeFd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(impl->epollFd, EPOLL_CTL_ADD, fd, &ev);
    }
    if (settings.mdns && !isLoopbackHost(url.host)) {
        announce(*impl, url, history_ != nullptr);
    }
    if (!settings.discoveryUrl.empty()) {
        registerWith(*impl, settings.discoveryUrl, history_ != nullptr);
    }
    impl->running = true;
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    impl_ = std::move(impl);
    return true;
}

void Server::stop() {
    if (!impl_) {
        return;
    }
    impl_->mdns.reset();       // withdrawn before the endpoint goes
    impl_->registrar.reset();  // unregisters
    impl_->stopping = true;
    std::uint64_t one = 1;
    (void)!::write(impl_->wakeFd, &one, sizeof one);
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    impl_->reverse.reset();  // waits for a name it is still resolving
    impl_->core.reset();     // its password checks wake the loop through wakeFd until they end
    for (int fd : {impl_->listenFd, impl_->epollFd, impl_->wakeFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    impl_.reset();
}

bool Server::running() const {
    return impl_ && impl_->running.load();
}

std::string Server::endpointUrl() const {
    return impl_ ? impl_->info.endpointUrl : "";
}

std::uint16_t Server::port() const {
    return impl_ ? impl_->port : 0;
}

Server::Stats Server::stats() const {
    Stats s;
    if (impl_) {
        s.connections = impl_->connectionCount;
        s.sessions = impl_->sessionCount;
        s.subscriptions = impl_->subscriptionCount;
        s.monitoredItems = impl_->itemCount;
    }
    return s;
}

std::vector<Server::SessionInfo> Server::sessions() const {
    if (!impl_) {
        return {};
    }
    std::lock_guard<std::mutex> guard(impl_->sessionsLock);
    return impl_->sessionList;
}

std::vector<Server::ConditionInfo> Server::conditions() const {
    if (!impl_) {
        return {};
    }
    std::lock_guard<std::mutex> guard(impl_->sessionsLock);
    return impl_->conditionList;
}

std::vector<ReverseTargetState> Server::reverseTargets() const {
    if (!impl_) {
        return {};
    }
    std::lock_guard<std::mutex> guard(impl_->sessionsLock);
    return impl_->reverseList;
}

}  // namespace serving::opcua
