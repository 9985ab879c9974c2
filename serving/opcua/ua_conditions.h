// The conditions the endpoint serves, each with its own ConditionId and the state machines of
// an alarm (enabled, active, acknowledged, confirmed; retained while enabled and any asks for
// attention), and the changes a client makes through the condition methods. Owned by the server
// core; only its network thread touches them. What makes a condition active is decided elsewhere
// (see ConditionWatcher); here it only moves from state to state and says what event each move is.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "serving/opcua/ua_events.h"

namespace serving::opcua {

struct Condition {
    NodeId id;
    std::uint32_t type = id::SystemOffNormalAlarmType;
    NodeId source;           // the folder of the device it is about
    std::string sourceName;  // its item path
    std::string name;        // ConditionName
    std::uint16_t severity = 800;
    // A disabled condition follows its source silently and raises no event until enabled.
    bool enabled = true;
    bool active = false;
    bool acked = true;
    bool confirmed = true;
    LocalizedText message;
    LocalizedText comment;
    std::string clientUserId;  // who last commented, acknowledged or confirmed
    DateTime time = 0;         // of the last change of state
    std::string eventId;       // of the last event it raised
    // The EventIds of its events since it last became active, the last one last (a few): a
    // client acknowledges the notification it showed, which a newer one may have followed.
    std::vector<std::string> episode;
    // A limit alarm's: its limits and which it is beyond (1 high, -1 low, 0 none).
    double lowLimit = 0, highLimit = 0;
    int limit = 0;
    std::u16string units;  // a limit alarm's: its channel's unit, as the device names it

    bool retain() const { return enabled && (active || !acked || !confirmed); }
    // The event its present state is: every field the served types declare.
    Event event(DateTime receiveTime) const;
};

class Conditions {
  public:
    // Adds a condition (inactive, acknowledged, confirmed) unless one with its id exists.
    Condition& add(Condition c);
    Condition* find(const NodeId& id);
    const Condition* find(const NodeId& id) const;
    // The conditions about `source`, in id order.
    std::vector<const Condition*> of(const NodeId& source) const;
    // A condition that becomes active wants acknowledging and confirming; one that goes
    // inactive keeps what it wanted. Returns whether an event is due (the state changed while
    // enabled: then it has a new EventId).
    bool setActive(Condition& c, bool active, const std::string& message, DateTime when);
    // An active condition whose state moved within being active (a limit alarm gone from
    // high to low): a new event with the new message, what it wanted kept. Returns whether an
    // event is due (it is enabled).
    bool restate(Condition& c, const std::string& message, DateTime when);
    // Enable and Disable: Good (and a new EventId, its event due), or the status that refuses.
    // Disabled, nothing is pending; enabled again, an active condition asks for attention
    // afresh, since nobody saw what it did meanwhile.
    StatusCode enable(Condition& c, DateTime when);
    StatusCode disable(Condition& c, DateTime when);
    // The condition methods: Good (and a new EventId), or the status that refuses the call.
    // `eventId` must be one of the condition's events since it became active; a disabled
    // condition refuses all.
    StatusCode acknowledge(Condition& c, const std::string& eventId, const LocalizedText& comment,
                           const std::string& user, DateTime when);
    StatusCode confirm(Condition& c, const std::string& eventId, const LocalizedText& comment,
                       const std::string& user, DateTime when);
    StatusCode addComment(Condition& c, const std::string& eventId, const LocalizedText& comment,
                          const std::string& user, DateTime when);
    // Those a refresh sends: every condition retained, in id order.
    std::vector<const Condition*> retained() const;
    std::size_t activeCount() const;

  private:
    void changed(Condition& c, DateTime when);
    // A method's change: `state` (none for a comment) set unless it already was.
    StatusCode record(Condition& c, bool Condition::*state, StatusCode already,
                      const std::string& eventId, const LocalizedText& comment,
                      const std::string& user, DateTime when);
    std::map<std::string, Condition> byId_;  // keyed by the id's text
};

}  // namespace serving::opcua
