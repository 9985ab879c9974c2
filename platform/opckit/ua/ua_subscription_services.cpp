// The subscription and monitored item services: create, modify, delete and transfer
// subscriptions, and create, modify, set the mode of and delete their monitored items.
#include <algorithm>
#include <cmath>

#include "platform/opckit/ua/ua_services.h"

namespace opckit::ua {

namespace {

// Manages subscriptions and their monitored items for client sessions. The server's map owns each
// subscription, which in turn owns its items, while the session holds only the ids; creation,
// transfer and removal must keep both sides in step. Handlers decode the full request, check
// ownership and limits, revise the wanted settings and answer with the values actually used. A
// problem with the request as a whole ends in fault, one with a single entry in that entry's
// status. A server-wide item counter enforces the limit on monitored items and must follow each
// item added or removed.
struct MonitoringParameters {
    std::uint32_t clientHandle;
    double samplingInterval;
    ExtensionObject filter;
    std::uint32_t queueSize;
    bool discardOldest;
};

// Reads the fields in their encoded order, which must not change. Creating and modifying items
// both use it, and its shortest input is 20 bytes: 4 + 8 + 3 + 4 + 1.
MonitoringParameters readParameters(Decoder& d) {
    MonitoringParameters p;
    p.clientHandle = d.u32();
    p.samplingInterval = d.f64();
    p.filter = d.extensionObject();
    p.queueSize = d.u32();
    p.discardOldest = d.boolean();
    return p;
}

}  // namespace

// Returns null both for an unknown id and for a subscription of another session, so callers answer
// the two cases alike. The pointer is valid only until the subscription is removed from the map.
Subscription* ServerCore::ownSubscription(Request& r, std::uint32_t id) {
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end() || it->second->sessionIndex != r.session->index)
        return nullptr;
    return it->second.get();
}

// Turns requested settings into permitted ones, for new and modified subscriptions alike. The
// interval must be settled first, because the counts below are measured in publishing intervals.
void ServerCore::reviseSubscription(Subscription& s, double interval, std::uint32_t lifetime,
                                    std::uint32_t keepAlive, std::uint32_t maxNotifications) {
    const Limits& l = info_.limits;
    // Written as a negated comparison so that NaN, for which every comparison is false, is also
    // replaced by the minimum.
    if (!(interval >= l.minPublishingInterval))
        interval = l.minPublishingInterval;
    s.publishingInterval = std::min(interval, kMaxInterval);
    // Gives the number of whole publishing intervals in a time span, but at least 1. A span of
    // 2500 at an interval of 1000 gives 2.
    auto cycles = [&](double total) {
        return static_cast<std::uint32_t>(std::max(1.0, total / s.publishingInterval));
    };
    // Zero asks the server to choose, and 10 cycles is its choice.
    if (keepAlive == 0)
        keepAlive = 10;
    s.maxKeepAliveCount = std::min(keepAlive, cycles(kMaxInterval));
    // A subscription outlives at least three keep-alive periods without a Publish request.
    s.lifetimeCount = std::max(lifetime, 3 * s.maxKeepAliveCount);
    // Caps the lifetime at the session timeout limit, but never below three keep-alive periods.
    // With a keep-alive count of 10, a requested lifetime of 5 was already raised to 30; if the
    // timeout limit equals 60 cycles, a request for 1000 comes down to 60. With a keep-alive count
    // of 30 it would end at 90.
    s.lifetimeCount =
        std::min(s.lifetimeCount, std::max(3 * s.maxKeepAliveCount, cycles(l.maxSessionTimeout)));
    // Zero means the client sets no limit, so the server's own applies.
    s.maxNotificationsPerPublish = maxNotifications == 0
                                       ? l.maxNotificationsPerPublish
                                       : std::min(maxNotifications, l.maxNotificationsPerPublish);
    // Restarts both counters, so that after a modification neither is left above a maximum that
    // has become smaller.
    s.keepAliveCounter = s.maxKeepAliveCount;
    s.lifetimeCounter = s.lifetimeCount;
}

void ServerCore::createSubscription(Request& r, Decoder& d) {
    double interval = d.f64();
    std::uint32_t lifetime = d.u32();
    std::uint32_t keepAlive = d.u32();
    std::uint32_t maxNotifications = d.u32();
    bool enabled = d.boolean();
    std::uint8_t priority = d.byte();
    Session& session = *r.session;
    if (session.subscriptions.size() >= info_.limits.maxSubscriptionsPerSession)
        return fault(r, kBadTooManySubscriptions);

    auto s = std::make_unique<Subscription>();
    s->id = nextSubscriptionId_;
    nextSubscriptionId_ = nextSequence(nextSubscriptionId_);
    s->sessionIndex = session.index;
    s->publishingEnabled = enabled;
    s->priority = priority;
    reviseSubscription(*s, interval, lifetime, keepAlive, maxNotifications);
    // The interval is in milliseconds; going through microseconds keeps fractions, so 0.5 becomes
    // 500 microseconds and not 0. The first publish is due one interval from now.
    s->nextPublish = r.now + std::chrono::microseconds(std::int64_t(s->publishingInterval * 1000));

    std::string msg = begin(enc::CreateSubscriptionResponse, r);
    Encoder e(msg);
    // The response is filled while s still owns the subscription, since the move into the map
    // below leaves it null.
    e.u32(s->id);
    e.f64(s->publishingInterval);
    e.u32(s->lifetimeCount);
    e.u32(s->maxKeepAliveCount);
    session.subscriptions.push_back(s->id);
    subscriptions_[s->id] = std::move(s);
    ++counted_.cumulatedSubscriptionCount;
    respond(r, msg);
}

// Only the timing, the limits and the priority change. The items, the publishing flag and the
// already scheduled next publish time are left as they are.
void ServerCore::modifySubscription(Request& r, Decoder& d) {
    std::uint32_t id = d.u32();
    double interval = d.f64();
    std::uint32_t lifetime = d.u32();
    std::uint32_t keepAlive = d.u32();
    std::uint32_t maxNotifications = d.u32();
    std::uint8_t priority = d.byte();
    Subscription* s = ownSubscription(r, id);
    if (!s)
        return fault(r, kBadSubscriptionIdInvalid);
    reviseSubscription(*s, interval, lifetime, keepAlive, maxNotifications);
    s->priority = priority;
    std::string msg = begin(enc::ModifySubscriptionResponse, r);
    Encoder e(msg);
    e.f64(s->publishingInterval);
    e.u32(s->lifetimeCount);
    e.u32(s->maxKeepAliveCount);
    respond(r, msg);
}

void ServerCore::setPublishingMode(Request& r, Decoder& d) {
    bool enabled = d.boolean();
    auto ids = d.uint32Array();
    if (StatusCode s = checkCount(ids.size(), info_.limits.maxNodesPerCall))
        return fault(r, s);
    std::vector<StatusCode> results;
    for (auto id : ids) {
        Subscription* s = ownSubscription(r, id);
        if (s)
            s->publishingEnabled = enabled;
        // Results follow the order of the ids, and an invalid id does not keep the others from
        // being switched.
        results.push_back(s ? kGood : kBadSubscriptionIdInvalid);
    }
    std::string msg = begin(enc::SetPublishingModeResponse, r);
    Encoder e(msg);
    encodeResults(e, results);
    respond(r, msg);
}

void ServerCore::deleteSubscriptions(Request& r, Decoder& d) {
    auto ids = d.uint32Array();
    if (StatusCode s = checkCount(ids.size(), info_.limits.maxNodesPerCall))
        return fault(r, s);
    std::vector<StatusCode> results;
    for (auto id : ids) {
        // Kept as a bool because the removal destroys the object the pointer refers to. An id
        // listed twice succeeds once and is then reported as invalid.
        bool own = ownSubscription(r, id) != nullptr;
        // Passing kGood means no status change is queued, as the client itself asked for the
        // deletion and reads the result here.
        if (own)
            removeSubscription(id, kGood);
        results.push_back(own ? kGood : kBadSubscriptionIdInvalid);
    }
    std::string msg = begin(enc::DeleteSubscriptionsResponse, r);
    Encoder e(msg);
    encodeResults(e, results);
    respond(r, msg);
    // Done after the response, since the session's publish queue may now face fewer subscriptions,
    // or none.
    servePublishQueue(*r.session);
}

// Moves subscriptions to the calling session together with their items and unacknowledged
// messages. It looks in the map directly and not through ownSubscription, because the
// subscriptions normally belong to another session.
void ServerCore::transferSubscriptions(Request& r, Decoder& d) {
    auto ids = d.uint32Array();
    bool sendInitialValues = d.boolean();
    if (StatusCode s = checkCount(ids.size(), info_.limits.maxNodesPerCall))
        return fault(r, s);
    Session& session = *r.session;
    std::string msg = begin(enc::TransferSubscriptionsResponse, r);
    Encoder e(msg);
    e.i32(static_cast<std::int32_t>(ids.size()));
    for (auto id : ids) {
        auto it = subscriptions_.find(id);
        if (it == subscriptions_.end()) {
            e.status(kBadSubscriptionIdInvalid);
            e.i32(0);
            continue;
        }
        Subscription& s = *it->second;
        // A subscription the caller already owns stays in place and does not count against the
        // limit again, but its values can still be resent and its sequence numbers are listed.
        if (s.sessionIndex != session.index) {
            if (session.subscriptions.size() >= info_.limits.maxSubscriptionsPerSession) {
                e.status(kBadTooManySubscriptions);
                e.i32(0);
                continue;
            }
            // Relies on the owning session still being present; at() throws if it is not.
            Session& old = sessions_.at(s.sessionIndex);
            old.subscriptions.erase(
                std::find(old.subscriptions.begin(), old.subscriptions.end(), id));
            // The old session hears of it in a message that takes the next sequence number.
            old.statusChanges.push_back({id, kGoodSubscriptionTransferred, s.nextSequence});
            // Keeps the two sessions from using the same number: if the next one was 8, the notice
            // to the old session takes 8 and the new session goes on with 9.
            s.nextSequence = nextSequence(s.nextSequence);
            s.sessionIndex = session.index;
            session.subscriptions.push_back(id);
            // Runs once the subscription has changed hands, so the old session's queue is served
            // with the notice in place and without this subscription.
            servePublishQueue(old);
        }
        // Forgets the last sample of each item, so that the current value counts as new although
        // it has not changed.
        if (sendInitialValues)
            for (auto& [itemId, item] : s.items)
                item.hasLast = false, item.lastVersion = ~std::uint64_t(0);
        e.status(kGood);
        // Tells the new owner which sent messages are still held for retransmission; only their
        // sequence numbers are listed.
        e.i32(static_cast<std::int32_t>(s.retransmission.size()));
        for (const auto& m : s.retransmission)
            e.u32(m.first);
    }
    e.i32(0);
    respond(r, msg);
}

// Removes a subscription from its session's list and from the map, with its items. An unknown id
// is ignored, and so is a session that no longer exists. A status other than kGood queues a notice
// for the session, using the subscription's next sequence number.
void ServerCore::removeSubscription(std::uint32_t id, StatusCode statusChange) {
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end())
        return;
    Subscription& s = *it->second;
    auto sit = sessions_.find(s.sessionIndex);
    if (sit != sessions_.end()) {
        auto& list = sit->second.subscriptions;
        list.erase(std::remove(list.begin(), list.end(), id), list.end());
        if (statusChange != kGood)
            sit->second.statusChanges.push_back({id, statusChange, s.nextSequence});
    }
    // Must come before the erase, which destroys the subscription and the item count read here.
    monitoredItems_ -= s.items.size();
    subscriptions_.erase(it);
}

void ServerCore::createMonitoredItems(Request& r, Decoder& d) {
    std::uint32_t subscriptionId = d.u32();
    std::int32_t timestamps = d.i32();
    struct Create {
        NodeId nodeId;
        std::uint32_t attributeId;
        std::string indexRange;
        QualifiedName dataEncoding;
        std::int32_t mode;
        MonitoringParameters parameters;
    };
    // The shortest encoding of one entry is 40 bytes: 2 + 4 + 4 + 6 + 4 for the fields before the
    // parameters and 20 for the parameters.
    std::vector<Create> creates(d.arrayLength(40));
    for (auto& c : creates) {
        c.nodeId = d.nodeId();
        c.attributeId = d.u32();
        c.indexRange = d.string();
        c.dataEncoding = d.qualifiedName();
        c.mode = d.i32();
        c.parameters = readParameters(d);
    }
    Subscription* s = ownSubscription(r, subscriptionId);
    if (!s)
        return fault(r, kBadSubscriptionIdInvalid);
    if (timestamps < kTsSource || timestamps > kTsNeither)
        return fault(r, kBadTimestampsToReturnInvalid);
    if (StatusCode st = checkCount(creates.size(), info_.limits.maxMonitoredItemsPerCall))
        return fault(r, st);

    std::string msg = begin(enc::CreateMonitoredItemsResponse, r);
    Encoder e(msg);
    e.i32(static_cast<std::int32_t>(creates.size()));
    for (auto& c : creates) {
        MonitoredItem item;
        item.node = nodes_.resolve(c.nodeId);
        item.attributeId = c.attributeId;
        item.mode = c.mode;
        item.clientHandle = c.parameters.clientHandle;
        item.timestamps = TimestampsToReturn(timestamps);
        // The first failing check decides the status. The item limit is tested per entry against
        // the running count: with 98 items of 100 in use, five otherwise valid entries give two
        // items and three refusals.
        StatusCode status = kGood;
        if (!item.node)
            status = kBadNodeIdUnknown;
        else if (nodes_.read(item.node, c.attributeId, kTsNeither).status == kBadAttributeIdInvalid)
            status = kBadAttributeIdInvalid;  // also EventNotifier, which a variable has not
        else if (c.attributeId == kAttrEventNotifier)
            status = kBadMonitoredItemFilterUnsupported;  // no events are offered
        else if (c.mode < 0 || c.mode > 2)
            status = kBadMonitoringModeInvalid;
        else if (!c.indexRange.empty())
            status = kBadIndexRangeNoData;
        else if (!c.dataEncoding.name.empty())
            status = kBadDataEncodingInvalid;
        else if (monitoredItems_ >= info_.limits.maxMonitoredItems)
            status = kBadTooManyMonitoredItems;
        // Also stores the revised sampling interval and queue size in the item, which are what the
        // response reports.
        if (status == kGood)
            status = applyParameters(item, *s, c.parameters.filter, c.parameters.samplingInterval,
                                     c.parameters.queueSize, c.parameters.discardOldest);
        e.status(status);
        if (status != kGood) {
            e.u32(0);
            e.f64(0);
            e.u32(0);
            e.nullExtensionObject();
            continue;
        }
        // The id is taken only after the checks have passed, so refused entries use up none.
        item.id = nextItemId_;
        nextItemId_ = nextSequence(nextItemId_);
        e.u32(item.id);
        e.f64(item.samplingInterval);
        e.u32(item.queueSize);
        e.nullExtensionObject();
        // Work goes on with the stored item, since the local one has been moved from. Grouping and
        // sampling have to act on the object the subscription keeps.
        MonitoredItem& placed = s->items.emplace(item.id, std::move(item)).first->second;
        ++monitoredItems_;
        placeInGroup(*s, placed, r.now);
        // Samples at once, so that the first value does not wait for a sampling interval; a
        // disabled item is skipped.
        if (placed.mode != 0)
            sampleOne(*s, placed, nowDateTime());
    }
    e.i32(0);
    respond(r, msg);
}

void ServerCore::modifyMonitoredItems(Request& r, Decoder& d) {
    std::uint32_t subscriptionId = d.u32();
    std::int32_t timestamps = d.i32();
    std::vector<std::pair<std::uint32_t, MonitoringParameters>> modifies(d.arrayLength(24));
    for (auto& m : modifies) {
        m.first = d.u32();
        m.second = readParameters(d);
    }
    Subscription* s = ownSubscription(r, subscriptionId);
    if (!s)
        return fault(r, kBadSubscriptionIdInvalid);
    if (timestamps < kTsSource || timestamps > kTsNeither)
        return fault(r, kBadTimestampsToReturnInvalid);
    if (StatusCode st = checkCount(modifies.size(), info_.limits.maxMonitoredItemsPerCall))
        return fault(r, st);

    std::string msg = begin(enc::ModifyMonitoredItemsResponse, r);
    Encoder e(msg);
    e.i32(static_cast<std::int32_t>(modifies.size()));
    for (auto& [itemId, p] : modifies) {
        auto it = s->items.find(itemId);
        // Stands for an id that is not found. The iterator is read further down only when the
        // status is good, which requires that the item exists.
        StatusCode status = kBadMonitoredItemIdInvalid;
        if (it != s->items.end()) {
            status = applyParameters(it->second, *s, p.filter, p.samplingInterval, p.queueSize,
                                     p.discardOldest);
            if (status == kGood) {
                // The handle and timestamp choice change only once the other parameters have been
                // accepted. The monitoring mode is not touched here.
                it->second.clientHandle = p.clientHandle;
                it->second.timestamps = TimestampsToReturn(timestamps);
                // The sampling interval may be a new one, so the item is assigned to its group
                // again.
                placeInGroup(*s, it->second, r.now);
            }
        }
        e.status(status);
        e.f64(status == kGood ? it->second.samplingInterval : 0);
        e.u32(status == kGood ? it->second.queueSize : 0);
        e.nullExtensionObject();
    }
    e.i32(0);
    respond(r, msg);
}

void ServerCore::setMonitoringMode(Request& r, Decoder& d) {
    std::uint32_t subscriptionId = d.u32();
    std::int32_t mode = d.i32();
    auto ids = d.uint32Array();
    Subscription* s = ownSubscription(r, subscriptionId);
    if (!s)
        return fault(r, kBadSubscriptionIdInvalid);
    // The modes are 0 for disabled, 1 for sampling only and 2 for reporting.
    if (mode < 0 || mode > 2)
        return fault(r, kBadMonitoringModeInvalid);
    if (StatusCode st = checkCount(ids.size(), info_.limits.maxMonitoredItemsPerCall))
        return fault(r, st);
    std::vector<StatusCode> results;
    for (auto id : ids) {
        auto it = s->items.find(id);
        if (it == s->items.end()) {
            results.push_back(kBadMonitoredItemIdInvalid);
            continue;
        }
        MonitoredItem& item = it->second;
        // Disabling discards queued values and the last sample, so nothing old is reported when
        // the item is enabled again.
        if (mode == 0) {
            item.queue.clear();
            item.hasLast = false;
            item.lastVersion = ~std::uint64_t(0);
        }
        // Must be read before the mode is overwritten. Only a change from disabled triggers an
        // immediate sample; going from 1 to 2 does not.
        bool wasDisabled = item.mode == 0;
        item.mode = mode;
        if (wasDisabled && mode != 0)
            sampleOne(*s, item, nowDateTime());
        // Values queued in mode 1 become due for reporting on the switch to 2. The ready flag
        // keeps the id from entering the list twice, for instance when the sample above has
        // already put it there.
        if (mode == 2 && !item.queue.empty() && !item.ready) {
            item.ready = true;
            s->readyItems.push_back(item.id);
        }
        results.push_back(kGood);
    }
    std::string msg = begin(enc::SetMonitoringModeResponse, r);
    Encoder e(msg);
    encodeResults(e, results);
    respond(r, msg);
}

void ServerCore::deleteMonitoredItems(Request& r, Decoder& d) {
    std::uint32_t subscriptionId = d.u32();
    auto ids = d.uint32Array();
    Subscription* s = ownSubscription(r, subscriptionId);
    if (!s)
        return fault(r, kBadSubscriptionIdInvalid);
    if (StatusCode st = checkCount(ids.size(), info_.limits.maxMonitoredItemsPerCall))
        return fault(r, st);
    std::vector<StatusCode> results;
    // Groups and the ready list drop the ids of deleted items when they next meet them.
    for (auto id : ids) {
        // The counter drops only if an item was really erased, so an id given twice is counted
        // once and its second result is an invalid id.
        bool found = s->items.erase(id) != 0;
        if (found)
            --monitoredItems_;
        results.push_back(found ? kGood : kBadMonitoredItemIdInvalid);
    }
    std::string msg = begin(enc::DeleteMonitoredItemsResponse, r);
    Encoder e(msg);
    encodeResults(e, results);
    respond(r, msg);
}

}  // namespace opckit::ua
