#include "serving/opcua/ua_nodes.h"

#include <algorithm>

#include "serving/opcua/ua_events.h"
#include "serving/opcua/ua_history.h"
#include "serving/opcua/ua_static_nodes.h"
#include "serving/opcua/ua_units.h"

namespace serving::opcua {

namespace {

// The using-directive stays inside this function so that id::NodeId and friends do not clash
// with the types of the same names elsewhere in the file.
const std::vector<StaticNode>& fixedNodes() {
    using namespace id;
    constexpr NodeClass O = kClassObject, V = kClassVariable, OT = kClassObjectType,
                        VT = kClassVariableType, RT = kClassReferenceType, DT = kClassDataType;
    static const std::vector<StaticNode> kNodes = {
        {RootFolder, O, "Root", 0, 0, FolderType, 0, 0, false, false, nullptr},
        {ObjectsFolder, O, "Objects", RootFolder, Organizes, FolderType, 0, 0, false, false,
         nullptr},
        {TypesFolder, O, "Types", RootFolder, Organizes, FolderType, 0, 0, false, false, nullptr},
        {ViewsFolder, O, "Views", RootFolder, Organizes, FolderType, 0, 0, false, false, nullptr},
        {ObjectTypesFolder, O, "ObjectTypes", TypesFolder, Organizes, FolderType, 0, 0, false,
         false, nullptr},
        {VariableTypesFolder, O, "VariableTypes", TypesFolder, Organizes, FolderType, 0, 0, false,
         false, nullptr},
        {DataTypesFolder, O, "DataTypes", TypesFolder, Organizes, FolderType, 0, 0, false, false,
         nullptr},
        {ReferenceTypesFolder, O, "ReferenceTypes", TypesFolder, Organizes, FolderType, 0, 0, false,
         false, nullptr},
        // The Server object.
        {ServerObject, O, "Server", ObjectsFolder, Organizes, ServerType, 0, 0, false, false,
         nullptr},
        {ServerArray, V, "ServerArray", ServerObject, HasProperty, PropertyType, String, 1, false,
         false, nullptr},
        {NamespaceArray, V, "NamespaceArray", ServerObject, HasProperty, PropertyType, String, 1,
         false, false, nullptr},
        {ServerStatus, V, "ServerStatus", ServerObject, HasComponent, ServerStatusType,
         ServerStatusDataType, -1, false, false, nullptr},
        {StartTime, V, "StartTime", ServerStatus, HasComponent, BaseDataVariableType, UtcTime, -1,
         false, false, nullptr},
        {CurrentTime, V, "CurrentTime", ServerStatus, HasComponent, BaseDataVariableType, UtcTime,
         -1, false, false, nullptr},
        {State, V, "State", ServerStatus, HasComponent, BaseDataVariableType, ServerState, -1,
         false, false, nullptr},
        {BuildInfoNode, V, "BuildInfo", ServerStatus, HasComponent, BuildInfoType, BuildInfo, -1,
         false, false, nullptr},
        {ProductUri, V, "ProductUri", BuildInfoNode, HasComponent, BaseDataVariableType, String, -1,
         false, false, nullptr},
        {ManufacturerName, V, "ManufacturerName", BuildInfoNode, HasComponent, BaseDataVariableType,
         String, -1, false, false, nullptr},
        {ProductName, V, "ProductName", BuildInfoNode, HasComponent, BaseDataVariableType, String,
         -1, false, false, nullptr},
        {SoftwareVersion, V, "SoftwareVersion", BuildInfoNode, HasComponent, BaseDataVariableType,
         String, -1, false, false, nullptr},
        {BuildNumber, V, "BuildNumber", BuildInfoNode, HasComponent, BaseDataVariableType, String,
         -1, false, false, nullptr},
        {BuildDate, V, "BuildDate", BuildInfoNode, HasComponent, BaseDataVariableType, UtcTime, -1,
         false, false, nullptr},
        {SecondsTillShutdown, V, "SecondsTillShutdown", ServerStatus, HasComponent,
         BaseDataVariableType, UInt32, -1, false, false, nullptr},
        {ShutdownReason, V, "ShutdownReason", ServerStatus, HasComponent, BaseDataVariableType,
         id::LocalizedText, -1, false, false, nullptr},
        {ServiceLevel, V, "ServiceLevel", ServerObject, HasProperty, PropertyType, Byte, -1, false,
         false, nullptr},
        {Auditing, V, "Auditing", ServerObject, HasProperty, PropertyType, Boolean, -1, false,
         false, nullptr},
        {ServerDiagnostics, O, "ServerDiagnostics", ServerObject, HasComponent,
         ServerDiagnosticsType, 0, 0, false, false, nullptr},
        {ServerDiagnosticsSummary, V, "ServerDiagnosticsSummary", ServerDiagnostics, HasComponent,
         ServerDiagnosticsSummaryType, ServerDiagnosticsSummaryDataType, -1, false, false, nullptr},
        {ServerViewCount, V, "ServerViewCount", ServerDiagnosticsSummary, HasComponent,
         BaseDataVariableType, UInt32, -1, false, false, nullptr},
        {CurrentSessionCount, V, "CurrentSessionCount", ServerDiagnosticsSummary, HasComponent,
         BaseDataVariableType, UInt32, -1, false, false, nullptr},
        {CumulatedSessionCount, V, "CumulatedSessionCount", ServerDiagnosticsSummary, HasComponent,
         BaseDataVariableType, UInt32, -1, false, false, nullptr},
        {SecurityRejectedSessionCount, V, "SecurityRejectedSessionCount", ServerDiagnosticsSummary,
         HasComponent, BaseDataVariableType, UInt32, -1, false, false, nullptr},
        {RejectedSessionCount, V, "RejectedSessionCount", ServerDiagnosticsSummary, HasComponent,
         BaseDataVariableType, UInt32, -1, false, false, nullptr},
        {SessionTimeoutCount, V, "SessionTimeoutCount", ServerDiagnosticsSummary, HasComponent,
         BaseDataVariableType, UInt32, -1, false, false, nullptr},
        {SessionAbortCount, V, "SessionAbortCount", ServerDiagnosticsSummary, HasComponent,
         BaseDataVariableType, UInt32, -1, false, false, nullptr},
        {CurrentSubscriptionCount, V, "CurrentSubscriptionCount", ServerDiagnosticsSummary,
         HasComponent, BaseDataVariableType, UInt32, -1, false, false, nullptr},
        {CumulatedSubscriptionCount, V, "CumulatedSubscriptionCount", ServerDiagnosticsSummary,
         HasComponent, BaseDataVariableType, UInt32, -1, false, false, nullptr},
        {PublishingIntervalCount, V, "PublishingIntervalCount", ServerDiagnosticsSummary,
         HasComponent, BaseDataVariableType, UInt32, -1, false, false, nullptr},
        {SecurityRejectedRequestsCount, V, "SecurityRejectedRequestsCount",
         ServerDiagnosticsSummary, HasComponent, BaseDataVariableType, UInt32, -1, false, false,
         nullptr},
        {RejectedRequestsCount, V, "RejectedRequestsCount", ServerDiagnosticsSummary, HasComponent,
         BaseDataVariableType, UInt32, -1, false, false, nullptr},
        {SubscriptionDiagnosticsArray, V, "SubscriptionDiagnosticsArray", ServerDiagnostics,
         HasComponent, SubscriptionDiagnosticsArrayType, SubscriptionDiagnosticsDataType, 1, false,
         false, nullptr},
        {SessionsDiagnosticsSummary, O, "SessionsDiagnosticsSummary", ServerDiagnostics,
         HasComponent, SessionsDiagnosticsSummaryType, 0, 0, false, false, nullptr},
        {SessionDiagnosticsArray, V, "SessionDiagnosticsArray", SessionsDiagnosticsSummary,
         HasComponent, SessionDiagnosticsArrayType, SessionDiagnosticsDataType, 1, false, false,
         nullptr},
        {SessionSecurityDiagnosticsArray, V, "SessionSecurityDiagnosticsArray",
         SessionsDiagnosticsSummary, HasComponent, SessionSecurityDiagnosticsArrayType,
         SessionSecurityDiagnosticsDataType, 1, false, false, nullptr},
        {EnabledFlag, V, "EnabledFlag", ServerDiagnostics, HasProperty, PropertyType, Boolean, -1,
         false, false, nullptr},
        {VendorServerInfo, O, "VendorServerInfo", ServerObject, HasComponent, VendorServerInfoType,
         0, 0, false, false, nullptr},
        {ServerRedundancy, O, "ServerRedundancy", ServerObject, HasComponent, ServerRedundancyType,
         0, 0, false, false, nullptr},
        {RedundancySupportNode, V, "RedundancySupport", ServerRedundancy, HasProperty, PropertyType,
         id::RedundancySupport, -1, false, false, nullptr},
        {ServerCapabilities, O, "ServerCapabilities", ServerObject, HasComponent,
         ServerCapabilitiesType, 0, 0, false, false, nullptr},
        {ServerProfileArray, V, "ServerProfileArray", ServerCapabilities, HasProperty, PropertyType,
         String, 1, false, false, nullptr},
        {LocaleIdArray, V, "LocaleIdArray", ServerCapabilities, HasProperty, PropertyType, LocaleId,
         1, false, false, nullptr},
        {MinSupportedSampleRate, V, "MinSupportedSampleRate", ServerCapabilities, HasProperty,
         PropertyType, Duration, -1, false, false, nullptr},
        {MaxBrowseContinuationPoints, V, "MaxBrowseContinuationPoints", ServerCapabilities,
         HasProperty, PropertyType, UInt16, -1, false, false, nullptr},
        {MaxQueryContinuationPoints, V, "MaxQueryContinuationPoints", ServerCapabilities,
         HasProperty, PropertyType, UInt16, -1, false, false, nullptr},
        {MaxHistoryContinuationPoints, V, "MaxHistoryContinuationPoints", ServerCapabilities,
         HasProperty, PropertyType, UInt16, -1, false, false, nullptr},
        {SoftwareCertificates, V, "SoftwareCertificates", ServerCapabilities, HasProperty,
         PropertyType, SignedSoftwareCertificate, 1, false, false, nullptr},
        {ModellingRules, O, "ModellingRules", ServerCapabilities, HasComponent, FolderType, 0, 0,
         false, false, nullptr},
        {AggregateFunctions, O, "AggregateFunctions", ServerCapabilities, HasComponent, FolderType,
         0, 0, false, false, nullptr},
        {OperationLimits, O, "OperationLimits", ServerCapabilities, HasComponent,
         OperationLimitsType, 0, 0, false, false, nullptr},
        {MaxNodesPerRead, V, "MaxNodesPerRead", OperationLimits, HasProperty, PropertyType, UInt32,
         -1, false, false, nullptr},
        {MaxNodesPerWrite, V, "MaxNodesPerWrite", OperationLimits, HasProperty, PropertyType,
         UInt32, -1, false, false, nullptr},
        {MaxNodesPerBrowse, V, "MaxNodesPerBrowse", OperationLimits, HasProperty, PropertyType,
         UInt32, -1, false, false, nullptr},
        {MaxNodesPerRegisterNodes, V, "MaxNodesPerRegisterNodes", OperationLimits, HasProperty,
         PropertyType, UInt32, -1, false, false, nullptr},
        {MaxNodesPerTranslateBrowsePathsToNodeIds, V, "MaxNodesPerTranslateBrowsePathsToNodeIds",
         OperationLimits, HasProperty, PropertyType, UInt32, -1, false, false, nullptr},
        {MaxMonitoredItemsPerCall, V, "MaxMonitoredItemsPerCall", OperationLimits, HasProperty,
         PropertyType, UInt32, -1, false, false, nullptr},
        {MaxNodesPerHistoryReadData, V, "MaxNodesPerHistoryReadData", OperationLimits, HasProperty,
         PropertyType, UInt32, -1, false, false, nullptr, true},
        {MaxNodesPerHistoryReadEvents, V, "MaxNodesPerHistoryReadEvents", OperationLimits,
         HasProperty, PropertyType, UInt32, -1, false, false, nullptr, true},
        // Historical access, while the history is recorded.
        {HistoryServerCapabilities, O, "HistoryServerCapabilities", ServerCapabilities,
         HasComponent, HistoryServerCapabilitiesType, 0, 0, false, false, nullptr, true},
        {AccessHistoryDataCapability, V, "AccessHistoryDataCapability", HistoryServerCapabilities,
         HasProperty, PropertyType, Boolean, -1, false, false, nullptr, true},
        {AccessHistoryEventsCapability, V, "AccessHistoryEventsCapability",
         HistoryServerCapabilities, HasProperty, PropertyType, Boolean, -1, false, false, nullptr,
         true},
        {MaxReturnDataValues, V, "MaxReturnDataValues", HistoryServerCapabilities, HasProperty,
         PropertyType, UInt32, -1, false, false, nullptr, true},
        {MaxReturnEventValues, V, "MaxReturnEventValues", HistoryServerCapabilities, HasProperty,
         PropertyType, UInt32, -1, false, false, nullptr, true},
        {InsertDataCapability, V, "InsertDataCapability", HistoryServerCapabilities, HasProperty,
         PropertyType, Boolean, -1, false, false, nullptr, true},
        {ReplaceDataCapability, V, "ReplaceDataCapability", HistoryServerCapabilities, HasProperty,
         PropertyType, Boolean, -1, false, false, nullptr, true},
        {UpdateDataCapability, V, "UpdateDataCapability", HistoryServerCapabilities, HasProperty,
         PropertyType, Boolean, -1, false, false, nullptr, true},
        {DeleteRawCapability, V, "DeleteRawCapability", HistoryServerCapabilities, HasProperty,
         PropertyType, Boolean, -1, false, false, nullptr, true},
        {DeleteAtTimeCapability, V, "DeleteAtTimeCapability", HistoryServerCapabilities,
         HasProperty, PropertyType, Boolean, -1, false, false, nullptr, true},
        {InsertEventCapability, V, "InsertEventCapability", HistoryServerCapabilities, HasProperty,
         PropertyType, Boolean, -1, false, false, nullptr, true},
        {ReplaceEventCapability, V, "ReplaceEventCapability", HistoryServerCapabilities,
         HasProperty, PropertyType, Boolean, -1, false, false, nullptr, true},
        {UpdateEventCapability, V, "UpdateEventCapability", HistoryServerCapabilities, HasProperty,
         PropertyType, Boolean, -1, false, false, nullptr, true},
        {DeleteEventCapability, V, "DeleteEventCapability", HistoryServerCapabilities, HasProperty,
         PropertyType, Boolean, -1, false, false, nullptr, true},
        {InsertAnnotationCapability, V, "InsertAnnotationCapability", HistoryServerCapabilities,
         HasProperty, PropertyType, Boolean, -1, false, false, nullptr, true},
        {HistoryAggregateFunctions, O, "AggregateFunctions", HistoryServerCapabilities,
         HasComponent, FolderType, 0, 0, false, false, nullptr, true},
        {AggregateInterpolative, O, "Interpolative", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateAverage, O, "Average", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateTimeAverage, O, "TimeAverage", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateMinimum, O, "Minimum", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateMaximum, O, "Maximum", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateCount, O, "Count", HistoryAggregateFunctions, Organizes, AggregateFunctionType, 0,
         0, false, false, nullptr, true},
        {AggregateStart, O, "Start", HistoryAggregateFunctions, Organizes, AggregateFunctionType, 0,
         0, false, false, nullptr, true},
        {AggregateEnd, O, "End", HistoryAggregateFunctions, Organizes, AggregateFunctionType, 0, 0,
         false, false, nullptr, true},
        {AggregateTotal, O, "Total", HistoryAggregateFunctions, Organizes, AggregateFunctionType, 0,
         0, false, false, nullptr, true},
        {AggregateMinimumActualTime, O, "MinimumActualTime", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateMaximumActualTime, O, "MaximumActualTime", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateRange, O, "Range", HistoryAggregateFunctions, Organizes, AggregateFunctionType, 0,
         0, false, false, nullptr, true},
        {AggregateDelta, O, "Delta", HistoryAggregateFunctions, Organizes, AggregateFunctionType, 0,
         0, false, false, nullptr, true},
        {AggregateDurationGood, O, "DurationGood", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateDurationBad, O, "DurationBad", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregatePercentGood, O, "PercentGood", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregatePercentBad, O, "PercentBad", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateWorstQuality, O, "WorstQuality", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateStartBound, O, "StartBound", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateEndBound, O, "EndBound", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateDeltaBounds, O, "DeltaBounds", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateStandardDeviationSample, O, "StandardDeviationSample", HistoryAggregateFunctions,
         Organizes, AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateStandardDeviationPopulation, O, "StandardDeviationPopulation",
         HistoryAggregateFunctions, Organizes, AggregateFunctionType, 0, 0, false, false, nullptr,
         true},
        {AggregateVarianceSample, O, "VarianceSample", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateVariancePopulation, O, "VariancePopulation", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateTimeAverage2, O, "TimeAverage2", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateWorstQuality2, O, "WorstQuality2", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateNumberOfTransitions, O, "NumberOfTransitions", HistoryAggregateFunctions,
         Organizes, AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateDurationInStateZero, O, "DurationInStateZero", HistoryAggregateFunctions,
         Organizes, AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateDurationInStateNonZero, O, "DurationInStateNonZero", HistoryAggregateFunctions,
         Organizes, AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateTotal2, O, "Total2", HistoryAggregateFunctions, Organizes, AggregateFunctionType,
         0, 0, false, false, nullptr, true},
        {AggregateMinimum2, O, "Minimum2", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateMaximum2, O, "Maximum2", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateMinimumActualTime2, O, "MinimumActualTime2", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateMaximumActualTime2, O, "MaximumActualTime2", HistoryAggregateFunctions, Organizes,
         AggregateFunctionType, 0, 0, false, false, nullptr, true},
        {AggregateRange2, O, "Range2", HistoryAggregateFunctions, Organizes, AggregateFunctionType,
         0, 0, false, false, nullptr, true},
        {HistoryServerCapabilitiesType, OT, "HistoryServerCapabilitiesType", BaseObjectType,
         HasSubtype, 0, 0, 0, false, false, nullptr, true},
        {AggregateFunctionType, OT, "AggregateFunctionType", BaseObjectType, HasSubtype, 0, 0, 0,
         false, false, nullptr, true},
        // Object types.
        {BaseObjectType, OT, "BaseObjectType", ObjectTypesFolder, Organizes, 0, 0, 0, false, false,
         nullptr},
        {FolderType, OT, "FolderType", BaseObjectType, HasSubtype, 0, 0, 0, false, false, nullptr},
        {ServerType, OT, "ServerType", BaseObjectType, HasSubtype, 0, 0, 0, false, false, nullptr},
        {ServerCapabilitiesType, OT, "ServerCapabilitiesType", BaseObjectType, HasSubtype, 0, 0, 0,
         false, false, nullptr},
        {OperationLimitsType, OT, "OperationLimitsType", BaseObjectType, HasSubtype, 0, 0, 0, false,
         false, nullptr},
        {ServerDiagnosticsType, OT, "ServerDiagnosticsType", BaseObjectType, HasSubtype, 0, 0, 0,
         false, false, nullptr},
        {SessionsDiagnosticsSummaryType, OT, "SessionsDiagnosticsSummaryType", BaseObjectType,
         HasSubtype, 0, 0, 0, false, false, nullptr},
        {VendorServerInfoType, OT, "VendorServerInfoType", BaseObjectType, HasSubtype, 0, 0, 0,
         false, false, nullptr},
        {ServerRedundancyType, OT, "ServerRedundancyType", BaseObjectType, HasSubtype, 0, 0, 0,
         false, false, nullptr},
        // Variable types.
        {BaseVariableType, VT, "BaseVariableType", VariableTypesFolder, Organizes, 0, BaseDataType,
         -2, true, false, nullptr},
        {BaseDataVariableType, VT, "BaseDataVariableType", BaseVariableType, HasSubtype, 0,
         BaseDataType, -2, false, false, nullptr},
        {PropertyType, VT, "PropertyType", BaseVariableType, HasSubtype, 0, BaseDataType, -2, false,
         false, nullptr},
        {ServerStatusType, VT, "ServerStatusType", BaseDataVariableType, HasSubtype, 0,
         ServerStatusDataType, -1, false, false, nullptr},
        {BuildInfoType, VT, "BuildInfoType", BaseDataVariableType, HasSubtype, 0, BuildInfo, -1,
         false, false, nullptr},
        {DataItemType, VT, "DataItemType", BaseDataVariableType, HasSubtype, 0, BaseDataType, -2,
         false, false, nullptr},
        {ServerDiagnosticsSummaryType, VT, "ServerDiagnosticsSummaryType", BaseDataVariableType,
         HasSubtype, 0, ServerDiagnosticsSummaryDataType, -1, false, false, nullptr},
        {SubscriptionDiagnosticsArrayType, VT, "SubscriptionDiagnosticsArrayType",
         BaseDataVariableType, HasSubtype, 0, SubscriptionDiagnosticsDataType, 1, false, false,
         nullptr},
        {SessionDiagnosticsArrayType, VT, "SessionDiagnosticsArrayType", BaseDataVariableType,
         HasSubtype, 0, SessionDiagnosticsDataType, 1, false, false, nullptr},
        {SessionSecurityDiagnosticsArrayType, VT, "SessionSecurityDiagnosticsArrayType",
         BaseDataVariableType, HasSubtype, 0, SessionSecurityDiagnosticsDataType, 1, false, false,
         nullptr},
        {BaseAnalogType, VT, "BaseAnalogType", DataItemType, HasSubtype, 0, Number, -2, false,
         false, nullptr},
        {AnalogItemType, VT, "AnalogItemType", BaseAnalogType, HasSubtype, 0, Number, -2, false,
         false, nullptr},
        // Data types.
        {BaseDataType, DT, "BaseDataType", DataTypesFolder, Organizes, 0, 0, 0, true, false,
         nullptr},
        {Boolean, DT, "Boolean", BaseDataType, HasSubtype, 0, 0, 0, false, false, nullptr},
        {Number, DT, "Number", BaseDataType, HasSubtype, 0, 0, 0, true, false, nullptr},
        {Float, DT, "Float", Number, HasSubtype, 0, 0, 0, false, false, nullptr},
        {Double, DT, "Double", Number, HasSubtype, 0, 0, 0, false, false, nullptr},
        {Duration, DT, "Duration", Double, HasSubtype, 0, 0, 0, false, false, nullptr},
        {Integer, DT, "Integer", Number, HasSubtype, 0, 0, 0, true, false, nullptr},
        {Int32, DT, "Int32", Integer, HasSubtype, 0, 0, 0, false, false, nullptr},
        {UInteger, DT, "UInteger", Number, HasSubtype, 0, 0, 0, true, false, nullptr},
        {Byte, DT, "Byte", UInteger, HasSubtype, 0, 0, 0, false, false, nullptr},
        {UInt16, DT, "UInt16", UInteger, HasSubtype, 0, 0, 0, false, false, nullptr},
        {UInt32, DT, "UInt32", UInteger, HasSubtype, 0, 0, 0, false, false, nullptr},
        {UInt64, DT, "UInt64", UInteger, HasSubtype, 0, 0, 0, false, false, nullptr},
        {String, DT, "String", BaseDataType, HasSubtype, 0, 0, 0, false, false, nullptr},
        {LocaleId, DT, "LocaleId", String, HasSubtype, 0, 0, 0, false, false, nullptr},
        {id::DateTime, DT, "DateTime", BaseDataType, HasSubtype, 0, 0, 0, false, false, nullptr},
        {UtcTime, DT, "UtcTime", id::DateTime, HasSubtype, 0, 0, 0, false, false, nullptr},
        {ByteString, DT, "ByteString", BaseDataType, HasSubtype, 0, 0, 0, false, false, nullptr},
        {id::NodeId, DT, "NodeId", BaseDataType, HasSubtype, 0, 0, 0, false, false, nullptr},
        {id::StatusCode, DT, "StatusCode", BaseDataType, HasSubtype, 0, 0, 0, false, false,
         nullptr},
        {id::QualifiedName, DT, "QualifiedName", BaseDataType, HasSubtype, 0, 0, 0, false, false,
         nullptr},
        {id::LocalizedText, DT, "LocalizedText", BaseDataType, HasSubtype, 0, 0, 0, false, false,
         nullptr},
        {Structure, DT, "Structure", BaseDataType, HasSubtype, 0, 0, 0, true, false, nullptr},
        {ServerStatusDataType, DT, "ServerStatusDataType", Structure, HasSubtype, 0, 0, 0, false,
         false, nullptr},
        {BuildInfo, DT, "BuildInfo", Structure, HasSubtype, 0, 0, 0, false, false, nullptr},
        {Range, DT, "Range", Structure, HasSubtype, 0, 0, 0, false, false, nullptr},
        {ServerDiagnosticsSummaryDataType, DT, "ServerDiagnosticsSummaryDataType", Structure,
         HasSubtype, 0, 0, 0, false, false, nullptr},
        {SessionDiagnosticsDataType, DT, "SessionDiagnosticsDataType", Structure, HasSubtype, 0, 0,
         0, false, false, nullptr},
        {SessionSecurityDiagnosticsDataType, DT, "SessionSecurityDiagnosticsDataType", Structure,
         HasSubtype, 0, 0, 0, false, false, nullptr},
        {SubscriptionDiagnosticsDataType, DT, "SubscriptionDiagnosticsDataType", Structure,
         HasSubtype, 0, 0, 0, false, false, nullptr},
        {SignedSoftwareCertificate, DT, "SignedSoftwareCertificate", Structure, HasSubtype, 0, 0, 0,
         false, false, nullptr},
        {EUInformation, DT, "EUInformation", Structure, HasSubtype, 0, 0, 0, false, false, nullptr},
        {Enumeration, DT, "Enumeration", BaseDataType, HasSubtype, 0, 0, 0, true, false, nullptr},
        {ServerState, DT, "ServerState", Enumeration, HasSubtype, 0, 0, 0, false, false, nullptr},
        {id::RedundancySupport, DT, "RedundancySupport", Enumeration, HasSubtype, 0, 0, 0, false,
         false, nullptr},
        // Reference types.
        {References, RT, "References", ReferenceTypesFolder, Organizes, 0, 0, 0, true, true,
         nullptr},
        {NonHierarchicalReferences, RT, "NonHierarchicalReferences", References, HasSubtype, 0, 0,
         0, true, true, nullptr},
        {HierarchicalReferences, RT, "HierarchicalReferences", References, HasSubtype, 0, 0, 0,
         true, false, "InverseHierarchicalReferences"},
        {HasChild, RT, "HasChild", HierarchicalReferences, HasSubtype, 0, 0, 0, true, false,
         "ChildOf"},
        {Organizes, RT, "Organizes", HierarchicalReferences, HasSubtype, 0, 0, 0, false, false,
         "OrganizedBy"},
        {HasTypeDefinition, RT, "HasTypeDefinition", NonHierarchicalReferences, HasSubtype, 0, 0, 0,
         false, false, "TypeDefinitionOf"},
        {Aggregates, RT, "Aggregates", HasChild, HasSubtype, 0, 0, 0, true, false, "AggregatedBy"},
        {HasSubtype, RT, "HasSubtype", HasChild, HasSubtype, 0, 0, 0, false, false, "SubtypeOf"},
        {HasProperty, RT, "HasProperty", Aggregates, HasSubtype, 0, 0, 0, false, false,
         "PropertyOf"},
        {HasComponent, RT, "HasComponent", Aggregates, HasSubtype, 0, 0, 0, false, false,
         "ComponentOf"},
        {id::HasEventSource, RT, "HasEventSource", HierarchicalReferences, HasSubtype, 0, 0, 0,
         false, false, "EventSourceOf"},
        {id::HasNotifier, RT, "HasNotifier", id::HasEventSource, HasSubtype, 0, 0, 0, false, false,
         "NotifierOf"},
    };
    return kNodes;
}

DataValue valueOnly(Variant v) {
    DataValue dv;
    dv.value = std::move(v);
    return dv;
}

DataValue badValue(StatusCode s) {
    DataValue dv;
    dv.hasValue = false;
    dv.status = s;
    return dv;
}

std::string itemPathUtf8(std::u16string_view path) {
    return toUtf8(path);
}

// The properties of an analog leaf: their names, which also end their node ids, and data types.
struct PropertyRow {
    LeafProperty property;
    const char* name;
    const char16_t* suffix;
    std::uint32_t dataType;
};
constexpr PropertyRow kProperties[] = {
    {LeafProperty::EURange, "EURange", u".EURange", id::Range},
    {LeafProperty::EngineeringUnits, "EngineeringUnits", u".EngineeringUnits", id::EUInformation},
};

const PropertyRow& propertyRow(LeafProperty property) {
    return property == LeafProperty::EURange ? kProperties[0] : kProperties[1];
}

// The ServerDiagnosticsSummary's counts: their nodes, in the order the structure encodes them.
struct SummaryField {
    std::uint32_t node;
    std::uint32_t DiagnosticsSummary::*field;
};
constexpr SummaryField kSummaryFields[] = {
    {id::ServerViewCount, &DiagnosticsSummary::serverViewCount},
    {id::CurrentSessionCount, &DiagnosticsSummary::currentSessionCount},
    {id::CumulatedSessionCount, &DiagnosticsSummary::cumulatedSessionCount},
    {id::SecurityRejectedSessionCount, &DiagnosticsSummary::securityRejectedSessionCount},
    {id::RejectedSessionCount, &DiagnosticsSummary::rejectedSessionCount},
    {id::SessionTimeoutCount, &DiagnosticsSummary::sessionTimeoutCount},
    {id::SessionAbortCount, &DiagnosticsSummary::sessionAbortCount},
    {id::CurrentSubscriptionCount, &DiagnosticsSummary::currentSubscriptionCount},
    {id::CumulatedSubscriptionCount, &DiagnosticsSummary::cumulatedSubscriptionCount},
    {id::PublishingIntervalCount, &DiagnosticsSummary::publishingIntervalCount},
    {id::SecurityRejectedRequestsCount, &DiagnosticsSummary::securityRejectedRequestsCount},
    {id::RejectedRequestsCount, &DiagnosticsSummary::rejectedRequestsCount},
};

Node propertyNode(const opckit::Tag* leaf, LeafProperty property) {
    Node n;
    n.propertyOf = leaf;
    n.property = property;
    return n;
}

bool floatOf(const VARIANT& v, double& out) {
    if (v.vt != VT_R4) {
        return false;
    }
    out = v.fltVal;
    return true;
}

}  // namespace

NodeModel::NodeModel(opckit::AddressSpace& space, const ServerInfo& info)
    : space_(space), info_(info) {
    for (const auto* nodes : {&fixedNodes(), &eventTypeNodes()}) {
        for (const auto& n : *nodes) {
            if (n.history && !info.history) {
                continue;
            }
            byId_[n.id] = &n;
            if (n.parent != 0) {
                childrenOf_[n.parent].push_back(&n);
            }
        }
    }
}

Node NodeModel::resolve(const NodeId& id) const {
    Node n;
    if (id.ns == 0 && id.kind == NodeId::Kind::Numeric) {
        auto it = byId_.find(id.numeric);
        if (it != byId_.end()) {
            n.fixed = it->second;
        }
        return n;
    }
    opckit::AddressSpace* space = spaceOf(id.ns);
    if (!space || id.kind != NodeId::Kind::String || id.text.empty()) {
        return n;
    }
    std::u16string path;
    if (!fromUtf8(id.text, path)) {
        return n;
    }
    n.ns = id.ns;
    {
        auto access = space->access();
        n.branch = access.findBranch(path);
        n.leaf = n.branch ? nullptr : access.findLeaf(path);
    }
    if (n || id.ns != kItemNamespace) {
        return n;
    }
    if (Node property = resolveProperty(path)) {
        return property;
    }
    return resolveCondition(id.text);
}

opckit::AddressSpace* NodeModel::spaceOf(std::uint16_t ns) const {
    if (ns == kItemNamespace) {
        return &space_;
    }
    return ns == kDiagnosticsNamespace ? info_.diagnostics : nullptr;
}

Node NodeModel::resolveProperty(std::u16string_view path) const {
    for (const PropertyRow& row : kProperties) {
        std::u16string_view suffix(row.suffix);
        if (path.size() <= suffix.size() || path.substr(path.size() - suffix.size()) != suffix) {
            continue;
        }
        auto access = space_.access();
        const opckit::Tag* leaf = access.findLeaf(path.substr(0, path.size() - suffix.size()));
        if (leaf && access.analogSource(*leaf)) {
            return propertyNode(leaf, row.property);
        }
    }
    return {};
}

bool NodeModel::historized(const Node& n) const {
    return info_.history != nullptr && n.leaf != nullptr && n.ns == kItemNamespace;
}

bool NodeModel::isAnalog(const Node& n) const {
    return n.ns == kItemNamespace && space_.access().analogSource(*n.leaf) != nullptr;
}

NodeId NodeModel::nodeId(const Node& n) const {
    if (n.condition) {
        return conditionNodeId(n);
    }
    if (n.fixed) {
        return NodeId(0, n.fixed->id);
    }
    if (n.branch) {
        return NodeId::string(n.ns, itemPathUtf8(n.branch->getID()));
    }
    if (n.propertyOf) {
        return NodeId::string(kItemNamespace,
                              itemPathUtf8(n.propertyOf->getID() + propertyRow(n.property).suffix));
    }
    return NodeId::string(n.ns, itemPathUtf8(n.leaf->getID()));
}

NodeClass NodeModel::nodeClass(const Node& n) const {
    if (n.condition) {
        return n.declaration ? n.declaration->cls : kClassObject;
    }
    if (n.fixed) {
        return n.fixed->cls;
    }
    return n.branch ? kClassObject : kClassVariable;  // a leaf or a leaf's property
}

QualifiedName NodeModel::browseName(const Node& n) const {
    if (n.condition) {
        return n.declaration ? QualifiedName{0, n.declaration->name}
                             : QualifiedName{kItemNamespace, n.condition->name};
    }
    if (n.fixed) {
        return {0, n.fixed->name};
    }
    if (n.propertyOf) {
        return {0, propertyRow(n.property).name};
    }
    auto name = n.branch ? n.branch->getName() : n.leaf->getName();
    return {n.ns, toUtf8(name)};
}

LocalizedText NodeModel::displayName(const Node& n) const {
    return {"", browseName(n).name};
}

NodeId NodeModel::typeDefinition(const Node& n) const {
    if (n.condition) {
        return NodeId(0, n.declaration ? n.declaration->typeDef : n.condition->type);
    }
    if (n.fixed) {
        return n.fixed->typeDef ? NodeId(0, n.fixed->typeDef) : NodeId();
    }
    if (n.propertyOf) {
        return NodeId(0, id::PropertyType);
    }
    if (n.leaf) {
        return NodeId(0, isAnalog(n) ? id::AnalogItemType : id::BaseDataVariableType);
    }
    return NodeId(0, id::FolderType);
}

void NodeModel::references(const Node& n, std::vector<Reference>& out) const {
    out.clear();
    if (n.condition) {
        conditionReferences(n, out);
        return;
    }
    if (n.fixed) {
        if (n.fixed->parent != 0) {
            out.push_back({n.fixed->parentRef, false, Node{byId_.at(n.fixed->parent)}});
        }
        auto it = childrenOf_.find(n.fixed->id);
        if (it != childrenOf_.end()) {
            for (const auto* c : it->second) {
                out.push_back({c->parentRef, true, Node{c}});
            }
        }
        if (n.fixed->modellingRule != 0) {
            out.push_back({id::HasModellingRule, true, Node{byId_.at(n.fixed->modellingRule)}});
        }
        // The capabilities' list of aggregates names those the history serves.
        if (n.fixed->id == id::AggregateFunctions && info_.history) {
            for (const AggregateRow& row : aggregateRows()) {
                out.push_back({id::Organizes, true, Node{byId_.at(row.node)}});
            }
        }
        // The Server object notifies of the USB devices' events (and so of those below them).
        if (n.fixed->id == id::ServerObject) {
            if (opckit::AddressSpace* space = spaceOf(kItemNamespace)) {
                auto access = space->access();
                if (const opckit::Branch* root = access.findBranch(u"")) {
                    addNotifiers(access, *root, out);
                }
            }
        }
        // Objects holds the top level of the item tree, then the diagnostics folder.
        if (n.fixed->id == id::ObjectsFolder) {
            for (std::uint16_t ns : {kItemNamespace, kDiagnosticsNamespace}) {
                if (opckit::AddressSpace* space = spaceOf(ns)) {
                    auto access = space->access();
                    if (const opckit::Branch* root = access.findBranch(u"")) {
                        addChildren(access, *root, ns, out);
                    }
                }
            }
        }
        return;
    }
    if (n.propertyOf) {
        out.push_back({id::HasProperty, false, Node{nullptr, nullptr, n.propertyOf}});
        return;
    }
    auto access = spaceOf(n.ns)->access();
    // A node directly under the root hangs from Objects.
    const opckit::Branch* parent = n.leaf ? &n.leaf->parent() : n.branch->parent();
    Node up{byId_.at(id::ObjectsFolder)};
    if (parent && !parent->isRoot()) {
        up = Node{nullptr, parent, nullptr, nullptr, LeafProperty::None, n.ns};
    }
    out.push_back({n.leaf ? id::HasComponent : id::Organizes, false, up});
    // A USB device's folder is notified of by the Server object and notifies of its remote
    // devices' folders, which are notified of by it.
    if (n.branch && n.ns == kItemNamespace && parent) {
        if (parent->isRoot()) {
            out.push_back({id::HasNotifier, false, Node{byId_.at(id::ServerObject)}});
            addNotifiers(access, *n.branch, out);
        } else if (parent->parent()->isRoot()) {
            out.push_back({id::HasNotifier, false, up});
        }
    }
    if (n.branch) {
        addChildren(access, *n.branch, n.ns, out);
        if (n.ns == kItemNamespace) {
            addConditions(nodeId(n), out);
        }
    } else if (n.ns == kItemNamespace && access.analogSource(*n.leaf)) {
        for (const PropertyRow& row : kProperties) {
            out.push_back({id::HasProperty, true, propertyNode(n.leaf, row.property)});
        }
    }
}

void NodeModel::addChildren(const opckit::AddressSpace::Access& access,
                            const opckit::Branch& branch, std::uint16_t ns,
                            std::vector<Reference>& out) {
    for (const auto& child : access.children(branch)) {
        if (child.branch) {
            out.push_back({id::Organizes, true,
                           Node{nullptr, child.branch, nullptr, nullptr, LeafProperty::None, ns}});
        } else {
            out.push_back({id::HasComponent, true,
                           Node{nullptr, nullptr, child.leaf, nullptr, LeafProperty::None, ns}});
        }
    }
}

void NodeModel::addNotifiers(const opckit::AddressSpace::Access& access,
                             const opckit::Branch& branch, std::vector<Reference>& out) {
    for (const auto& child : access.children(branch)) {
        if (child.branch) {
            out.push_back({id::HasNotifier, true,
                           Node{nullptr, child.branch, nullptr, nullptr, LeafProperty::None,
                                kItemNamespace}});
        }
    }
}

std::vector<Reference> NodeModel::children(const Node& n) const {
    std::vector<Reference> all;
    references(n, all);
    all.erase(std::remove_if(all.begin(), all.end(), [](const Reference& r) { return !r.forward; }),
              all.end());
    return all;
}

bool NodeModel::isReferenceType(const NodeId& nid) const {
    if (nid.ns != 0 || nid.kind != NodeId::Kind::Numeric) {
        return false;
    }
    auto it = byId_.find(nid.numeric);
    return it != byId_.end() && it->second->cls == kClassReferenceType;
}

bool NodeModel::isSubtypeOf(std::uint32_t type, std::uint32_t base) const {
    for (int guard = 0; guard < 16 && type != 0; ++guard) {
        if (type == base) {
            return true;
        }
        auto it = byId_.find(type);
        if (it == byId_.end() || it->second->parentRef != id::HasSubtype) {
            return false;
        }
        type = it->second->parent;
    }
    return false;
}

StatusCode NodeModel::statusFromQuality(WORD quality) {
    struct Row {
        WORD quality;
        StatusCode status;
    };
    static constexpr Row kTable[] = {
        {0xC0, kGood},
        {0x08, kBadNotConnected},
        {0x18, kBadNoCommunication},
        {0x14, kBadOutOfService},
        {0x04, kBadConfigurationError},
        {0x00, kBad},
        {0x0C, kBadDeviceFailure},
        {0x10, kBadSensorFailure},
        {0x1C, kBadOutOfService},
        {0x20, kBadWaitingForInitialData},
        {0x40, kUncertain},
        {0x44, kUncertainLastUsableValue},
        {0x50, 0x40930000},  // uncertain, sensor not accurate
        {0x54, 0x40940000},  // uncertain, engineering units exceeded
        {0x58, 0x40950000},  // uncertain, sub-normal
        {0xD8, kGoodLocalOverride},
    };
    WORD withoutLimit = quality & 0xFC;
    StatusCode status;
    switch (withoutLimit & 0xC0) {
        case 0xC0:
            status = kGood;
            break;
        case 0x40:
            status = kUncertain;
            break;
        default:
            status = kBad;
            break;
    }
    for (const auto& row : kTable) {
        if (row.quality == withoutLimit) {
            status = row.status;
        }
    }
    return status | (StatusCode(quality & 0x03) << 8);
}

Variant NodeModel::variantFrom(const VARIANT& v) {
    switch (v.vt) {
        case VT_R4:
            return Variant::float32(v.fltVal);
        case VT_R8:
            return Variant::float64(v.dblVal);
        case VT_UI8: {
            Variant out;
            out.mask = static_cast<std::uint8_t>(id::UInt64);
            Encoder(out.payload).i64(static_cast<std::int64_t>(v.ullVal));
            return out;
        }
        case VT_DATE:
            return Variant::dateTime(static_cast<DateTime>(win::fileTimeTicksFromDate(v.date)));
        case VT_BSTR:
            return Variant::string(toUtf8(win::bstrText(v.bstrVal)));
        default:
            return {};
    }
}

DataValue NodeModel::leafValue(const opckit::AddressSpace::Access& a, const opckit::Tag& leaf) {
    DataValue dv;
    dv.value = variantFrom(a.value(leaf));
    dv.status = statusFromQuality(a.quality(leaf));
    dv.sourceTimestamp = static_cast<DateTime>(fileTimeTicks(a.timeStamp(leaf)));
    return dv;
}

std::uint32_t NodeModel::leafDataType(const Node& n) const {
    auto access = spaceOf(n.ns)->access();
    switch (access.value(*n.leaf).vt) {
        case VT_R4:
            return id::Float;
        case VT_R8:
            return id::Double;
        case VT_UI8:
            return id::UInt64;
        case VT_DATE:
            return id::UtcTime;
        case VT_BSTR:
            return id::String;
        default:
            return id::BaseDataType;
    }
}

Variant NodeModel::fixedValue(std::uint32_t nid) const {
    const Limits& l = info_.limits;
    auto buildInfo = [&] {
        std::string body;
        Encoder e(body);
        e.string(info_.productUri);
        e.string(info_.manufacturerName);
        e.string(info_.productName);
        e.string(info_.softwareVersion);
        e.string(info_.softwareVersion);
        e.dateTime(info_.buildDate);
        return body;
    };
    switch (nid) {
        case id::ServerArray:
            return Variant::stringArray({info_.applicationUri});
        case id::NamespaceArray:
            return Variant::stringArray({"http://opcfoundation.org/UA/", info_.namespaceUri,
                                         info_.diagnosticsNamespaceUri});
        case id::ServerStatus: {
            std::string body;
            Encoder e(body);
            e.dateTime(info_.startTime);
            e.dateTime(nowDateTime());
            e.i32(0);  // Running
            body += buildInfo();
            e.u32(0);
            e.localizedText({});
            return Variant::extensionObject(enc::ServerStatusDataType, body);
        }
        case id::StartTime:
            return Variant::dateTime(info_.startTime);
        case id::CurrentTime:
            return Variant::dateTime(nowDateTime());
        case id::State:
            return Variant::int32(0);
        case id::BuildInfoNode:
            return Variant::extensionObject(enc::BuildInfo, buildInfo());
        case id::ProductUri:
            return Variant::string(info_.productUri);
        case id::ManufacturerName:
            return Variant::string(info_.manufacturerName);
        case id::ProductName:
            return Variant::string(info_.productName);
        case id::SoftwareVersion:
        case id::BuildNumber:
            return Variant::string(info_.softwareVersion);
        case id::BuildDate:
            return Variant::dateTime(info_.buildDate);
        case id::SecondsTillShutdown:
            return Variant::uint32(0);
        case id::ShutdownReason:
            return Variant::localizedText({});
        case id::ServiceLevel:
            return Variant::byte(255);
        case id::Auditing:
            return Variant::boolean(false);
        case id::ServerProfileArray:
            return Variant::stringArray(profiles_);
        case id::LocaleIdArray:
            return Variant::stringArray({"en"});
        case id::MinSupportedSampleRate:
            return Variant::float64(l.minSamplingInterval);
        case id::MaxBrowseContinuationPoints:
            return Variant::uint16(static_cast<std::uint16_t>(
                std::min<std::uint32_t>(l.maxBrowseContinuationPoints, 0xffff)));
        case id::MaxQueryContinuationPoints:
            return Variant::uint16(0);
        case id::MaxHistoryContinuationPoints:
            return Variant::uint16(info_.history
                                       ? static_cast<std::uint16_t>(std::min<std::uint32_t>(
                                             l.maxHistoryContinuationPoints, 0xffff))
                                       : 0);
        case id::AccessHistoryDataCapability:
            return Variant::boolean(true);
        case id::AccessHistoryEventsCapability:
            return Variant::boolean(info_.history && info_.history->events());
        case id::InsertDataCapability:
        case id::ReplaceDataCapability:
        case id::UpdateDataCapability:
        case id::DeleteRawCapability:
        case id::DeleteAtTimeCapability:
        case id::InsertEventCapability:
        case id::ReplaceEventCapability:
        case id::UpdateEventCapability:
        case id::DeleteEventCapability:
        case id::InsertAnnotationCapability:
            return Variant::boolean(false);  // a read-only history
        case id::MaxReturnDataValues:
            return Variant::uint32(l.maxReturnDataValues);
        case id::MaxReturnEventValues:
            return Variant::uint32(info_.history && info_.history->events() ? l.maxReturnDataValues
                                                                            : 0);
        case id::MaxNodesPerRead:
        case id::MaxNodesPerWrite:
        case id::MaxNodesPerRegisterNodes:
        case id::MaxNodesPerTranslateBrowsePathsToNodeIds:
            return Variant::uint32(l.maxNodesPerCall);
        case id::MaxNodesPerBrowse:
            return Variant::uint32(l.maxNodesPerBrowse);
        case id::MaxMonitoredItemsPerCall:
            return Variant::uint32(l.maxMonitoredItemsPerCall);
        case id::MaxNodesPerHistoryReadData:
        case id::MaxNodesPerHistoryReadEvents:
            return Variant::uint32(l.maxNodesPerHistoryReadData);
        case id::ServerDiagnosticsSummary: {
            const DiagnosticsSummary summary =
                summary_ ? summary_->summary() : DiagnosticsSummary{};
            std::string body;
            Encoder e(body);
            for (const SummaryField& f : kSummaryFields) {
                e.u32(summary.*f.field);
            }
            return Variant::extensionObject(enc::ServerDiagnosticsSummaryDataType, body);
        }
        case id::SubscriptionDiagnosticsArray:
        case id::SessionDiagnosticsArray:
        case id::SessionSecurityDiagnosticsArray:
        case id::SoftwareCertificates: {
            // Not collected (EnabledFlag is false), and no software certificates: empty arrays.
            Variant empty;
            empty.mask = static_cast<std::uint8_t>(22 | 0x80);  // ExtensionObject array
            Encoder(empty.payload).i32(0);
            return empty;
        }
        case id::EnabledFlag:
            return Variant::boolean(false);
        case id::RedundancySupportNode:
            return Variant::int32(0);  // None: a server of its own
        default:
            if (Variant v = eventTypeValue(nid); !v.isNull()) {
                return v;
            }
            for (const SummaryField& f : kSummaryFields) {
                if (f.node == nid) {
                    return Variant::uint32(summary_ ? summary_->summary().*f.field : 0);
                }
            }
            return {};
    }
}

std::uint32_t NodeModel::dataType(const Node& n) const {
    if (n.leaf) {
        return leafDataType(n);
    }
    if (n.propertyOf) {
        return propertyRow(n.property).dataType;
    }
    if (n.declaration) {
        return n.declaration->dataType;
    }
    return n.fixed->dataType;
}

bool NodeModel::euRange(const opckit::AddressSpace::Access& a, const opckit::Tag& leaf, double& low,
                        double& high) {
    const opckit::AnalogSource* source = a.analogSource(leaf);
    return source && floatOf(a.value(*source->low), low) && floatOf(a.value(*source->high), high);
}

DataValue NodeModel::propertyValue(const Node& n) const {
    DataValue dv;
    auto access = space_.access();
    const opckit::AnalogSource* source = access.analogSource(*n.propertyOf);
    const opckit::Tag& from = n.property == LeafProperty::EURange ? *source->low : *source->units;
    dv.status = statusFromQuality(access.quality(from));
    dv.sourceTimestamp = static_cast<DateTime>(fileTimeTicks(access.timeStamp(from)));
    if (n.property == LeafProperty::EngineeringUnits) {
        const VARIANT& units = access.value(*source->units);
        const std::u16string text =
            units.vt == VT_BSTR ? win::bstrText(units.bstrVal) : std::u16string();
        dv.value = Variant::extensionObject(enc::EUInformation,
                                            encodeEuInformation(engineeringUnit(text)));
        return dv;
    }
    double low, high;
    if (!euRange(access, *n.propertyOf, low, high)) {
        dv.status = kBadWaitingForInitialData;
        return dv;
    }
    std::string body;
    Encoder e(body);
    e.f64(low);
    e.f64(high);
    dv.value = Variant::extensionObject(enc::Range, body);
    return dv;
}

DataValue NodeModel::readValue(const Node& n, TimestampsToReturn ts) const {
    DataValue dv;
    DateTime now = nowDateTime();
    if (n.leaf) {
        auto access = spaceOf(n.ns)->access();
        dv = leafValue(access, *n.leaf);
    } else if (n.propertyOf) {
        dv = propertyValue(n);
    } else if (n.condition) {
        dv = conditionValue(n);
    } else {
        dv.value = fixedValue(n.fixed->id);
        dv.sourceTimestamp = now;
    }
    if (ts == kTsServer || ts == kTsNeither) {
        dv.sourceTimestamp = 0;
    }
    if (ts == kTsServer || ts == kTsBoth) {
        dv.serverTimestamp = now;
    }
    return dv;
}

DataValue NodeModel::read(const Node& n, std::uint32_t attr, TimestampsToReturn ts) const {
    NodeClass cls = nodeClass(n);
    bool variable = cls == kClassVariable;
    bool isType = cls == kClassObjectType || cls == kClassVariableType ||
                  cls == kClassReferenceType || cls == kClassDataType;
    switch (attr) {
        case kAttrNodeId:
            return valueOnly(Variant::nodeId(nodeId(n)));
        case kAttrNodeClass:
            return valueOnly(Variant::int32(cls));
        case kAttrBrowseName:
            return valueOnly(Variant::qualifiedName(browseName(n)));
        case kAttrDisplayName:
            return valueOnly(Variant::localizedText(displayName(n)));
        case kAttrDescription:
            return valueOnly(Variant::localizedText({}));
        case kAttrWriteMask:
        case kAttrUserWriteMask:
            return valueOnly(Variant::uint32(0));
        case kAttrIsAbstract:
            if (!isType) {
                break;
            }
            return valueOnly(Variant::boolean(n.fixed->isAbstract));
        case kAttrSymmetric:
            if (cls != kClassReferenceType) {
                break;
            }
            return valueOnly(Variant::boolean(n.fixed->symmetric));
        case kAttrInverseName:
            if (cls != kClassReferenceType || !n.fixed->inverseName) {
                break;
            }
            return valueOnly(Variant::localizedText({"", n.fixed->inverseName}));
        case kAttrExecutable:
        case kAttrUserExecutable:
            if (cls != kClassMethod) {
                break;
            }
            return valueOnly(Variant::boolean(true));
        case kAttrEventNotifier:
            if (cls != kClassObject) {
                break;
            }
            // SubscribeToEvents on the Server object, which raises every event, and on the
            // folders of USB devices and remote devices, which raise their conditions'; with
            // HistoryRead too while the history keeps the events.
            return valueOnly(Variant::byte(!isEventNotifier(nodeId(n))                ? 0
                                           : info_.history && info_.history->events() ? 5
                                                                                      : 1));
        case kAttrValue:
            if (!variable) {
                break;
            }
            return readValue(n, ts);
        case kAttrDataType:
            if (variable || cls == kClassVariableType) {
                return valueOnly(Variant::nodeId(NodeId(0, dataType(n))));
            }
            break;
        case kAttrValueRank:
            if (variable || cls == kClassVariableType) {
                const StaticNode* row = n.declaration ? n.declaration : n.fixed;
                return valueOnly(Variant::int32(row ? row->valueRank : -1));
            }
            break;
        case kAttrArrayDimensions:
            if (!variable && cls != kClassVariableType) {
                break;
            }
            if (n.fixed && n.fixed->valueRank == 1) {
                return valueOnly(Variant::uint32Array({0}));
            }
            return valueOnly({});
        case kAttrAccessLevel:
        case kAttrUserAccessLevel:
            if (!variable) {
                break;
            }
            // CurrentRead, and HistoryRead on the leaves whose history is recorded.
            return valueOnly(Variant::byte(historized(n) ? 5 : 1));
        case kAttrAccessLevelEx:
            if (!variable) {
                break;
            }
            return valueOnly(Variant::uint32(historized(n) ? 5 : 1));
        case kAttrMinimumSamplingInterval:
            if (!variable) {
                break;
            }
            return valueOnly(Variant::float64(info_.limits.minSamplingInterval));
        case kAttrHistorizing:
            if (!variable) {
                break;
            }
            return valueOnly(Variant::boolean(historized(n)));
        default:
            break;
    }
    return badValue(kBadAttributeIdInvalid);
}

}  // namespace serving::opcua
