// The OPC UA binary endpoint (opc.tcp, security None, anonymous) that serves one address space
// to OPC UA clients, read-only. Owned by the kit's server object; start() and stop() may be
// called from any thread (not concurrently); the endpoint runs its own network thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace opckit {
class AddressSpace;
}

namespace opckit::ua {

// Bounds on what one client, and all of them together, may make the endpoint hold.
struct Limits {
    std::uint32_t maxMessageSize = 16u << 20;  // bytes of one whole message, either way
    std::uint32_t maxChunkSize = 65536;        // bytes of one chunk (buffer size offered)
    std::uint32_t maxChunkCount = 512;         // chunks of one message, either way
    std::uint32_t maxConnections = 100;        // open TCP connections
    std::uint32_t maxSessions = 100;           // sessions in all
    std::uint32_t maxSubscriptionsPerSession = 50;
    std::uint32_t maxMonitoredItems = 500000;  // in all sessions together
    std::uint32_t maxPublishRequestsPerSession = 20;
    std::uint32_t maxNodesPerCall = 10000;  // Read, Browse, Write, ... per call
    // Create, modify, set mode of or delete monitored items in one call: a client subscribes to
    // a whole installation at once.
    std::uint32_t maxMonitoredItemsPerCall = 200000;
    std::uint32_t maxBrowseContinuationPoints = 10;  // per session
    std::uint32_t maxQueueSize = 1000;               // of one monitored item
    std::uint32_t maxNotificationsPerPublish = 65536;
    std::uint32_t retransmissionQueueSize = 10;  // unacknowledged notifications kept
    double minSamplingInterval = 50;             // ms
    double minPublishingInterval = 50;           // ms
    double maxSessionTimeout = 3600000;          // ms
    double minSessionTimeout = 1000;             // ms
    std::uint32_t maxTokenLifetime = 3600000;    // ms
    std::uint32_t minTokenLifetime = 10000;      // ms
    std::uint32_t helloTimeout = 10000;          // ms before a connection must have said HEL+OPN
    std::uint32_t idleTimeout = 0;  // ms without a message (0: the secure channel's lifetime)
};

class Server {
  public:
    explicit Server(opckit::AddressSpace& space, Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Also serves `diagnostics` (namespace 2, the folder "Diagnostics" under Objects), a space
    // that shares the lock of the served one. Call before start().
    void serveDiagnostics(opckit::AddressSpace& diagnostics) { diagnostics_ = &diagnostics; }
    // Listens on an endpoint URL of the form opc.tcp://host:port[/path] and serves until stop().
    // Returns false with a readable reason (e.g. the port is taken) when it cannot listen.
    bool start(const std::string& endpointUrl, std::string& error);
    // Closes every connection and the listener; returns when the network thread has ended.
    void stop();
    bool running() const;
    // The URL clients dial and the server advertises (the one given to start()).
    std::string endpointUrl() const;
    // The port actually listened on (useful with port 0 in tests).
    std::uint16_t port() const;

    // What the endpoint holds, as of its network thread's last turn.
    struct Stats {
        std::size_t connections = 0;
        std::size_t sessions = 0;
        std::size_t subscriptions = 0;
        std::size_t monitoredItems = 0;
    };
    Stats stats() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    opckit::AddressSpace& space_;
    opckit::AddressSpace* diagnostics_ = nullptr;
    Limits limits_;
};

// TELVANE_OPCUA_ENDPOINT, or opc.tcp://127.0.0.1:4840 when unset or empty.
std::string endpointFromEnvironment();

}  // namespace opckit::ua
