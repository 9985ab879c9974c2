// Monitored items on EventNotifiers: their filters, the events queued for them, and the
// refresh that brackets the active conditions between RefreshStart and RefreshEnd.
#include <algorithm>
#include <cstring>

#include "serving/opcua/ua_services.h"

namespace serving::opcua {

namespace {

// Events come in bursts (a bus going quiet raises one per device), so an item that leaves the
// size to the server keeps more of them than a data item keeps values.
constexpr std::uint32_t kDefaultEventQueue = 1000;

}  // namespace

StatusCode ServerCore::applyEventParameters(MonitoredItem& item, const MonitoringParameters& p,
                                            ExtensionObject& filterResult) {
    const DataValue notifier = nodes_.read(item.node, kAttrEventNotifier, kTsNeither);
    if (notifier.value.payload.empty() || (notifier.value.payload[0] & 1) == 0) {
        return kBadNotSupported;  // an object that raises no events
    }
    const ExtensionObject& filter = p.filter;
    if (filter.typeId.isNs0(enc::DataChangeFilter) || filter.typeId.isNs0(enc::AggregateFilter)) {
        return kBadFilterNotAllowed;
    }
    if (!filter.typeId.isNs0(enc::EventFilter) || filter.encoding != 1) {
        return kBadEventFilterInvalid;
    }
    EventFilter decoded;
    try {
        decoded = decodeEventFilter(filter.body);
    } catch (const DecodeError&) {
        return kBadEventFilterInvalid;
    }
    EventFilterResult checked = checkEventFilter(decoded);
    if (!checked.allGood() || checked.status != kGood) {
        filterResult = {NodeId(0, enc::EventFilterResult), 1, encodeFilterResult(checked)};
    }
    if (checked.status != kGood) {
        return checked.status;
    }
    item.eventFilter = std::make_shared<const EventFilter>(std::move(decoded));
    item.samplingInterval = 0;
    const std::uint32_t most = info_.limits.maxQueueSize;
    item.queueSize =
        p.queueSize == 0 ? std::min(kDefaultEventQueue, most) : std::min(p.queueSize, most);
    item.discardOldest = p.discardOldest;
    while (item.events.size() > item.queueSize) {
        item.events.erase(p.discardOldest ? item.events.begin() : item.events.end() - 2);
    }
    return kGood;
}

void ServerCore::queueEvent(Subscription& s, MonitoredItem& item, std::vector<Variant> fields) {
    if (item.mode == 0) {
        return;
    }
    if (item.events.size() >= item.queueSize) {
        if (!item.discardOldest) {
            return;
        }
        item.events.erase(item.events.begin());
    }
    item.events.push_back(std::move(fields));
    if (item.mode == 2 && !item.ready) {
        item.ready = true;
        s.readyItems.push_back(item.id);
    }
}

void ServerCore::raiseEvent(const Event& e, const NodeId& notifier) {
    if (history::EventLog* log = info_.history ? info_.history->events() : nullptr) {
        const Variant time = e.field("Time");
        DateTime when = nowDateTime();
        if (time.type() == id::DateTime && time.payload.size() == sizeof when) {
            std::memcpy(&when, time.payload.data(), sizeof when);
        }
        log->append(when, notifierKey(notifier), encodeStoredEvent(e));
    }
    for (auto& [subscriptionId, owned] : subscriptions_) {
        Subscription& s = *owned;
        std::size_t kept = 0;
        for (std::uint32_t id : s.eventItems) {
            auto it = s.items.find(id);
            if (it == s.items.end()) {
                continue;  // deleted
            }
            s.eventItems[kept++] = id;
            MonitoredItem& item = it->second;
            if (!hears(nodes_.nodeId(item.node), notifier)) {
                continue;
            }
            if (passes(*item.eventFilter, e)) {
                queueEvent(s, item, selectFields(*item.eventFilter, e));
            }
        }
        s.eventItems.resize(kept);
    }
}

void ServerCore::announceStart() {
    constexpr std::int32_t kServerStateRunning = 0;
    Event e =
        serverEvent(id::SystemStatusChangeEventType, "the server has started", 100, nowDateTime());
    e.set("SystemState", Variant::int32(kServerStateRunning));
    raiseEvent(e, NodeId(0, id::ServerObject));
}

void ServerCore::shutdown() {
    // A read under way would otherwise go on until the endpoint is taken down, after its
    // connection is gone.
    if (historyPool_) {
        historyPool_->stop();
    }
    constexpr std::int32_t kServerStateShutdown = 4;
    Event e = serverEvent(id::SystemStatusChangeEventType, "the server is shutting down", 500,
                          nowDateTime());
    e.set("SystemState", Variant::int32(kServerStateShutdown));
    raiseEvent(e, NodeId(0, id::ServerObject));
    for (auto& [subscriptionId, s] : subscriptions_) {
        auto session = sessions_.find(s->sessionIndex);
        if (session != sessions_.end() && s->publishingEnabled && !s->readyItems.empty()) {
            sendNotifications(*s, session->second);
        }
    }
}

void ServerCore::refreshConditions(Subscription& s, std::uint32_t onlyItem) {
    const DateTime now = nowDateTime();
    const Event start = serverEvent(id::RefreshStartEventType, "refresh of the conditions", 1, now);
    const Event end = serverEvent(id::RefreshEndEventType, "end of the refresh", 1, now);
    for (std::uint32_t id : s.eventItems) {
        auto it = s.items.find(id);
        if (it == s.items.end() || (onlyItem != 0 && id != onlyItem)) {
            continue;
        }
        MonitoredItem& item = it->second;
        // The brackets pass whatever the where clause says: a client needs both to know
        // which conditions are active.
        queueEvent(s, item, selectFields(*item.eventFilter, start));
        for (const Condition* c : conditions_.retained()) {
            const Event e = c->event(now);
            if (passes(*item.eventFilter, e)) {
                queueEvent(s, item, selectFields(*item.eventFilter, e));
            }
        }
        queueEvent(s, item, selectFields(*item.eventFilter, end));
    }
}

}  // namespace serving::opcua
