// Condition states and the methods' rules.
#include "serving/opcua/ua_conditions.h"

#include <algorithm>

#include "serving/opcua/ua_units.h"

namespace serving::opcua {

namespace {

Variant byteString(const std::string& bytes) {
    Variant v;
    v.mask = id::ByteString;
    Encoder(v.payload).byteString(bytes);
    return v;
}

LocalizedText stateText(bool on, const char* yes, const char* no) {
    return {"en", on ? yes : no};
}

}  // namespace

Event Condition::event(DateTime receiveTime) const {
    Event e;
    e.type = type;
    e.conditionId = id;
    e.set("EventId", byteString(eventId));
    e.set("EventType", Variant::nodeId(NodeId(0, type)));
    e.set("SourceNode", Variant::nodeId(source));
    e.set("SourceName", Variant::string(sourceName));
    e.set("Time", Variant::dateTime(time));
    e.set("ReceiveTime", Variant::dateTime(receiveTime));
    e.set("Message", Variant::localizedText(message));
    e.set("Severity", Variant::uint16(severity));
    e.set("ConditionName", Variant::string(name));
    e.set("BranchId", Variant::nodeId(NodeId()));
    e.set("Retain", Variant::boolean(retain()));
    e.set("EnabledState", Variant::localizedText(stateText(enabled, "Enabled", "Disabled")));
    e.set("EnabledState/Id", Variant::boolean(enabled));
    const bool system = type == id::SystemOffNormalAlarmType;
    e.set("ConditionClassId", Variant::nodeId(NodeId(0, system ? id::SystemConditionClassType
                                                               : id::ProcessConditionClassType)));
    e.set("ConditionClassName", Variant::localizedText({"en", system ? "System" : "Process"}));
    e.set("Quality", Variant::statusCode(kGood));
    e.set("LastSeverity", Variant::uint16(severity));
    e.set("Comment", Variant::localizedText(comment));
    e.set("ClientUserId", Variant::string(clientUserId));
    e.set("AckedState", Variant::localizedText(stateText(acked, "Acknowledged", "Unacknowledged")));
    e.set("AckedState/Id", Variant::boolean(acked));
    e.set("ConfirmedState",
          Variant::localizedText(stateText(confirmed, "Confirmed", "Unconfirmed")));
    e.set("ConfirmedState/Id", Variant::boolean(confirmed));
    e.set("ActiveState", Variant::localizedText(stateText(active, "Active", "Inactive")));
    e.set("ActiveState/Id", Variant::boolean(active));
    e.set("InputNode", Variant::nodeId(NodeId()));
    e.set("SuppressedOrShelved", Variant::boolean(false));
    if (isEventSubtype(type, id::LimitAlarmType)) {
        e.set("HighLimit", Variant::float64(highLimit));
        e.set("LowLimit", Variant::float64(lowLimit));
        // The channel's unit, as its value variable gives it: limits mean little without it.
        if (!units.empty()) {
            e.set("EngineeringUnits",
                  Variant::extensionObject(enc::EUInformation,
                                           encodeEuInformation(engineeringUnit(units))));
        }
    }
    if (type == id::ExclusiveLimitAlarmType && limit != 0) {
        e.set("LimitState/CurrentState",
              Variant::localizedText({"en", limit > 0 ? "High" : "Low"}));
        e.set("LimitState/CurrentState/Id",
              Variant::nodeId(NodeId(0, limit > 0 ? id::LimitStateHigh : id::LimitStateLow)));
    }
    return e;
}

Condition& Conditions::add(Condition c) {
    std::string key = c.id.text;
    auto [it, added] = byId_.try_emplace(key, std::move(c));
    if (added) {
        it->second.eventId = newEventId();
    }
    return it->second;
}

Condition* Conditions::find(const NodeId& id) {
    if (id.kind != NodeId::Kind::String) {
        return nullptr;
    }
    auto it = byId_.find(id.text);
    return it != byId_.end() && it->second.id == id ? &it->second : nullptr;
}

const Condition* Conditions::find(const NodeId& id) const {
    return const_cast<Conditions*>(this)->find(id);
}

std::vector<const Condition*> Conditions::of(const NodeId& source) const {
    std::vector<const Condition*> out;
    for (const auto& [key, c] : byId_) {
        if (c.source == source) {
            out.push_back(&c);
        }
    }
    return out;
}

void Conditions::changed(Condition& c, DateTime when) {
    // Enough for the notifications a client may still be showing when it acknowledges.
    constexpr std::size_t kEpisodeIds = 16;
    c.time = when;
    c.eventId = newEventId();
    if (c.episode.size() == kEpisodeIds) {
        c.episode.erase(c.episode.begin());
    }
    c.episode.push_back(c.eventId);
}

bool Conditions::setActive(Condition& c, bool active, const std::string& message, DateTime when) {
    if (c.active == active) {
        return false;
    }
    c.active = active;
    c.message = {"en", message};
    if (!c.enabled) {
        return false;
    }
    if (active) {
        c.acked = c.confirmed = false;
        c.episode.clear();
    }
    changed(c, when);
    return true;
}

bool Conditions::restate(Condition& c, const std::string& message, DateTime when) {
    c.message = {"en", message};
    if (!c.enabled) {
        return false;
    }
    changed(c, when);
    return true;
}

StatusCode Conditions::enable(Condition& c, DateTime when) {
    if (c.enabled) {
        return kBadConditionAlreadyEnabled;
    }
    c.enabled = true;
    c.acked = c.confirmed = !c.active;
    c.episode.clear();
    changed(c, when);
    return kGood;
}

StatusCode Conditions::disable(Condition& c, DateTime when) {
    if (!c.enabled) {
        return kBadConditionAlreadyDisabled;
    }
    c.enabled = false;
    c.acked = c.confirmed = true;
    changed(c, when);
    return kGood;
}

StatusCode Conditions::record(Condition& c, bool Condition::*state, StatusCode already,
                              const std::string& eventId, const LocalizedText& comment,
                              const std::string& user, DateTime when) {
    if (!c.enabled) {
        return kBadConditionDisabled;
    }
    if (std::find(c.episode.begin(), c.episode.end(), eventId) == c.episode.end()) {
        return kBadEventIdUnknown;
    }
    if (state && c.*state) {
        return already;
    }
    if (state) {
        c.*state = true;
    }
    c.comment = comment;
    c.clientUserId = user;
    changed(c, when);
    return kGood;
}

StatusCode Conditions::acknowledge(Condition& c, const std::string& eventId,
                                   const LocalizedText& comment, const std::string& user,
                                   DateTime when) {
    return record(c, &Condition::acked, kBadConditionBranchAlreadyAcked, eventId, comment, user,
                  when);
}

StatusCode Conditions::confirm(Condition& c, const std::string& eventId,
                               const LocalizedText& comment, const std::string& user,
                               DateTime when) {
    return record(c, &Condition::confirmed, kBadConditionBranchAlreadyConfirmed, eventId, comment,
                  user, when);
}

StatusCode Conditions::addComment(Condition& c, const std::string& eventId,
                                  const LocalizedText& comment, const std::string& user,
                                  DateTime when) {
    return record(c, nullptr, kGood, eventId, comment, user, when);
}

std::vector<const Condition*> Conditions::retained() const {
    std::vector<const Condition*> out;
    for (const auto& [key, c] : byId_) {
        if (c.retain()) {
            out.push_back(&c);
        }
    }
    return out;
}

std::size_t Conditions::activeCount() const {
    std::size_t n = 0;
    for (const auto& [key, c] : byId_) {
        n += c.active && c.enabled;
    }
    return n;
}

}  // namespace serving::opcua
