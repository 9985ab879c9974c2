// The event and condition types as a client browses them: each type with the fields its
// events carry (its instance declarations, under their standard node ids) and the methods a
// client calls on its conditions. A client that lists alarms learns what to select from here.
#include "serving/opcua/ua_events.h"
#include "serving/opcua/ua_static_nodes.h"

namespace serving::opcua {

namespace {

// The InputArguments of the condition methods, and the data types they name.
constexpr std::uint32_t kRefreshArguments = 3876, kAddCommentArguments = 9030,
                        kAcknowledgeArguments = 9112, kConfirmArguments = 9114,
                        kRefresh2Arguments = 12913, kIntegerId = 288, kArgument = 296,
                        kArgumentBinary = 298;

struct ArgumentRow {
    const char* name;
    std::uint32_t dataType;
    const char* description;
};

Variant argumentsValue(const std::vector<ArgumentRow>& rows) {
    Variant v;
    v.mask = static_cast<std::uint8_t>(id::Structure | 0x80);  // ExtensionObject array
    Encoder e(v.payload);
    e.i32(static_cast<std::int32_t>(rows.size()));
    for (const ArgumentRow& row : rows) {
        std::string body;
        Encoder b(body);
        b.string(row.name);
        b.nodeId(NodeId(0, row.dataType));
        b.i32(-1);  // a scalar
        b.i32(-1);  // no array dimensions
        b.localizedText({"en", row.description});
        e.extensionObject({NodeId(0, kArgumentBinary), 1, body});
    }
    return v;
}

}  // namespace

Variant eventTypeValue(std::uint32_t node) {
    const std::vector<ArgumentRow> eventAndComment = {
        {"EventId", id::ByteString, "the event of the condition that is answered"},
        {"Comment", id::LocalizedText, "what the operator says"}};
    switch (node) {
        case kRefreshArguments:
            return argumentsValue({{"SubscriptionId", kIntegerId, "the subscription to refresh"}});
        case kRefresh2Arguments:
            return argumentsValue({{"SubscriptionId", kIntegerId, "the subscription of the item"},
                                   {"MonitoredItemId", kIntegerId, "the event item to refresh"}});
        case kAddCommentArguments:
        case kAcknowledgeArguments:
        case kConfirmArguments:
            return argumentsValue(eventAndComment);
        default:
            return {};
    }
}

const std::vector<StaticNode>& eventTypeNodes() {
    using namespace id;
    constexpr NodeClass O = kClassObject, V = kClassVariable, OT = kClassObjectType,
                        VT = kClassVariableType, RT = kClassReferenceType, M = kClassMethod,
                        DT = kClassDataType;
    // A property, a field that is a variable of its own type, and a method of `parent`: each
    // an instance declaration that every instance has, unless made optional.
    auto property = [](std::uint32_t node, const char* name, std::uint32_t parent,
                       std::uint32_t dataType) {
        StaticNode n{node,     V,  name,  parent, HasProperty, PropertyType,
                     dataType, -1, false, false,  nullptr};
        n.modellingRule = ModellingRuleMandatory;
        return n;
    };
    auto component = [](std::uint32_t node, const char* name, std::uint32_t parent,
                        std::uint32_t type, std::uint32_t dataType) {
        StaticNode n{node,     V,  name,  parent, HasComponent, type,
                     dataType, -1, false, false,  nullptr};
        n.modellingRule = ModellingRuleMandatory;
        return n;
    };
    auto method = [](std::uint32_t node, const char* name, std::uint32_t parent) {
        StaticNode n{node, M, name, parent, HasComponent, 0, 0, 0, false, false, nullptr};
        n.modellingRule = ModellingRuleMandatory;
        return n;
    };
    auto optional = [](StaticNode n) {
        n.modellingRule = ModellingRuleOptional;
        return n;
    };
    // The refresh methods are the type's own, called on it: no instance has them.
    auto typeMethod = [](std::uint32_t node, const char* name, std::uint32_t parent) {
        return StaticNode{node, M, name, parent, HasComponent, 0, 0, 0, false, false, nullptr};
    };
    auto inputArguments = [](std::uint32_t node, std::uint32_t method) {
        StaticNode n{
            node,  V,     "InputArguments", method, HasProperty, PropertyType, kArgument, 1,
            false, false, nullptr};
        n.modellingRule = ModellingRuleMandatory;
        return n;
    };
    auto objectType = [](std::uint32_t node, const char* name, std::uint32_t supertype,
                         bool isAbstract) {
        return StaticNode{node, OT, name,       supertype, HasSubtype, 0,
                          0,    0,  isAbstract, false,     nullptr};
    };
    static const std::vector<StaticNode> kNodes = {
        // The event types and the fields of every event.
        objectType(BaseEventType, "BaseEventType", BaseObjectType, true),
        property(2042, "EventId", BaseEventType, ByteString),
        property(2043, "EventType", BaseEventType, id::NodeId),
        property(2044, "SourceNode", BaseEventType, id::NodeId),
        property(2045, "SourceName", BaseEventType, String),
        property(2046, "Time", BaseEventType, UtcTime),
        property(2047, "ReceiveTime", BaseEventType, UtcTime),
        property(2050, "Message", BaseEventType, id::LocalizedText),
        property(2051, "Severity", BaseEventType, UInt16),
        objectType(SystemEventType, "SystemEventType", BaseEventType, false),
        objectType(RefreshStartEventType, "RefreshStartEventType", SystemEventType, false),
        objectType(RefreshEndEventType, "RefreshEndEventType", SystemEventType, false),
        objectType(SystemStatusChangeEventType, "SystemStatusChangeEventType", SystemEventType,
                   false),
        property(11696, "SystemState", SystemStatusChangeEventType, ServerState),

        // Conditions.
        objectType(ConditionType, "ConditionType", BaseEventType, true),
        property(11112, "ConditionClassId", ConditionType, id::NodeId),
        property(11113, "ConditionClassName", ConditionType, id::LocalizedText),
        property(9009, "ConditionName", ConditionType, String),
        property(9010, "BranchId", ConditionType, id::NodeId),
        property(3874, "Retain", ConditionType, Boolean),
        component(9011, "EnabledState", ConditionType, TwoStateVariableType, id::LocalizedText),
        property(9012, "Id", 9011, Boolean),
        component(9020, "Quality", ConditionType, ConditionVariableType, id::StatusCode),
        property(9021, "SourceTimestamp", 9020, UtcTime),
        component(9022, "LastSeverity", ConditionType, ConditionVariableType, UInt16),
        property(9023, "SourceTimestamp", 9022, UtcTime),
        component(9024, "Comment", ConditionType, ConditionVariableType, id::LocalizedText),
        property(9025, "SourceTimestamp", 9024, UtcTime),
        property(9026, "ClientUserId", ConditionType, String),
        method(Disable, "Disable", ConditionType),
        method(Enable, "Enable", ConditionType),
        method(AddComment, "AddComment", ConditionType),
        inputArguments(kAddCommentArguments, AddComment),
        typeMethod(ConditionRefresh, "ConditionRefresh", ConditionType),
        inputArguments(kRefreshArguments, ConditionRefresh),
        typeMethod(ConditionRefresh2, "ConditionRefresh2", ConditionType),
        inputArguments(kRefresh2Arguments, ConditionRefresh2),

        objectType(AcknowledgeableConditionType, "AcknowledgeableConditionType", ConditionType,
                   false),
        component(9073, "EnabledState", AcknowledgeableConditionType, TwoStateVariableType,
                  id::LocalizedText),
        property(9074, "Id", 9073, Boolean),
        component(9093, "AckedState", AcknowledgeableConditionType, TwoStateVariableType,
                  id::LocalizedText),
        property(9094, "Id", 9093, Boolean),
        optional(component(9102, "ConfirmedState", AcknowledgeableConditionType,
                           TwoStateVariableType, id::LocalizedText)),
        property(9103, "Id", 9102, Boolean),
        method(Acknowledge, "Acknowledge", AcknowledgeableConditionType),
        inputArguments(kAcknowledgeArguments, Acknowledge),
        optional(method(Confirm, "Confirm", AcknowledgeableConditionType)),
        inputArguments(kConfirmArguments, Confirm),

        objectType(AlarmConditionType, "AlarmConditionType", AcknowledgeableConditionType, false),
        component(9118, "EnabledState", AlarmConditionType, TwoStateVariableType,
                  id::LocalizedText),
        property(9119, "Id", 9118, Boolean),
        component(9160, "ActiveState", AlarmConditionType, TwoStateVariableType, id::LocalizedText),
        property(9161, "Id", 9160, Boolean),
        property(11120, "InputNode", AlarmConditionType, id::NodeId),
        property(9215, "SuppressedOrShelved", AlarmConditionType, Boolean),

        objectType(LimitAlarmType, "LimitAlarmType", AlarmConditionType, false),
        optional(property(11125, "HighLimit", LimitAlarmType, Double)),
        optional(property(11126, "LowLimit", LimitAlarmType, Double)),
        objectType(ExclusiveLimitAlarmType, "ExclusiveLimitAlarmType", LimitAlarmType, false),
        component(9398, "ActiveState", ExclusiveLimitAlarmType, TwoStateVariableType,
                  id::LocalizedText),
        property(9399, "Id", 9398, Boolean),
        {9455, O, "LimitState", ExclusiveLimitAlarmType, HasComponent,
         ExclusiveLimitStateMachineType, 0, 0, false, false, nullptr, false,
         ModellingRuleMandatory},
        component(9456, "CurrentState", 9455, FiniteStateVariableType, id::LocalizedText),
        property(9457, "Id", 9456, id::NodeId),

        objectType(DiscreteAlarmType, "DiscreteAlarmType", AlarmConditionType, false),
        objectType(OffNormalAlarmType, "OffNormalAlarmType", DiscreteAlarmType, false),
        property(11158, "NormalState", OffNormalAlarmType, id::NodeId),
        objectType(SystemOffNormalAlarmType, "SystemOffNormalAlarmType", OffNormalAlarmType, false),

        // The classes a condition's ConditionClassId names.
        objectType(11163, "BaseConditionClassType", BaseObjectType, true),
        objectType(ProcessConditionClassType, "ProcessConditionClassType", 11163, true),
        objectType(SystemConditionClassType, "SystemConditionClassType", 11163, true),

        // What the fields are made of: the state variables and the limit state machine.
        {StateVariableType, VT, "StateVariableType", BaseDataVariableType, HasSubtype, 0,
         id::LocalizedText, -1, false, false, nullptr},
        {TwoStateVariableType, VT, "TwoStateVariableType", StateVariableType, HasSubtype, 0,
         id::LocalizedText, -1, false, false, nullptr},
        property(8996, "Id", TwoStateVariableType, Boolean),
        {FiniteStateVariableType, VT, "FiniteStateVariableType", StateVariableType, HasSubtype, 0,
         id::LocalizedText, -1, false, false, nullptr},
        property(2761, "Id", FiniteStateVariableType, id::NodeId),
        {ConditionVariableType, VT, "ConditionVariableType", BaseDataVariableType, HasSubtype, 0,
         BaseDataType, -2, false, false, nullptr},
        property(9003, "SourceTimestamp", ConditionVariableType, UtcTime),
        objectType(StateMachineType, "StateMachineType", BaseObjectType, false),
        objectType(FiniteStateMachineType, "FiniteStateMachineType", StateMachineType, true),
        objectType(ExclusiveLimitStateMachineType, "ExclusiveLimitStateMachineType",
                   FiniteStateMachineType, false),
        {LimitStateHigh, O, "High", ExclusiveLimitStateMachineType, HasComponent, StateType, 0, 0,
         false, false, nullptr},
        {LimitStateLow, O, "Low", ExclusiveLimitStateMachineType, HasComponent, StateType, 0, 0,
         false, false, nullptr},
        objectType(StateType, "StateType", BaseObjectType, false),

        {ModellingRuleType, OT, "ModellingRuleType", BaseObjectType, HasSubtype, 0, 0, 0, false,
         false, nullptr},
        {ModellingRuleMandatory, O, "Mandatory", ModellingRules, Organizes, ModellingRuleType, 0, 0,
         false, false, nullptr},
        {ModellingRuleOptional, O, "Optional", ModellingRules, Organizes, ModellingRuleType, 0, 0,
         false, false, nullptr},
        {HasModellingRule, RT, "HasModellingRule", NonHierarchicalReferences, HasSubtype, 0, 0, 0,
         false, false, "ModellingRuleOf"},
        {HasCondition, RT, "HasCondition", NonHierarchicalReferences, HasSubtype, 0, 0, 0, false,
         false, "IsConditionOf"},
        // The data types of the methods' arguments.
        {kIntegerId, DT, "IntegerId", UInt32, HasSubtype, 0, 0, 0, false, false, nullptr},
        {kArgument, DT, "Argument", Structure, HasSubtype, 0, 0, 0, false, false, nullptr},
    };
    return kNodes;
}

const std::vector<std::string>& eventFacets() {
    static const std::vector<std::string> kFacets = {
        "http://opcfoundation.org/UA-Profile/Server/StandardEventSubscription",
        "http://opcfoundation.org/UA-Profile/Server/ACBaseCondition",
        "http://opcfoundation.org/UA-Profile/Server/ACRefresh2",
        "http://opcfoundation.org/UA-Profile/Server/ACAddressSpaceInstance",
        "http://opcfoundation.org/UA-Profile/Server/ACEnable",
        "http://opcfoundation.org/UA-Profile/Server/ACAlarm",
        "http://opcfoundation.org/UA-Profile/Server/ACAckAlarm",
        "http://opcfoundation.org/UA-Profile/Server/ACExclusiveAlarming",
    };
    return kFacets;
}

}  // namespace serving::opcua
