// The service side of the endpoint: sessions, the view, attribute, subscription and method
// services, the sampling and publishing that drive subscriptions, and the events and conditions
// they carry. It receives whole requests from secure channels and answers on them, so it knows
// no socket. Owned by the endpoint; every call comes from its network thread (or from a test or
// fuzzer standing in for it); only its condition watcher has a thread of its own.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "serving/opcua/ua_call_types.h"
#include "serving/opcua/ua_condition_watcher.h"
#include "serving/opcua/ua_conditions.h"
#include "serving/opcua/ua_history.h"
#include "serving/opcua/ua_history_pool.h"
#include "serving/opcua/ua_nodes.h"
#include "serving/opcua/ua_publishing.h"
#include "serving/opcua/ua_service_types.h"
#include "serving/opcua/ua_transport.h"
#include "serving/product/users.h"

namespace serving::opcua {

struct ContinuationPoint {
    std::string id;
    std::vector<std::string> remaining;  // encoded ReferenceDescriptions still to send
    std::uint32_t maxReferences = 0;
};

// Where a paged HistoryRead of one node stands; valid for the same read of that node only.
struct HistoryContinuation {
    std::string id;       // random: a client cannot name another's point, nor guess the next
    std::string details;  // the read's details, keyed (see historyDetailsKey)
    NodeId node;
    HistoryCursor cursor;
};

struct Session {
    std::uint32_t index = 0;
    NodeId sessionId;
    NodeId authToken;
    std::uint32_t channelId = 0;
    bool activated = false;
    std::string serverNonce;        // the last one sent, for the next ActivateSession
    std::string clientCertificate;  // of the channel it was created on (empty with None)
    std::string user;               // who activated it, for the log
    std::string identity;           // who activated it, exactly (see Identity::key)
    double timeout = 0;             // ms
    Clock::time_point lastActivity;
    std::deque<PendingPublish> publishQueue;
    std::vector<std::uint32_t> subscriptions;
    // For the next Publish: the subscription, the status, the sequence number it takes.
    struct StatusChange {
        std::uint32_t subscriptionId;
        StatusCode status;
        std::uint32_t sequence;
    };
    std::deque<StatusChange> statusChanges;
    std::vector<ContinuationPoint> continuationPoints;
    std::vector<HistoryContinuation> historyContinuations;  // Limits::maxHistoryContinuationPoints
    std::uint32_t historyReadsRunning = 0;  // HistoryRead requests handed to the pool
    std::uint64_t nextContinuationPoint = 1;
};

class ServerCore : public RequestHandler, public SummarySource {
  public:
    ServerCore(opckit::AddressSpace& space, const ServerInfo& info,
               const ServerSecurity& security = ServerSecurity::insecure());
    ~ServerCore() override;

    void onRequest(SecureChannel& channel, std::uint32_t requestId, std::string_view message,
                   Clock::time_point now) override;

    // The network loop tells which channels exist; a closing channel's sessions stay (a
    // client may activate them on a new channel) but its queued Publish requests go.
    void addChannel(SecureChannel& channel);
    void removeChannel(SecureChannel& channel);

    // Samples, publishes and expires whatever is due, and answers the logins whose passwords
    // were checked meanwhile; returns when to call again.
    Clock::time_point tick(Clock::time_point now);

    // What the thread that checks passwords calls when a verdict is ready for tick(); set
    // before the first request.
    void setWake(std::function<void()> wake) { wake_ = std::move(wake); }
    // Tests and fuzzers: waits for the password checks under way and answers their logins.
    void finishPasswordChecks(Clock::time_point now);
    // Tests and fuzzers: waits for the HistoryRead requests under way and answers them.
    void finishHistoryReads(Clock::time_point now);

    // Derives the communication conditions of the devices from the item space's change
    // journal: on a thread of its own (`ownThread`), else at each tick (tests). Call after
    // setWake.
    void watchConditions(bool ownThread);
    // The server is stopping: a SystemStatusChange event (SystemState Shutdown) to whoever
    // watches the Server object, sent at once to the Publish requests queued for it; the
    // history reads under way are told to end.
    void shutdown();
    const Conditions& conditions() const { return conditions_; }

    std::size_t sessionCount() const { return sessions_.size(); }
    // Each session's peer address, user and channel security policy, for the status page.
    struct SessionView {
        std::string peer, user, policy;
    };
    std::vector<SessionView> sessionViews() const;
    std::size_t subscriptionCount() const { return subscriptions_.size(); }
    std::size_t monitoredItemCount() const { return monitoredItems_; }
    // The Server object's ServerDiagnosticsSummary.
    DiagnosticsSummary summary() const override;

  private:
    struct Request {
        SecureChannel& channel;
        std::uint32_t requestId;
        std::uint32_t handle;
        std::uint32_t timeoutHint;
        Session* session;
        Clock::time_point now;
    };

    // What a service needs before it runs: nothing, a session, or an activated session on the
    // channel the request came over.
    enum class Needs { Nothing, Session, ActiveSession };
    struct Service {
        void (*run)(ServerCore&, Request&, Decoder&);
        Needs needs;
    };
    // A table entry for a handler of a typed request, keyed by the request's encoding id: the
    // request is decoded before the handler runs.
    template <auto handler>
    static std::pair<std::uint32_t, Service> service(Needs needs);

    // Finds the service and the session it needs, then runs it.
    void dispatch(std::uint32_t type, const NodeId& authToken, Request& r, Decoder& d);
    void respond(Request& r, const std::string& message);
    void fault(Request& r, StatusCode status);
    std::string begin(std::uint32_t responseType, Request& r, StatusCode result = kGood);
    // Answers with a typed response.
    template <class Response>
    void reply(Request& r, const Response& m) {
        std::string msg = begin(Response::kTypeId, r);
        Encoder e(msg);
        encode(e, m);
        respond(r, msg);
    }

    // Session services.
    void getEndpoints(Request& r, const GetEndpointsRequest& q);
    void findServers(Request& r, const FindServersRequest& q);
    void createSession(Request& r, const CreateSessionRequest& q);
    void activateSession(Request& r, const ActivateSessionRequest& q);
    void closeSession(Request& r, const CloseSessionRequest& q);
    void cancel(Request& r, const CancelRequest& q);
    // This server and its endpoints as advertised to a client that dialled `dialled`.
    ApplicationDescription application(std::string_view dialled) const;
    std::vector<EndpointDescription> endpoints(std::string_view dialled) const;
    void deleteSession(std::uint32_t index);
    // Who the identity token of ActivateSession names: Good with the user, the status that
    // refuses it, or `pending` when a password check was queued (finished by finishLogins).
    struct Identity {
        Identity(StatusCode status = kGood, std::string user = {}, std::string key = {})
            : status(status), user(std::move(user)), key(std::move(key)) {}
        StatusCode status;
        std::string user;  // as given: outside text, escaped by the log
        std::string key;   // the identity exactly, to tell whether two tokens name the same
        bool pending = false;
    };
    Identity checkIdentity(Request& r, const ActivateSessionRequest& q);
    // Queues the check of a user name token's password, or refuses at once when too many wait.
    Identity checkPassword(Request& r, std::string_view name, std::string_view password);
    // Answers the logins whose passwords were checked, from tick().
    void finishLogins(Clock::time_point now);
    // Activates r.session for `who` and answers; refuses a session taken to another channel
    // under another identity.
    void activated(Request& r, const Identity& who);
    // Answers after `delay` (a refused login), from tick().
    void deferFault(Request& r, StatusCode status, std::chrono::milliseconds delay);

    // View services.
    void browse(Request& r, const BrowseRequest& q);
    void browseNext(Request& r, const BrowseNextRequest& q);
    void translateBrowsePaths(Request& r, const TranslateBrowsePathsRequest& q);
    void registerNodes(Request& r, const RegisterNodesRequest& q);
    void unregisterNodes(Request& r, const UnregisterNodesRequest& q);

    // Attribute services.
    void read(Request& r, const ReadRequest& q);
    void write(Request& r, const WriteRequest& q);

    // Historical access.
    void historyRead(Request& r, const HistoryReadRequest& q);
    void historyUpdate(Request& r, const HistoryUpdateRequest& q);
    // Answers the HistoryRead requests the pool finished, from tick().
    void answerHistoryReads(Clock::time_point now);
    // The details of a HistoryRead, keyed with a secret of this endpoint: what a continuation
    // point is bound to. With `index` the key of `common` (the key of all nodes) for that node.
    std::string historyDetailsKey(const std::string& common, const HistoryReadRequest& q,
                                  std::size_t index);

    // Subscription services.
    void createSubscription(Request& r, const CreateSubscriptionRequest& q);
    void modifySubscription(Request& r, const ModifySubscriptionRequest& q);
    void setPublishingMode(Request& r, const SetPublishingModeRequest& q);
    void deleteSubscriptions(Request& r, const DeleteSubscriptionsRequest& q);
    void transferSubscriptions(Request& r, const TransferSubscriptionsRequest& q);
    void createMonitoredItems(Request& r, const CreateMonitoredItemsRequest& q);
    void modifyMonitoredItems(Request& r, const ModifyMonitoredItemsRequest& q);
    void setMonitoringMode(Request& r, const SetMonitoringModeRequest& q);
    void deleteMonitoredItems(Request& r, const DeleteMonitoredItemsRequest& q);
    void publish(Request& r, const PublishRequest& q);
    void republish(Request& r, const RepublishRequest& q);

    // Methods (the condition methods are the only ones) and triggering links.
    void call(Request& r, const CallRequest& q);
    CallMethodResult callMethod(Request& r, const CallMethodRequest& m);
    void setTriggering(Request& r, const SetTriggeringRequest& q);
    // Events: the parameters of an item on an EventNotifier; an event that `notifier` raises
    // (the Server object hears every event); the refresh of a subscription's event items, or
    // of one of them.
    StatusCode applyEventParameters(MonitoredItem& item, const MonitoringParameters& p,
                                    ExtensionObject& filterResult);
    void raiseEvent(const Event& e, const NodeId& notifier);
    // The SystemStatusChange event (SystemState Running) of a server that has just started:
    // no client watches yet, the history keeps it.
    void announceStart();
    void queueEvent(Subscription& s, MonitoredItem& item, std::vector<Variant> fields);
    void refreshConditions(Subscription& s, std::uint32_t onlyItem);
    // The watcher's changes made into condition states and events.
    void applyConditionChanges();
    CallMethodResult conditionMethod(Request& r, Condition& c, const CallMethodRequest& m);
    // Alarm state changes need a user who logged in, unless the client is on this machine.
    bool mayChangeAlarms(const Request& r) const;

    // Subscription machinery.
    Subscription* ownSubscription(Request& r, std::uint32_t id);
    void reviseSubscription(Subscription& s, double interval, std::uint32_t lifetime,
                            std::uint32_t keepAlive, std::uint32_t maxNotifications);
    StatusCode applyParameters(MonitoredItem& item, Subscription& s, const ExtensionObject& filter,
                               double samplingInterval, std::uint32_t queueSize,
                               bool discardOldest);
    void placeInGroup(Subscription& s, MonitoredItem& item, Clock::time_point now);
    void removeSubscription(std::uint32_t id, StatusCode statusChange);
    void sampleGroup(Subscription& s, std::int64_t key, Subscription::Group& g,
                     Clock::time_point now);
    void sampleOne(Subscription& s, MonitoredItem& item, DateTime now);
    void publishCycle(Subscription& s, Clock::time_point now);
    bool takePublish(Session& session, PendingPublish& out);
    // Answers one queued Publish request with data or a keep-alive; false when none is queued.
    bool sendNotifications(Subscription& s, Session& session);
    bool sendStatusChange(Session& session);
    // Gives queued Publish requests whatever is waiting for them.
    void servePublishQueue(Session& session);
    // A PublishResponse up to and with the subscription id.
    void beginPublishResponse(Encoder& e, const PendingPublish& p, std::uint32_t subscriptionId);
    SecureChannel* channel(std::uint32_t id) const;

    struct DeferredFault {
        std::uint32_t channelId;
        std::uint32_t requestId;
        std::uint32_t requestHandle;
        StatusCode status;
        Clock::time_point due;
    };

    // An ActivateSession whose password is being checked.
    struct PendingLogin {
        std::uint64_t id;
        std::uint32_t channelId;
        std::uint32_t requestId;
        std::uint32_t requestHandle;
        std::uint32_t sessionIndex;
        std::string serverNonce;  // the session's when the request came: still current at the end?
        std::string user;         // as given
        std::string identity;     // Identity::key
    };

    opckit::AddressSpace& space_;
    const ServerInfo& info_;
    const ServerSecurity& security_;
    product::LoginThrottle throttle_;
    std::vector<DeferredFault> deferred_;
    std::function<void()> wake_;
    std::vector<PendingLogin> pendingLogins_;
    std::uint64_t nextLoginId_ = 1;
    std::unique_ptr<product::PasswordChecks>
        passwordChecks_;  // made at the first password; after wake_
    NodeModel nodes_;
    std::unique_ptr<HistoryPool> historyPool_;  // made at the first HistoryRead; after wake_
    std::string historyKey_;                    // random, with the pool
    std::unordered_map<std::uint32_t, SecureChannel*> channels_;
    std::map<std::uint32_t, Session> sessions_;
    std::map<std::uint32_t, std::unique_ptr<Subscription>> subscriptions_;
    std::size_t monitoredItems_ = 0;
    std::uint32_t nextSessionIndex_ = 1;
    std::uint32_t nextSubscriptionId_ = 1;
    std::uint32_t nextItemId_ = 1;
    std::uint64_t tokenCounter_;
    DiagnosticsSummary counted_;  // the cumulative counts; the current ones are worked out
    Conditions conditions_;
    std::unique_ptr<ConditionWatcher> watcher_;
    bool watcherThreaded_ = false;
};

// The element count of a service's array of operations, refused when empty or too long.
inline StatusCode checkCount(std::size_t n, std::uint32_t max) {
    if (n == 0) {
        return kBadNothingToDo;
    }
    if (n > max) {
        return kBadTooManyOperations;
    }
    return kGood;
}

}  // namespace serving::opcua
