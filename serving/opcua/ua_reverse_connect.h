// Reverse connect: the endpoint dials clients that listen (behind a firewall that lets no
// connection in), opens each socket with a ReverseHello, and hands it to the network loop,
// which then serves it like an accepted one. Owned by the endpoint; every call comes from its
// network thread, except the name resolution, which runs on a thread of its own and wakes it
// (a thread left behind by a slow name server once the connector is gone wakes nobody).
#pragma once

#include <sys/socket.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "serving/opcua/ua_transport.h"

namespace opckit {
class AddressSpace;
}

namespace serving::opcua {

// The ReverseHello message: header "RHEF", then the server's application URI and the URL of
// the endpoint the client names in its Hello.
std::string encodeReverseHello(std::string_view serverUri, std::string_view endpointUrl);

// How long to wait before dialling a client again: doubling from `first` up to `most` with
// each failure in a row, back to `first` once a client used a connection.
class Backoff {
  public:
    explicit Backoff(std::chrono::milliseconds first = std::chrono::seconds(1),
                     std::chrono::milliseconds most = std::chrono::seconds(60))
        : first_(first), most_(most), next_(first) {}
    // The wait after one more failure.
    std::chrono::milliseconds failed();
    void succeeded() { next_ = first_; }

  private:
    std::chrono::milliseconds first_, most_, next_;
};

// A client the endpoint dials, as the status page and the metrics show it.
struct ReverseTargetState {
    std::string url;
    std::string state;   // "connected", "waiting for the client", "dialling", "unreachable"
    std::string reason;  // why the last attempt failed; empty when it did not
    std::size_t connections = 0;  // connections of this target the client uses
};

// Writes what differs between `shown` (what the space holds, empty at first) and `now` into
// the diagnostics space, under "Diagnostics.ReverseConnect.<n>" (n from 1 in the order of the
// list, each with the leaves url, state, reason and connections), adding the branches and
// leaves the first time, under one brief hold of its lock; `shown` becomes `now`. False when
// the space refuses (not usable yet): `shown` is kept, so that a later call tries again.
bool publishReverseStates(opckit::AddressSpace& diagnostics, std::vector<ReverseTargetState>& shown,
                          const std::vector<ReverseTargetState>& now);

class ReverseConnector {
  public:
    // `connected(fd, target, peer, address)`: a socket reached the client; the network loop
    // takes it over (the connector no longer watches it) and sends `reverseHello()` first.
    struct Hooks {
        std::function<void(int fd, std::size_t target, const std::string& peer,
                           const std::string& address)>
            connected;
        std::function<void()> wake;  // from the resolver's thread
    };

    // `urls` checked already (opc.tcp://host:port). The connector adds its connecting sockets
    // to `epollFd` and hears of them through onEvent().
    ReverseConnector(const std::vector<std::string>& urls, int epollFd, Hooks hooks,
                     std::chrono::milliseconds helloTimeout, Backoff backoff = Backoff());
    ~ReverseConnector();
    ReverseConnector(const ReverseConnector&) = delete;
    ReverseConnector& operator=(const ReverseConnector&) = delete;

    // Dials the targets that are due and have no idle socket; `room` says whether the
    // connection limit takes another socket. Returns when to call again.
    Clock::time_point tick(Clock::time_point now, bool room);
    // False when `fd` is not one of the connector's sockets.
    bool onEvent(int fd, std::uint32_t events, Clock::time_point now);
    // A connection of `target` heard the client's Hello: it is in use, so another idle
    // socket is dialled at once.
    void used(std::size_t target, Clock::time_point now);
    // A connection of `target` closed; `wasUsed` whether it had heard a Hello.
    void closed(std::size_t target, bool wasUsed, Clock::time_point opened, Clock::time_point now);
    std::vector<ReverseTargetState> states() const;
    // Whether what states() says changed since the last call (true at the first), so that the
    // loop can show a change at once without building the states on every turn.
    bool takeChange();
    // Closes the sockets still connecting.
    void closeAll();

  private:
    struct Target;
    void dial(Target& t, Clock::time_point now);
    // Whether the name of `t` is resolved (into t.resolved).
    bool resolved(Target& t);
    void tryNextAddress(Target& t, Clock::time_point now);
    void fail(Target& t, const std::string& reason, Clock::time_point now);
    void report(Target& t, const std::string& line, bool problem);

    std::vector<Target> targets_;
    int epollFd_;
    Hooks hooks_;
    std::chrono::milliseconds helloTimeout_;
};

}  // namespace serving::opcua
