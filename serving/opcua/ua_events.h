// Events as the endpoint raises them: the event types it knows with their supertypes, and one
// event's fields by browse path, for filters to test and select. Plain values; the endpoint's
// network thread builds and reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serving/opcua/ua_binary.h"

namespace serving::opcua {

namespace id {
constexpr std::uint32_t BaseEventType = 2041, SystemEventType = 2130, RefreshStartEventType = 2787,
                        RefreshEndEventType = 2788, AcknowledgeableConditionType = 2881,
                        AlarmConditionType = 2915, LimitAlarmType = 2955,
                        ExclusiveLimitAlarmType = 9341, DiscreteAlarmType = 10523,
                        OffNormalAlarmType = 10637, SystemStatusChangeEventType = 11446,
                        SystemOffNormalAlarmType = 11753;
// The references from a notifier to the notifiers below it.
constexpr std::uint32_t HasEventSource = 36, HasNotifier = 48;
// From a condition's source to the condition.
constexpr std::uint32_t HasCondition = 9006;
// From an instance declaration to its modelling rule.
constexpr std::uint32_t HasModellingRule = 37, ModellingRuleType = 77, ModellingRuleMandatory = 78,
                        ModellingRuleOptional = 80;
// The enabling methods of ConditionType, and the types a condition's fields are made of.
constexpr std::uint32_t Enable = 9027, Disable = 9028, StateMachineType = 2299, StateType = 2307,
                        StateVariableType = 2755, FiniteStateVariableType = 2760,
                        FiniteStateMachineType = 2771, TwoStateVariableType = 8995,
                        ConditionVariableType = 9002, ExclusiveLimitStateMachineType = 9318;
// The states of ExclusiveLimitStateMachineType a range condition takes.
constexpr std::uint32_t LimitStateHigh = 9331, LimitStateLow = 9333;
// The classes of condition this server raises: a device's own trouble, or its process's.
constexpr std::uint32_t ProcessConditionClassType = 11164, SystemConditionClassType = 11166;
}  // namespace id

// The facets of events and alarms this server meets, as ServerProfileArray names them: event
// subscriptions with the standard filter operators; conditions with ConditionRefresh and
// ConditionRefresh2, as nodes that can be enabled and disabled; alarms, acknowledgeable and
// confirmable, with exclusive limit alarms.
const std::vector<std::string>& eventFacets();

// Whether `type` is an event type this server knows (ns 0 ids).
bool isEventType(std::uint32_t type);
// Whether `type` is `of` or one of its subtypes.
bool isEventSubtype(std::uint32_t type, std::uint32_t of);

struct Event {
    std::uint32_t type = id::BaseEventType;
    NodeId conditionId;  // the condition's own node; null for an event that is not one
    // The fields by browse path, names joined with '/' ("EventId", "ActiveState/Id").
    std::vector<std::pair<std::string, Variant>> fields;

    void set(std::string path, Variant value);
    // The field's value; null when the event has no such field.
    Variant field(std::string_view path) const;
};

// The objects that raise events: the Server object, and the folders of USB devices and remote
// devices (the first two levels of the item tree).
bool isEventNotifier(const NodeId& node);
// Whether an item watching `watched` hears an event that `notifier` raised: the Server object
// hears all, a folder those of its own and of the notifiers below it.
bool hears(const NodeId& watched, const NodeId& notifier);

// An event as the history keeps it, and back; false when the bytes are not one (a file of
// another build, or damaged).
std::string encodeStoredEvent(const Event& e);
bool decodeStoredEvent(std::string_view data, Event& e);
// The notifier's name in the history (its item path; empty for the Server object).
std::string notifierKey(const NodeId& notifier);

// A fresh EventId: unique within this process and unlikely to repeat across restarts.
std::string newEventId();
// An event the server raises about itself (refresh brackets, its own state): the base fields
// with the Server object as the source, at `now`.
Event serverEvent(std::uint32_t type, std::string_view message, std::uint16_t severity,
                  DateTime now);

}  // namespace serving::opcua
