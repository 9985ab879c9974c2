// The event type tree and an event's fields.
#include "serving/opcua/ua_events.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>

namespace serving::opcua {

namespace {

struct TypeEntry {
    std::uint32_t type;
    std::uint32_t supertype;  // 0 for BaseEventType
};

const TypeEntry kEventTypes[] = {
    {id::BaseEventType, 0},
    {id::SystemEventType, id::BaseEventType},
    {id::SystemStatusChangeEventType, id::SystemEventType},
    {id::RefreshStartEventType, id::SystemEventType},
    {id::RefreshEndEventType, id::SystemEventType},
    {id::ConditionType, id::BaseEventType},
    {id::AcknowledgeableConditionType, id::ConditionType},
    {id::AlarmConditionType, id::AcknowledgeableConditionType},
    {id::LimitAlarmType, id::AlarmConditionType},
    {id::ExclusiveLimitAlarmType, id::LimitAlarmType},
    {id::DiscreteAlarmType, id::AlarmConditionType},
    {id::OffNormalAlarmType, id::DiscreteAlarmType},
    {id::SystemOffNormalAlarmType, id::OffNormalAlarmType},
};

const TypeEntry* find(std::uint32_t type) {
    for (const auto& e : kEventTypes) {
        if (e.type == type) {
            return &e;
        }
    }
    return nullptr;
}

}  // namespace

bool isEventType(std::uint32_t type) {
    return find(type) != nullptr;
}

bool isEventSubtype(std::uint32_t type, std::uint32_t of) {
    for (const TypeEntry* e = find(type); e; e = e->supertype ? find(e->supertype) : nullptr) {
        if (e->type == of) {
            return true;
        }
    }
    return false;
}

void Event::set(std::string path, Variant value) {
    for (auto& [p, v] : fields) {
        if (p == path) {
            v = std::move(value);
            return;
        }
    }
    fields.emplace_back(std::move(path), std::move(value));
}

Variant Event::field(std::string_view path) const {
    for (const auto& [p, v] : fields) {
        if (p == path) {
            return v;
        }
    }
    return {};
}

bool isEventNotifier(const NodeId& node) {
    if (node.isNs0(id::ServerObject)) {
        return true;
    }
    // The item namespace's folders have their paths as string ids; a condition's has a '#'.
    if (node.ns != 1 || node.kind != NodeId::Kind::String || node.text.empty() ||
        node.text.find('#') != std::string::npos) {
        return false;
    }
    return std::count(node.text.begin(), node.text.end(), '.') <= 1;
}

bool hears(const NodeId& watched, const NodeId& notifier) {
    if (watched.isNs0(id::ServerObject) || watched == notifier) {
        return true;
    }
    return watched.ns == notifier.ns && watched.kind == NodeId::Kind::String &&
           notifier.kind == NodeId::Kind::String && notifier.text.size() > watched.text.size() &&
           notifier.text.compare(0, watched.text.size(), watched.text) == 0 &&
           notifier.text[watched.text.size()] == '.';
}

namespace {
constexpr std::uint8_t kStoredEventFormat = 1;
}  // namespace

std::string encodeStoredEvent(const Event& e) {
    std::string out;
    Encoder enc(out);
    enc.byte(kStoredEventFormat);
    enc.u32(e.type);
    enc.nodeId(e.conditionId);
    enc.u32(static_cast<std::uint32_t>(e.fields.size()));
    for (const auto& [path, value] : e.fields) {
        enc.string(path);
        enc.byte(value.mask);
        enc.byteString(value.payload);
    }
    return out;
}

bool decodeStoredEvent(std::string_view data, Event& e) {
    try {
        Decoder d(data);
        if (d.byte() != kStoredEventFormat) {
            return false;
        }
        e.type = d.u32();
        e.conditionId = d.nodeId();
        const std::uint32_t count = d.u32();
        e.fields.clear();
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string path = d.string();
            Variant v;
            v.mask = d.byte();
            v.payload = d.byteString();
            e.fields.emplace_back(std::move(path), std::move(v));
        }
        return d.remaining() == 0;
    } catch (const DecodeError&) {
        return false;
    }
}

std::string notifierKey(const NodeId& notifier) {
    return notifier.kind == NodeId::Kind::String ? notifier.text : std::string();
}

std::string newEventId() {
    static const std::uint64_t kRun = [] {
        std::random_device random;
        return (std::uint64_t(random()) << 32) ^ random();
    }();
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t parts[2] = {kRun, ++counter};
    std::string out(16, '\0');
    std::memcpy(out.data(), parts, 16);
    return out;
}

Event serverEvent(std::uint32_t type, std::string_view message, std::uint16_t severity,
                  DateTime now) {
    Event e;
    e.type = type;
    Variant eventId;
    eventId.mask = id::ByteString;
    Encoder(eventId.payload).byteString(newEventId());
    e.set("EventId", std::move(eventId));
    e.set("EventType", Variant::nodeId(NodeId(0, type)));
    e.set("SourceNode", Variant::nodeId(NodeId(0, id::ServerObject)));
    e.set("SourceName", Variant::string("Server"));
    e.set("Time", Variant::dateTime(now));
    e.set("ReceiveTime", Variant::dateTime(now));
    e.set("Message", Variant::localizedText({"en", std::string(message)}));
    e.set("Severity", Variant::uint16(severity));
    return e;
}

}  // namespace serving::opcua
