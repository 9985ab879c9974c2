// Subscriptions and monitored items: the services, the sampling of monitored items by groups
// of equal interval, and the publishing cycle with keep-alives, lifetimes, acknowledgements and
// the retransmission queue.
#include <algorithm>
#include <cmath>

#include "platform/log/log.h"
#include "platform/opckit/ua/ua_services.h"

namespace opckit::ua {

namespace {

constexpr double kMaxInterval = 3600000;  // one hour, for publishing and sampling alike

// One item's requested settings as the client sent them. Nothing is bounded here; applyParameters
// revises the interval and the queue size before they reach a MonitoredItem.
struct MonitoringParameters {
    std::uint32_t clientHandle;
    double samplingInterval;
    ExtensionObject filter;
    std::uint32_t queueSize;
    bool discardOldest;
};

// Reads the fields in their order on the wire. Each read advances the decoder, so the statements
// can't be reordered. Shared by the create and modify services.
MonitoringParameters readParameters(Decoder& d) {
    MonitoringParameters p;
    p.clientHandle = d.u32();
    p.samplingInterval = d.f64();
    p.filter = d.extensionObject();
    p.queueSize = d.u32();
    p.discardOldest = d.boolean();
    return p;
}

// Steps a counter that skips 0: 4294967295 is followed by 1. Used for message sequence numbers as
// well as for subscription and item ids, so once a counter starts above 0 it never yields 0.
std::uint32_t nextSequence(std::uint32_t n) {
    return n == 0xffffffffu ? 1 : n + 1;
}

// Tells whether floatOf may be called: that function copies four bytes without looking at the type
// or the length of the payload.
bool isFloat(const Variant& v) {
    return v.mask == id::Float && v.payload.size() == 4;
}
float floatOf(const Variant& v) {
    float f;
    std::memcpy(&f, v.payload.data(), 4);
    return f;
}

// Ends a response with its status codes followed by an empty array of diagnostic infos, which is
// the i32 of 0.
void encodeResults(Encoder& e, const std::vector<StatusCode>& results) {
    e.statusArray(results);
    e.i32(0);
}

}  // namespace

// Finds a subscription by id, but only for the session that made the request. An unknown id and
// one that belongs to another session both give nullptr, so callers answer both with the same
// status.
Subscription* ServerCore::ownSubscription(Request& r, std::uint32_t id) {
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end() || it->second->sessionIndex != r.session->index)
        return nullptr;
    return it->second.get();
}

// Turns the requested settings into the ones in force, for create and modify alike, and restarts
// both counters. With an interval of 1000 ms, a keep-alive count of 0 becomes 10 and a lifetime of
// 5 is raised to 30. The interval must be settled first, as the cycle counts are derived from it.
void ServerCore::reviseSubscription(Subscription& s, double interval, std::uint32_t lifetime,
                                    std::uint32_t keepAlive, std::uint32_t maxNotifications) {
    const Limits& l = info_.limits;
    // Written as a negated comparison so that NaN, which fails every comparison, also falls back
    // to the minimum.
    if (!(interval >= l.minPublishingInterval))
        interval = l.minPublishingInterval;
    s.publishingInterval = std::min(interval, kMaxInterval);
    // The number of whole publishing intervals in a span of milliseconds, at least 1. For one hour
    // at 1000 ms this gives 3600.
    auto cycles = [&](double total) {
        return static_cast<std::uint32_t>(std::max(1.0, total / s.publishingInterval));
    };
    if (keepAlive == 0)
        keepAlive = 10;
    s.maxKeepAliveCount = std::min(keepAlive, cycles(kMaxInterval));
    // A subscription outlives at least three keep-alive periods without a Publish request.
    s.lifetimeCount = std::max(lifetime, 3 * s.maxKeepAliveCount);
    // Caps the lifetime at the longest session timeout, counted in cycles, but never below three
    // keep-alive periods. With a 1000 ms interval, a keep-alive count of 10 and a limit of 60000
    // ms, a requested 500 becomes 60; with a keep-alive count of 30 it becomes 90.
    s.lifetimeCount =
        std::min(s.lifetimeCount, std::max(3 * s.maxKeepAliveCount, cycles(l.maxSessionTimeout)));
    // A request of 0 means the client sets no limit, so the server's own applies.
    s.maxNotificationsPerPublish = maxNotifications == 0
                                       ? l.maxNotificationsPerPublish
                                       : std::min(maxNotifications, l.maxNotificationsPerPublish);
    s.keepAliveCounter = s.maxKeepAliveCount;
    s.lifetimeCounter = s.lifetimeCount;
}

// Builds the subscription completely, encodes the revised values and only then moves it into the
// map, because the response still reads from it. The id is entered both in the session's list and
// in subscriptions_; the two must stay in step, since publish looks up the listed ids with at().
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
    // Converted through microseconds to keep fractions of a millisecond: 2.5 ms becomes 2500 µs.
    // The first cycle comes one full interval after creation.
    s->nextPublish = r.now + std::chrono::microseconds(std::int64_t(s->publishingInterval * 1000));

    std::string msg = begin(enc::CreateSubscriptionResponse, r);
    Encoder e(msg);
    e.u32(s->id);
    e.f64(s->publishingInterval);
    e.u32(s->lifetimeCount);
    e.u32(s->maxKeepAliveCount);
    session.subscriptions.push_back(s->id);
    subscriptions_[s->id] = std::move(s);
    ++counted_.cumulatedSubscriptionCount;
    respond(r, msg);
}

// Revises the settings in place. The time of the next cycle isn't touched, so a new interval
// counts from the cycle after that one. Items keep the sampling intervals they were given earlier,
// even those that were taken from the old publishing interval.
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

// Switches data messages on or off for each id. While publishing is off, items are still sampled
// and queued, and sendNotifications sends keep-alives only.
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
        results.push_back(s ? kGood : kBadSubscriptionIdInvalid);
    }
    std::string msg = begin(enc::SetPublishingModeResponse, r);
    Encoder e(msg);
    encodeResults(e, results);
    respond(r, msg);
}

// Deletes on the client's own request, so kGood is passed to removeSubscription and no status
// change message is queued. An id listed twice gets kBadSubscriptionIdInvalid the second time.
void ServerCore::deleteSubscriptions(Request& r, Decoder& d) {
    auto ids = d.uint32Array();
    if (StatusCode s = checkCount(ids.size(), info_.limits.maxNodesPerCall))
        return fault(r, s);
    std::vector<StatusCode> results;
    for (auto id : ids) {
        bool own = ownSubscription(r, id) != nullptr;
        if (own)
            removeSubscription(id, kGood);
        results.push_back(own ? kGood : kBadSubscriptionIdInvalid);
    }
    std::string msg = begin(enc::DeleteSubscriptionsResponse, r);
    Encoder e(msg);
    encodeResults(e, results);
    respond(r, msg);
    // If the last subscription is gone and no status change waits, the Publish requests still
    // queued can't be answered with data; this call answers them with kBadNoSubscription.
    servePublishQueue(*r.session);
}

// Moves subscriptions to the calling session along with their items, queued values and
// retransmission queue. Each id is answered separately, with a status and the sequence numbers
// that can still be fetched by Republish. A failed id gets an empty list, so the array keeps one
// entry per id.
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
        // A subscription that already belongs to the caller isn't moved and no status change is
        // raised, but the initial values and the list of sequence numbers are still handled below.
        if (s.sessionIndex != session.index) {
            if (session.subscriptions.size() >= info_.limits.maxSubscriptionsPerSession) {
                e.status(kBadTooManySubscriptions);
                e.i32(0);
                continue;
            }
            Session& old = sessions_.at(s.sessionIndex);
            old.subscriptions.erase(
                std::find(old.subscriptions.begin(), old.subscriptions.end(), id));
            // The old session hears of it in a message that takes the next sequence number.
            old.statusChanges.push_back({id, kGoodSubscriptionTransferred, s.nextSequence});
            s.nextSequence = nextSequence(s.nextSequence);
            s.sessionIndex = session.index;
            session.subscriptions.push_back(id);
            // The old session may have a Publish request waiting, which can carry the status
            // change at once. If this was its last subscription, its remaining requests are then
            // turned away.
            servePublishQueue(old);
        }
        // Forgetting the last value makes the next sample count as new even when nothing has
        // changed, so the new owner gets a value for each item that is sampled.
        if (sendInitialValues)
            for (auto& [itemId, item] : s.items)
                item.hasLast = false, item.lastVersion = ~std::uint64_t(0);
        e.status(kGood);
        e.i32(static_cast<std::int32_t>(s.retransmission.size()));
        for (const auto& m : s.retransmission)
            e.u32(m.first);
    }
    e.i32(0);
    respond(r, msg);
}

// Removes a subscription from its session's list, from the item total and from the map. Any status
// other than kGood queues a message that tells the session why; the caller then has to run
// servePublishQueue to send it. An unknown id is ignored. References to the subscription are
// dangling after this call.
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
    // monitoredItems_ counts the items of all subscriptions and is checked against
    // maxMonitoredItems, so the items that die with this one must be taken off before the erase.
    monitoredItems_ -= s.items.size();
    subscriptions_.erase(it);
}

// --- monitored items -------------------------------------------------------------------------

StatusCode ServerCore::applyParameters(MonitoredItem& item, Subscription& s,
                                       const ExtensionObject& filter, double samplingInterval,
                                       std::uint32_t queueSize, bool discardOldest) {
    // Without a filter, an item reports a change of status or value. Trigger 0 reports status
    // only, 2 also a new source timestamp; offer applies them.
    std::int32_t trigger = 1;
    double deadband = 0;
    // The filter is checked completely before the first write to the item. A failed modify
    // therefore leaves the item exactly as it was.
    if (!(filter.typeId.isNull() && filter.encoding == 0)) {
        if (filter.typeId.isNs0(enc::EventFilter) || filter.typeId.isNs0(enc::AggregateFilter))
            return kBadMonitoredItemFilterUnsupported;
        // Encoding 1 is a binary body, the only form the decoder below can read.
        if (!filter.typeId.isNs0(enc::DataChangeFilter) || filter.encoding != 1)
            return kBadMonitoredItemFilterInvalid;
        if (item.attributeId != kAttrValue)
            return kBadFilterNotAllowed;
        std::uint32_t deadbandType;
        try {
            Decoder fd(filter.body);
            trigger = fd.i32();
            deadbandType = fd.u32();
            deadband = fd.f64();
        } catch (const DecodeError&) {
            return kBadMonitoredItemFilterInvalid;
        }
        if (trigger < 0 || trigger > 2 || deadbandType > 2)
            return kBadMonitoredItemFilterInvalid;
        if (deadbandType == 2)
            return kBadMonitoredItemFilterUnsupported;  // percent needs an EU range
        // Type 0 means no deadband, so whatever number came with it is dropped. For an absolute
        // deadband the negated test below refuses NaN as well as negative values, and a String
        // node is refused because it has no distance to measure.
        if (deadbandType == 0)
            deadband = 0;
        else if (!(deadband >= 0))
            return kBadDeadbandFilterInvalid;
        else if (nodes_.read(item.node, kAttrDataType, kTsNeither).value ==
                 Variant::nodeId(NodeId(0, id::String)))
            return kBadFilterNotAllowed;
    }
    const Limits& l = info_.limits;
    // A negative or NaN interval asks for the publishing interval of the subscription. Zero isn't
    // negative and is raised to the minimum by the next step.
    if (std::isnan(samplingInterval) || samplingInterval < 0)
        samplingInterval = s.publishingInterval;
    item.samplingInterval =
        std::min(std::max(samplingInterval, l.minSamplingInterval), kMaxInterval);
    item.trigger = trigger;
    item.deadband = deadband;
    // At least 1, since offer needs room for the newest value.
    item.queueSize = std::min(std::max<std::uint32_t>(queueSize, 1), l.maxQueueSize);
    item.discardOldest = discardOldest;
    // Shrinks the queue to its new size and always keeps the newest value. From a, b, c, d down to
    // two entries, discardOldest leaves c, d, while the other policy removes c and then b and
    // leaves a, d. The loop runs only with two or more entries, so end() - 2 exists.
    while (item.queue.size() > item.queueSize)
        item.queue.erase(discardOldest ? item.queue.begin() : item.queue.end() - 2);
    return kGood;
}

// Files the item under its interval rounded to whole milliseconds, so 99.6 and 100.2 share group
// 100. The id isn't removed from a former group here; sampleGroup drops it there when it sees that
// groupKey differs. A new group is first sampled one interval from now.
void ServerCore::placeInGroup(Subscription& s, MonitoredItem& item, Clock::time_point now) {
    auto key = static_cast<std::int64_t>(std::llround(item.samplingInterval));
    if (item.groupKey == key)
        return;
    item.groupKey = key;
    auto [it, added] = s.groups.try_emplace(key);
    if (added)
        it->second.nextSample = now + std::chrono::milliseconds(key);
    it->second.items.push_back(item.id);
}

// Decodes the whole request before any check, then handles each item separately: a rejected item
// gets a status and zeros, and the others are still created. An accepted item that isn't disabled
// is sampled at once, so the first value doesn't wait for its group.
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
    // 40 bytes is the smallest encoding of one element: 2 for the node id, 4 for the attribute, 4
    // for the range, 6 for the data encoding, 4 for the mode and 20 for the parameters. It has to
    // follow any change in the fields read below.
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
        // The first test that fails decides the status. The node must come first, because the
        // attribute test reads from it; the value read there is thrown away and only its status
        // matters.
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
        // The id is assigned only after every check has passed, so a rejected item uses up none.
        // The counter serves all subscriptions, and stale ids left in groups or ready lists can't
        // match a newer item until it wraps.
        item.id = nextItemId_;
        nextItemId_ = nextSequence(nextItemId_);
        e.u32(item.id);
        e.f64(item.samplingInterval);
        e.u32(item.queueSize);
        e.nullExtensionObject();
        // From here on the stored item has to be used, as the local one has been moved from. The
        // group and the first sample work on the copy in the map.
        MonitoredItem& placed = s->items.emplace(item.id, std::move(item)).first->second;
        ++monitoredItems_;
        placeInGroup(*s, placed, r.now);
        if (placed.mode != 0)
            sampleOne(*s, placed, nowDateTime());
    }
    e.i32(0);
    respond(r, msg);
}

// Changes the settings of existing items, one result for each. The monitoring mode, the queued
// values that still fit and the last reported value are kept. No sample is taken here; the next
// one comes with the item's group.
void ServerCore::modifyMonitoredItems(Request& r, Decoder& d) {
    std::uint32_t subscriptionId = d.u32();
    std::int32_t timestamps = d.i32();
    // 24 bytes is the smallest encoding of one element: 4 for the item id and 20 for the
    // parameters.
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
        StatusCode status = kBadMonitoredItemIdInvalid;
        if (it != s->items.end()) {
            status = applyParameters(it->second, *s, p.filter, p.samplingInterval, p.queueSize,
                                     p.discardOldest);
            if (status == kGood) {
                it->second.clientHandle = p.clientHandle;
                it->second.timestamps = TimestampsToReturn(timestamps);
                placeInGroup(*s, it->second, r.now);
            }
        }
        e.status(status);
        // kGood implies that the item was found, so the iterator is dereferenced only when it is
        // valid.
        e.f64(status == kGood ? it->second.samplingInterval : 0);
        e.u32(status == kGood ? it->second.queueSize : 0);
        e.nullExtensionObject();
    }
    e.i32(0);
    respond(r, msg);
}

// Mode 0 disables an item, 1 samples and queues without reporting, 2 samples and reports. Disabled
// items stay in their group, where sampleGroup passes over them.
void ServerCore::setMonitoringMode(Request& r, Decoder& d) {
    std::uint32_t subscriptionId = d.u32();
    std::int32_t mode = d.i32();
    auto ids = d.uint32Array();
    Subscription* s = ownSubscription(r, subscriptionId);
    if (!s)
        return fault(r, kBadSubscriptionIdInvalid);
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
        // Disabling throws away the queue and the last value, so that enabling the item again
        // reports its value afresh. The ready flag stays as it is, because the id may still be in
        // the ready list.
        if (mode == 0) {
            item.queue.clear();
            item.hasLast = false;
            item.lastVersion = ~std::uint64_t(0);
        }
        // The old mode has to be read before it is overwritten, and the new one set before
        // sampleOne runs, because offer looks at it to decide whether the item is ready.
        bool wasDisabled = item.mode == 0;
        item.mode = mode;
        if (wasDisabled && mode != 0)
            sampleOne(*s, item, nowDateTime());
        // Going from mode 1 to 2 releases the values queued so far. The ready flag keeps the id
        // from being listed twice when the sample just taken has already listed it.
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

// --- sampling ----------------------------------------------------------------------------------

void ServerCore::sampleOne(Subscription& s, MonitoredItem& item, DateTime now) {
    DataValue dv;
    if (item.node.leaf && item.attributeId == kAttrValue) {
        auto access = space_.access();
        dv = NodeModel::leafValue(access, *item.node.leaf);
        item.lastVersion = item.node.leaf->version();
    } else {
        dv = nodes_.read(item.node, item.attributeId, kTsSource);
    }
    dv.serverTimestamp = now;
    offer(s, item, std::move(dv));
}

// Samples one group and tidies its list in the same pass: ids of deleted or moved items are
// squeezed out by copying the others forward. Leaves whose version hasn't moved are skipped
// without copying their value. All values of a pass share one server timestamp.
void ServerCore::sampleGroup(Subscription& s, std::int64_t key, Subscription::Group& g,
                             Clock::time_point now) {
    DateTime stamp = nowDateTime();
    // The pointers stay valid for the whole function, as nothing here adds items to s.items or
    // erases them.
    std::vector<MonitoredItem*> leaves;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < g.items.size(); ++i) {
        auto it = s.items.find(g.items[i]);
        if (it == s.items.end() || it->second.groupKey != key)
            continue;  // deleted, or moved to another group
        g.items[kept++] = g.items[i];
        MonitoredItem& item = it->second;
        if (item.mode == 0)
            continue;
        if (item.node.leaf && item.attributeId == kAttrValue) {
            // Without a last value the version says nothing, so the leaf is read in any case. This
            // is how new values are forced after a transfer.
            if (!item.hasLast || item.node.leaf->version() != item.lastVersion)
                leaves.push_back(&item);
        } else {
            sampleOne(s, item, stamp);
        }
    }
    g.items.resize(kept);

    // Changed leaves are copied in batches, each under one short hold of the lock.
    constexpr std::size_t kBatch = 256;
    std::vector<DataValue> values;
    // 600 changed leaves are copied in runs of 256, 256 and 88. The comparison and queueing in
    // offer happen after each hold has ended.
    for (std::size_t start = 0; start < leaves.size(); start += kBatch) {
        std::size_t end = std::min(leaves.size(), start + kBatch);
        values.clear();
        {
            auto access = space_.access();
            for (std::size_t i = start; i < end; ++i) {
                values.push_back(NodeModel::leafValue(access, *leaves[i]->node.leaf));
                leaves[i]->lastVersion = leaves[i]->node.leaf->version();
            }
        }
        for (std::size_t i = start; i < end; ++i) {
            values[i - start].serverTimestamp = stamp;
            offer(s, *leaves[i], std::move(values[i - start]));
        }
    }
    auto interval = std::chrono::milliseconds(key);
    // Adding to the planned time keeps the rhythm free of drift. For an interval of 100 due at
    // 1000, a pass at 1030 plans 1100. A pass at 1250 would plan 1100, already past, so it plans
    // 1350 and the missed samples aren't made up.
    g.nextSample += interval;
    if (g.nextSample <= now)
        g.nextSample = now + interval;
}

// Decides whether a sample is a change, and if so queues it and marks the item ready. The
// comparison is with the last value that was accepted, not the last one sampled, so a slow drift
// adds up: with a deadband of 0.5, samples of 10.0, 10.3 and 10.6 report the first and the third.
// A first sample is always accepted.
void ServerCore::offer(Subscription& s, MonitoredItem& item, DataValue dv) {
    if (item.hasLast) {
        bool changed = dv.status != item.last.status;
        if (!changed && item.trigger >= 1) {
            // The deadband counts only when both values are floats; otherwise any difference is a
            // change. A difference equal to the deadband isn't reported.
            if (item.deadband > 0 && isFloat(dv.value) && isFloat(item.last.value))
                changed =
                    std::fabs(double(floatOf(dv.value)) - floatOf(item.last.value)) > item.deadband;
            else
                changed = dv.value != item.last.value;
        }
        if (!changed && item.trigger == 2)
            changed = dv.sourceTimestamp != item.last.sourceTimestamp;
        if (!changed)
            return;
    }
    // Saved before the timestamps are cleared and the overflow bits set, so that later comparisons
    // see the value as it was sampled.
    item.last = dv;
    item.hasLast = true;

    if (item.timestamps == kTsServer || item.timestamps == kTsNeither)
        dv.sourceTimestamp = 0;
    if (item.timestamps == kTsSource || item.timestamps == kTsNeither)
        dv.serverTimestamp = 0;
    // A full queue loses one entry and marks the gap. With three places holding a, b, c and a new
    // d, discardOldest gives b, c, d with the bits on b; the other policy gives a, b, d with the
    // bits on d. A queue of one simply holds the latest value and is never marked.
    if (item.queue.size() >= item.queueSize) {
        if (item.discardOldest) {
            item.queue.erase(item.queue.begin());
            if (item.queueSize > 1)
                item.queue.front().status |= kOverflowBits;
        } else {
            item.queue.pop_back();
            if (item.queueSize > 1)
                dv.status |= kOverflowBits;
        }
    }
    item.queue.push_back(std::move(dv));
    // Only reporting items enter the ready list. In mode 1 the values wait in the queue until
    // setMonitoringMode lists the item.
    if (item.mode == 2 && !item.ready) {
        item.ready = true;
        s.readyItems.push_back(item.id);
    }
}

// --- publishing --------------------------------------------------------------------------------

bool ServerCore::takePublish(Session& session, PendingPublish& out) {
    while (!session.publishQueue.empty()) {
        out = std::move(session.publishQueue.front());
        session.publishQueue.pop_front();
        if (channel(out.channelId))
            return true;
    }
    return false;
}

// Writes the header itself from the stored request, because a Publish is usually answered long
// after its Request is gone. The notification arrives already encoded and is appended as it is,
// between the more flag and the acknowledgement results. A null list is sent as an empty one.
void ServerCore::encodePublishResponse(
    std::string& msg, const PendingPublish& p, std::uint32_t subscriptionId,
    const std::deque<std::pair<std::uint32_t, std::string>>* available, bool more,
    const std::string& notification) {
    Encoder e(msg);
    e.typeId(enc::PublishResponse);
    e.responseHeader(p.requestHandle, kGood);
    e.u32(subscriptionId);
    e.i32(available ? static_cast<std::int32_t>(available->size()) : 0);
    if (available)
        for (const auto& m : *available)
            e.u32(m.first);
    e.boolean(more);
    msg += notification;
    encodeResults(e, p.ackResults);
}

// Answers one Publish request with as many queued values as fit, or with a keep-alive if there are
// none. Returns false, changing nothing in the subscription, when no request can be used.
// Otherwise it restarts both counters and leaves late set if data remains.
bool ServerCore::sendNotifications(Subscription& s, Session& session) {
    PendingPublish p;
    if (!takePublish(session, p))
        return false;

    std::string items;
    Encoder ie(items);
    std::uint32_t count = 0;
    // Room for the notifications in the largest response the client takes; the headers, the
    // available sequence numbers and the acknowledgement results need the rest.
    SecureChannel& ch = *channel(p.channelId);
    // The extra 1 is for the message about to join the retransmission queue. With 10 messages kept
    // and 2 acknowledgements this is 256 + 4 * 13 = 308 bytes.
    std::size_t overhead = 256 + 4 * (s.retransmission.size() + 1 + p.ackResults.size());
    std::size_t room = ch.maxResponseSize() > overhead ? ch.maxResponseSize() - overhead : 0;
    if (s.publishingEnabled) {
        std::size_t done = 0;
        bool full = false;
        for (; !full && done < s.readyItems.size() && count < s.maxNotificationsPerPublish;
             ++done) {
            auto it = s.items.find(s.readyItems[done]);
            // Deleted items and items no longer reporting leave the list here. Clearing the flag
            // lets an item be listed again when it returns to mode 2.
            if (it == s.items.end() || it->second.mode != 2) {
                if (it != s.items.end())
                    it->second.ready = false;
                continue;
            }
            MonitoredItem& item = it->second;
            std::size_t take = 0;
            for (; take < item.queue.size() && count < s.maxNotificationsPerPublish; ++take) {
                // A DataValue takes at most 23 bytes besides its Variant's payload.
                if (items.size() + 28 + item.queue[take].value.payload.size() > room) {
                    full = true;
                    break;
                }
                ie.u32(item.clientHandle);
                ie.dataValue(item.queue[take]);
                ++count;
            }
            // Sent values go, the rest keep their order. If some remain, the break skips the
            // ++done of the loop, so the item stays at the head of the list with its flag set and
            // the next message goes on from there.
            item.queue.erase(item.queue.begin(), item.queue.begin() + take);
            if (!item.queue.empty())
                break;  // the rest goes in the next message
            item.ready = false;
        }
        s.readyItems.erase(s.readyItems.begin(), s.readyItems.begin() + done);
    }
    bool more = s.publishingEnabled && !s.readyItems.empty();

    std::string notification;
    Encoder ne(notification);
    std::uint32_t sequence = s.nextSequence;
    ne.u32(sequence);
    ne.dateTime(nowDateTime());
    if (count == 0) {
        ne.i32(0);  // a keep-alive: it announces the next sequence number without using it
    } else {
        std::string body;
        Encoder be(body);
        be.i32(static_cast<std::int32_t>(count));
        body += items;
        be.i32(0);
        ne.i32(1);
        ne.extensionObject({NodeId(0, enc::DataChangeNotification), 1, std::move(body)});
        // Only a message with data uses up its number and is kept for Republish. It is stored
        // before the response is encoded, so its own number is among those listed as available.
        // Beyond the limit the oldest messages are dropped.
        s.nextSequence = nextSequence(s.nextSequence);
        s.retransmission.emplace_back(sequence, notification);
        while (s.retransmission.size() > info_.limits.retransmissionQueueSize)
            s.retransmission.pop_front();
    }
    std::string msg;
    encodePublishResponse(msg, p, s.id, &s.retransmission, more, notification);
    ch.sendResponse(p.requestId, p.requestHandle, msg);
    s.keepAliveCounter = s.maxKeepAliveCount;
    s.lifetimeCounter = s.lifetimeCount;
    s.messageSent = true;
    s.late = more;
    return true;
}

// Sends one waiting status change under the sequence number noted when it arose. The test for a
// waiting change must come before takePublish, or a request would be used up for nothing. The
// message isn't kept for Republish; its subscription may no longer exist.
bool ServerCore::sendStatusChange(Session& session) {
    PendingPublish p;
    if (session.statusChanges.empty() || !takePublish(session, p))
        return false;
    const Session::StatusChange change = session.statusChanges.front();
    session.statusChanges.pop_front();
    std::string body;
    Encoder be(body);
    be.status(change.status);
    be.byte(0);  // no diagnostic info
    std::string notification;
    Encoder ne(notification);
    ne.u32(change.sequence);
    ne.dateTime(nowDateTime());
    ne.i32(1);
    ne.extensionObject({NodeId(0, enc::StatusChangeNotification), 1, std::move(body)});
    std::string msg;
    encodePublishResponse(msg, p, change.subscriptionId, nullptr, false, notification);
    channel(p.channelId)->sendResponse(p.requestId, p.requestHandle, msg);
    return true;
}

// Uses up waiting Publish requests in order of urgency: status changes first, then late
// subscriptions. It is called whenever a request arrives or a subscription leaves the session, and
// does nothing if no work or no request is waiting.
void ServerCore::servePublishQueue(Session& session) {
    while (sendStatusChange(session)) {
    }
    // Late subscriptions first by priority, then in order of creation.
    std::vector<Subscription*> late;
    for (auto id : session.subscriptions) {
        auto it = subscriptions_.find(id);
        if (it != subscriptions_.end() && it->second->late)
            late.push_back(it->second.get());
    }
    std::stable_sort(late.begin(), late.end(), [](const Subscription* a, const Subscription* b) {
        return a->priority > b->priority;
    });
    // Each subscription sends message after message until its data is out or the requests are used
    // up, so one of higher priority can take them all. The others stay late and are served by a
    // later request.
    for (Subscription* s : late)
        while (s->late && sendNotifications(*s, session)) {
        }
    // With nothing left that could ever answer them, the remaining requests are refused rather
    // than held until their deadline.
    if (session.subscriptions.empty() && session.statusChanges.empty()) {
        PendingPublish p;
        while (takePublish(session, p))
            channel(p.channelId)
                ->sendServiceFault(p.requestId, p.requestHandle, kBadNoSubscription);
    }
}

// Handles the acknowledgements, queues the request and lets servePublishQueue answer it if
// something is late. Otherwise it waits for a publishing cycle. The acknowledgement results travel
// with the queued request and are sent in its response.
void ServerCore::publish(Request& r, Decoder& d) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> acks(d.arrayLength(8));
    for (auto& a : acks) {
        a.first = d.u32();
        a.second = d.u32();
    }
    Session& session = *r.session;
    // A session without subscriptions may still publish while a status change waits; this is how a
    // client learns that its last subscription timed out.
    if (session.subscriptions.empty() && session.statusChanges.empty())
        return fault(r, kBadNoSubscription);
    // The deadline starts at the maximum, so a request without a timeout hint never expires in
    // tick.
    PendingPublish p{r.channel.id(), r.requestId, r.handle, Clock::time_point::max(), {}};
    for (const auto& ack : acks) {
        std::uint32_t sequence = ack.second;
        Subscription* s = ownSubscription(r, ack.first);
        StatusCode status = kBadSubscriptionIdInvalid;
        if (s) {
            auto it = std::find_if(s->retransmission.begin(), s->retransmission.end(),
                                   [&](const auto& m) { return m.first == sequence; });
            status = it == s->retransmission.end() ? kBadSequenceNumberUnknown : kGood;
            if (it != s->retransmission.end())
                s->retransmission.erase(it);
        }
        p.ackResults.push_back(status);
    }
    if (session.publishQueue.size() >= info_.limits.maxPublishRequestsPerSession)
        return fault(r, kBadTooManyPublishRequests);
    if (r.timeoutHint != 0)
        p.deadline = r.now + std::chrono::milliseconds(r.timeoutHint);
    // One request shows that the client is alive, so it restarts the lifetime of all subscriptions
    // of the session, not just of the one it will serve.
    for (auto id : session.subscriptions)
        subscriptions_.at(id)->lifetimeCounter = subscriptions_.at(id)->lifetimeCount;
    session.publishQueue.push_back(std::move(p));
    servePublishQueue(session);
}

// Sends a kept notification again, byte for byte, with its old sequence number and time. The
// message stays in the queue until it is acknowledged or pushed out by newer ones.
void ServerCore::republish(Request& r, Decoder& d) {
    std::uint32_t subscriptionId = d.u32();
    std::uint32_t sequence = d.u32();
    Subscription* s = ownSubscription(r, subscriptionId);
    if (!s)
        return fault(r, kBadSubscriptionIdInvalid);
    auto it = std::find_if(s->retransmission.begin(), s->retransmission.end(),
                           [&](const auto& m) { return m.first == sequence; });
    if (it == s->retransmission.end())
        return fault(r, kBadMessageNotAvailable);
    std::string msg = begin(enc::RepublishResponse, r);
    msg += it->second;
    respond(r, msg);
}

// One publishing cycle. A message is due when there is data, when none has been sent yet, or when
// the keep-alive count has run down. With a count of 3 and no data, two cycles count down to 1 and
// the third sends. A due message without a request marks the subscription late, so the next
// Publish is answered at once.
void ServerCore::publishCycle(Subscription& s, Clock::time_point now) {
    Session& session = sessions_.at(s.sessionIndex);
    bool hasData = s.publishingEnabled && !s.readyItems.empty();
    bool due = hasData || !s.messageSent || s.keepAliveCounter <= 1;
    bool sent = due && sendNotifications(s, session);
    if (due && !sent)
        s.late = true;
    if (!due)
        --s.keepAliveCounter;
    // The lifetime runs down in every cycle the client left without a Publish request.
    if (!sent && session.publishQueue.empty() && s.lifetimeCounter > 0)
        --s.lifetimeCounter;
    auto interval = std::chrono::microseconds(std::int64_t(s.publishingInterval * 1000));
    // The same catching up as for sampling groups: missed cycles are skipped, not repeated.
    s.nextPublish += interval;
    if (s.nextPublish <= now)
        s.nextPublish = now + interval;
}

// Does all the timed work that is due and returns when it next wants to be called, at most one
// second ahead. Expired sessions go first, then each subscription samples before it publishes, so
// that fresh values leave in the same cycle. Publish deadlines come last, after the cycles have
// had a chance to use the requests.
Clock::time_point ServerCore::tick(Clock::time_point now) {
    Clock::time_point next = now + std::chrono::seconds(1);

    for (auto it = deferred_.begin(); it != deferred_.end();) {
        if (now < it->due) {
            next = std::min(next, it->due);
            ++it;
            continue;
        }
        if (auto* ch = channel(it->channelId))
            ch->sendServiceFault(it->requestId, it->requestHandle, it->status);
        it = deferred_.erase(it);
    }

    // Collected first and deleted afterwards, so that sessions_ isn't changed while it is being
    // walked.
    std::vector<std::uint32_t> expired;
    for (auto& [index, session] : sessions_) {
        auto timeout = std::chrono::microseconds(std::int64_t(session.timeout * 1000));
        if (now - session.lastActivity > timeout) {
            if (session.activated)
                tlog::info("OPC UA: session of %s timed out", session.user.c_str());
            expired.push_back(index);
        } else
            next = std::min(next, session.lastActivity + timeout);
    }
    counted_.sessionTimeoutCount += static_cast<std::uint32_t>(expired.size());
    for (auto index : expired)
        deleteSession(index);

    // Works from a copy of the ids and looks each one up again, because a subscription may be
    // removed inside the loop.
    std::vector<std::uint32_t> ids;
    ids.reserve(subscriptions_.size());
    for (const auto& entry : subscriptions_)
        ids.push_back(entry.first);
    for (auto id : ids) {
        auto it = subscriptions_.find(id);
        if (it == subscriptions_.end())
            continue;
        Subscription& s = *it->second;
        for (auto g = s.groups.begin(); g != s.groups.end();) {
            if (now >= g->second.nextSample)
                sampleGroup(s, g->first, g->second, now);
            // A group becomes empty only when sampleGroup has dropped its last id, so groups of
            // deleted items linger until their next sample time.
            if (g->second.items.empty()) {
                g = s.groups.erase(g);
                continue;
            }
            next = std::min(next, g->second.nextSample);
            ++g;
        }
        if (now >= s.nextPublish) {
            publishCycle(s, now);
            // The lifetime ran out: the client left too many cycles without a Publish request.
            // With a count of 30 and an interval of one second this takes about 30 seconds. The
            // session index is copied first because s is destroyed by the removal, and the status
            // change waits for the session's next request.
            if (s.lifetimeCounter == 0) {
                std::uint32_t sessionIndex = s.sessionIndex;
                removeSubscription(id, kBadTimeout);
                servePublishQueue(sessions_.at(sessionIndex));
                continue;
            }
        }
        next = std::min(next, s.nextPublish);
    }

    for (auto& [index, session] : sessions_) {
        for (auto it = session.publishQueue.begin(); it != session.publishQueue.end();) {
            if (it->deadline > now) {
                next = std::min(next, it->deadline);
                ++it;
                continue;
            }
            if (auto* ch = channel(it->channelId))
                ch->sendServiceFault(it->requestId, it->requestHandle, kBadTimeout);
            it = session.publishQueue.erase(it);
        }
    }
    return next;
}

}  // namespace opckit::ua
