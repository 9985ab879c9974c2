// The nodes OPC UA clients see: a small fixed part of namespace 0 (the folders, the types they
// browse by, the Server object with its status and capabilities) and the address space mapped
// into namespace 1 (a branch is a FolderType object, a leaf a read-only BaseDataVariableType
// variable, both named ns=1;s=<item path>; an analog leaf is an AnalogItemType variable with
// the properties EURange and EngineeringUnits, ns=1;s=<item path>.EURange and so on; a condition
// is an object of its alarm type, ns=1;s=<source path>#<name>, with its fields below it,
// ns=1;s=<condition>/ActiveState/Id and so on, and a HasCondition from its source). Owned by
// the endpoint and used on its network thread; it reads the address space through short
// Access scopes only.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/opckit/address_space.h"
#include "serving/opcua/ua_binary.h"
#include "serving/opcua/ua_conditions.h"
#include "serving/opcua/ua_limits.h"

namespace serving::history {
class Reader;
}

namespace serving::opcua {

constexpr std::uint16_t kItemNamespace = 1;
// The diagnostics of buses and devices: the folder "Diagnostics" beside the item tree.
constexpr std::uint16_t kDiagnosticsNamespace = 2;

// When this build was made (the time its build was configured).
DateTime buildTime();

// What the Server object's ServerDiagnosticsSummary counts.
struct DiagnosticsSummary {
    std::uint32_t serverViewCount = 0;
    std::uint32_t currentSessionCount = 0;
    std::uint32_t cumulatedSessionCount = 0;
    std::uint32_t securityRejectedSessionCount = 0;
    std::uint32_t rejectedSessionCount = 0;
    std::uint32_t sessionTimeoutCount = 0;
    std::uint32_t sessionAbortCount = 0;
    std::uint32_t currentSubscriptionCount = 0;
    std::uint32_t cumulatedSubscriptionCount = 0;
    std::uint32_t publishingIntervalCount = 0;
    std::uint32_t securityRejectedRequestsCount = 0;
    std::uint32_t rejectedRequestsCount = 0;
};

// Who keeps those counts: the services.
class SummarySource {
  public:
    virtual DiagnosticsSummary summary() const = 0;

  protected:
    ~SummarySource() = default;
};

// What the Server object and the endpoint descriptions say about this server.
struct ServerInfo {
    std::string endpointUrl;
    // Listening on every address: the names and addresses of this machine a client may dial,
    // the host name first (see advertisedUrl()). Empty: endpointUrl is advertised as it is.
    std::vector<std::string> wildcardNames;
    std::string applicationUri = "urn:Orvex:Telvane";
    std::string productUri = "urn:Orvex:Telvane";
    std::string applicationName = "Orvex Telvane";
    std::string manufacturerName = "Orvex";
    std::string productName = "Telvane";
    std::string softwareVersion = "2011.7.14";
    std::string namespaceUri = "urn:Orvex:Telvane:items";
    std::string diagnosticsNamespaceUri = "urn:Orvex:Telvane:diagnostics";
    // Served as namespace 2 when set; it shares the lock of the item space.
    opckit::AddressSpace* diagnostics = nullptr;
    // The recorded history of the item leaves, read by HistoryRead; null while not recorded.
    serving::history::Reader* history = nullptr;
    DateTime startTime = 0;
    DateTime buildDate = buildTime();
    Limits limits;
};

struct StaticNode;

// The properties of an analog leaf.
enum class LeafProperty : std::uint8_t { None, EURange, EngineeringUnits };

// A node of any kind. Branch and Tag pointers stay valid for the address space's life.
struct Node {
    const StaticNode* fixed = nullptr;
    const opckit::Branch* branch = nullptr;
    const opckit::Tag* leaf = nullptr;
    // A property of the analog leaf `propertyOf` (`leaf` stays null: its value is no leaf's).
    const opckit::Tag* propertyOf = nullptr;
    LeafProperty property = LeafProperty::None;
    // The namespace of a branch or leaf: the item tree or the diagnostics.
    std::uint16_t ns = kItemNamespace;
    // A condition, or (with `declaration`, the field as its type declares it) one of its fields.
    const Condition* condition = nullptr;
    const StaticNode* declaration = nullptr;
    explicit operator bool() const { return fixed || branch || leaf || propertyOf || condition; }
    bool operator==(const Node& o) const {
        return fixed == o.fixed && branch == o.branch && leaf == o.leaf &&
               propertyOf == o.propertyOf && property == o.property && ns == o.ns &&
               condition == o.condition && declaration == o.declaration;
    }
};

struct Reference {
    std::uint32_t type;  // a namespace 0 reference type
    bool forward;
    Node target;
};

class NodeModel {
  public:
    NodeModel(opckit::AddressSpace& space, const ServerInfo& info);

    opckit::AddressSpace& space() { return space_; }
    void setSummarySource(const SummarySource* source) { summary_ = source; }
    // The conditions served as nodes; they are never removed, so their nodes stay valid.
    void setConditions(const Conditions* conditions) { conditions_ = conditions; }
    // The profiles and facets the Server object claims (ServerProfileArray).
    void setProfiles(std::vector<std::string> profiles) { profiles_ = std::move(profiles); }
    const ServerInfo& info() const { return info_; }

    Node resolve(const NodeId& id) const;
    NodeId nodeId(const Node& n) const;
    NodeClass nodeClass(const Node& n) const;
    QualifiedName browseName(const Node& n) const;
    LocalizedText displayName(const Node& n) const;
    // Null for a type node.
    NodeId typeDefinition(const Node& n) const;

    // Every reference of the node but HasTypeDefinition, both directions, in a stable order:
    // the fixed ones first, then the branch's children by name.
    void references(const Node& n, std::vector<Reference>& out) const;
    bool isReferenceType(const NodeId& id) const;
    bool isSubtypeOf(std::uint32_t type, std::uint32_t base) const;

    // One attribute, with the status of the read in the DataValue; timestamps only for Value.
    DataValue read(const Node& n, std::uint32_t attributeId, TimestampsToReturn ts) const;
    // The named child of a node along a hierarchical reference (TranslateBrowsePaths).
    std::vector<Reference> children(const Node& n) const;

    // The leaf as a DataValue: its VARIANT, its quality as a status code, its time stamp as the
    // source timestamp. Call under the Access `a`.
    static DataValue leafValue(const opckit::AddressSpace::Access& a, const opckit::Tag& leaf);
    // The EURange of an analog leaf, under the Access `a`; false when the leaf has none (not
    // analog, or no range read yet).
    static bool euRange(const opckit::AddressSpace::Access& a, const opckit::Tag& leaf, double& low,
                        double& high);
    static StatusCode statusFromQuality(WORD quality);
    static Variant variantFrom(const VARIANT& v);

  private:
    Variant fixedValue(std::uint32_t id) const;
    DataValue readValue(const Node& n, TimestampsToReturn ts) const;
    // EURange or EngineeringUnits of an analog leaf, from its source leaves under one lock.
    DataValue propertyValue(const Node& n) const;
    std::uint32_t leafDataType(const Node& n) const;
    std::uint32_t dataType(const Node& n) const;
    bool isAnalog(const Node& n) const;
    // An item leaf whose history is recorded.
    bool historized(const Node& n) const;
    // The space that holds a namespace's branches and leaves; null for any other namespace.
    opckit::AddressSpace* spaceOf(std::uint16_t ns) const;
    static void addChildren(const opckit::AddressSpace::Access& access,
                            const opckit::Branch& branch, std::uint16_t ns,
                            std::vector<Reference>& out);
    // HasNotifier to each folder in `branch` (an item namespace branch).
    static void addNotifiers(const opckit::AddressSpace::Access& access,
                             const opckit::Branch& branch, std::vector<Reference>& out);
    // The property node named by an item path such as "A.B.value.EURange", or none.
    Node resolveProperty(std::u16string_view path) const;

    // Conditions and their fields (ua_condition_nodes.cpp).
    Node resolveCondition(const std::string& text) const;
    NodeId conditionNodeId(const Node& n) const;
    void conditionReferences(const Node& n, std::vector<Reference>& out) const;
    // HasCondition to each condition about the branch `source`.
    void addConditions(const NodeId& source, std::vector<Reference>& out) const;
    DataValue conditionValue(const Node& n) const;
    // The fields and methods a condition of `type` has: those the type declares and those it
    // inherits that it does not declare again.
    std::vector<const StaticNode*> declarations(std::uint32_t type) const;
    // The declarations below a field's (or a type's) node.
    std::vector<const StaticNode*> declarationsBelow(std::uint32_t node) const;

    opckit::AddressSpace& space_;
    const ServerInfo& info_;
    std::unordered_map<std::uint32_t, const StaticNode*> byId_;
    std::unordered_map<std::uint32_t, std::vector<const StaticNode*>> childrenOf_;
    const SummarySource* summary_ = nullptr;
    const Conditions* conditions_ = nullptr;
    std::vector<std::string> profiles_;
};

}  // namespace serving::opcua
