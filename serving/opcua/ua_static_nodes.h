// The fixed nodes of namespace 0 as the node model holds them: one row each, built once and
// read only afterwards, so any thread may read them. The event and condition types (with their
// instance declarations) are a table of their own beside the rest.
#pragma once

#include <cstdint>
#include <vector>

#include "serving/opcua/ua_binary.h"
#include "serving/opcua/ua_ids.h"

namespace serving::opcua {

// One node of the fixed part of namespace 0. Each has one hierarchical parent, which gives
// every reference the fixed part has besides HasTypeDefinition.
struct StaticNode {
    std::uint32_t id;
    NodeClass cls;
    const char* name;
    std::uint32_t parent;     // 0 for the root
    std::uint32_t parentRef;  // the reference type from the parent
    std::uint32_t typeDef;    // objects and variables
    std::uint32_t dataType;   // variables and variable types
    std::int32_t valueRank;
    bool isAbstract;
    bool symmetric;
    const char* inverseName;  // reference types
    bool history = false;     // there only while the history is recorded
    // An instance declaration's: whether each instance has it (Mandatory) or may (Optional).
    std::uint32_t modellingRule = 0;
};

// The event types under BaseEventType, the condition and alarm types with their fields and
// methods, and the variable, state machine and reference types those fields are made of.
const std::vector<StaticNode>& eventTypeNodes();
// The value of one of those nodes that has one (the InputArguments of the condition methods);
// null for any other.
Variant eventTypeValue(std::uint32_t node);

}  // namespace serving::opcua
