// Numbers of the OPC UA standard this endpoint uses: status codes, namespace 0 node ids, the
// binary encoding ids of the service messages, attribute ids. Constants only.
#pragma once

#include <cstdint>

namespace serving::opcua {

using StatusCode = std::uint32_t;

constexpr StatusCode kGood = 0x00000000;
constexpr StatusCode kUncertain = 0x40000000;
constexpr StatusCode kBad = 0x80000000;
constexpr StatusCode kBadUnexpectedError = 0x80010000;
constexpr StatusCode kBadInternalError = 0x80020000;
constexpr StatusCode kBadOutOfMemory = 0x80030000;
constexpr StatusCode kBadCommunicationError = 0x80050000;
constexpr StatusCode kBadDecodingError = 0x80070000;
constexpr StatusCode kBadEncodingLimitsExceeded = 0x80080000;
constexpr StatusCode kBadRequestTooLarge = 0x80B80000;
constexpr StatusCode kBadResponseTooLarge = 0x80B90000;
constexpr StatusCode kBadTimeout = 0x800A0000;
constexpr StatusCode kBadServiceUnsupported = 0x800B0000;
constexpr StatusCode kBadShutdown = 0x800C0000;
constexpr StatusCode kBadNothingToDo = 0x800F0000;
constexpr StatusCode kBadTooManyOperations = 0x80100000;
constexpr StatusCode kBadTooManyMonitoredItems = 0x80DB0000;
constexpr StatusCode kBadSecurityChecksFailed = 0x80130000;
constexpr StatusCode kBadIdentityTokenInvalid = 0x80200000;
constexpr StatusCode kBadIdentityTokenRejected = 0x80210000;
constexpr StatusCode kBadSecureChannelIdInvalid = 0x80220000;
constexpr StatusCode kBadSessionIdInvalid = 0x80250000;
constexpr StatusCode kBadSessionClosed = 0x80260000;
constexpr StatusCode kBadSessionNotActivated = 0x80270000;
constexpr StatusCode kBadSubscriptionIdInvalid = 0x80280000;
constexpr StatusCode kBadRequestHeaderInvalid = 0x802A0000;
constexpr StatusCode kBadTimestampsToReturnInvalid = 0x802B0000;
constexpr StatusCode kGoodSubscriptionTransferred = 0x002D0000;
constexpr StatusCode kBadNoCommunication = 0x80310000;
constexpr StatusCode kBadWaitingForInitialData = 0x80320000;
constexpr StatusCode kBadNodeIdInvalid = 0x80330000;
constexpr StatusCode kBadNodeIdUnknown = 0x80340000;
constexpr StatusCode kBadAttributeIdInvalid = 0x80350000;
constexpr StatusCode kBadIndexRangeInvalid = 0x80360000;
constexpr StatusCode kBadIndexRangeNoData = 0x80370000;
constexpr StatusCode kBadDataEncodingInvalid = 0x80380000;
constexpr StatusCode kBadDataEncodingUnsupported = 0x80390000;
constexpr StatusCode kBadNotWritable = 0x803B0000;
constexpr StatusCode kBadMonitoringModeInvalid = 0x80410000;
constexpr StatusCode kBadMonitoredItemIdInvalid = 0x80420000;
constexpr StatusCode kBadMonitoredItemFilterInvalid = 0x80430000;
constexpr StatusCode kBadMonitoredItemFilterUnsupported = 0x80440000;
constexpr StatusCode kBadFilterNotAllowed = 0x80450000;
constexpr StatusCode kBadContinuationPointInvalid = 0x804A0000;
constexpr StatusCode kBadNoContinuationPoints = 0x804B0000;
constexpr StatusCode kBadReferenceTypeIdInvalid = 0x804C0000;
constexpr StatusCode kBadBrowseDirectionInvalid = 0x804D0000;
constexpr StatusCode kBadViewIdUnknown = 0x806B0000;
constexpr StatusCode kBadSecurityModeRejected = 0x80540000;
constexpr StatusCode kBadSecurityPolicyRejected = 0x80550000;
constexpr StatusCode kBadTooManySessions = 0x80560000;
constexpr StatusCode kBadNoMatch = 0x806F0000;
constexpr StatusCode kBadMaxAgeInvalid = 0x80700000;
constexpr StatusCode kBadBrowseNameInvalid = 0x80600000;
constexpr StatusCode kBadTooManySubscriptions = 0x80770000;
constexpr StatusCode kBadTooManyPublishRequests = 0x80780000;
constexpr StatusCode kBadNoSubscription = 0x80790000;
constexpr StatusCode kBadSequenceNumberUnknown = 0x807A0000;
constexpr StatusCode kBadMessageNotAvailable = 0x807B0000;
constexpr StatusCode kBadTcpServerTooBusy = 0x807D0000;
constexpr StatusCode kBadTcpMessageTypeInvalid = 0x807E0000;
constexpr StatusCode kBadTcpSecureChannelUnknown = 0x807F0000;
constexpr StatusCode kBadTcpMessageTooLarge = 0x80800000;
constexpr StatusCode kBadTcpInternalError = 0x80820000;
constexpr StatusCode kBadTcpEndpointUrlInvalid = 0x80830000;
constexpr StatusCode kBadSecureChannelClosed = 0x80860000;
constexpr StatusCode kBadSecureChannelTokenUnknown = 0x80870000;
constexpr StatusCode kBadSequenceNumberInvalid = 0x80880000;
constexpr StatusCode kBadConfigurationError = 0x80890000;
constexpr StatusCode kBadNotConnected = 0x808A0000;
constexpr StatusCode kBadDeviceFailure = 0x808B0000;
constexpr StatusCode kBadSensorFailure = 0x808C0000;
constexpr StatusCode kBadOutOfService = 0x808D0000;
constexpr StatusCode kBadDeadbandFilterInvalid = 0x808E0000;
constexpr StatusCode kBadInvalidArgument = 0x80AB0000;
constexpr StatusCode kBadProtocolVersionUnsupported = 0x80BE0000;
constexpr StatusCode kUncertainLastUsableValue = 0x40900000;
// Historical access and aggregates.
constexpr StatusCode kBadHistoryOperationInvalid = 0x80710000;
constexpr StatusCode kBadHistoryOperationUnsupported = 0x80720000;
constexpr StatusCode kBadInvalidTimestampArgument = 0x80BD0000;
constexpr StatusCode kBadNoData = 0x809B0000;
constexpr StatusCode kBadDataUnavailable = 0x809E0000;
constexpr StatusCode kBadBoundNotFound = 0x80D70000;
constexpr StatusCode kBadAggregateListMismatch = 0x80D40000;
constexpr StatusCode kBadAggregateNotSupported = 0x80D50000;
constexpr StatusCode kBadAggregateInvalidInputs = 0x80D60000;
constexpr StatusCode kBadAggregateConfigurationRejected = 0x80DA0000;
constexpr StatusCode kUncertainDataSubNormal = 0x40A40000;
constexpr StatusCode kGoodNoData = 0x00A50000;
// The InfoType bits of a DataValue's status that say how a history value came about.
constexpr StatusCode kInfoDataValue = 0x00000400;
constexpr StatusCode kHistorianCalculated = kInfoDataValue | 0x01;
constexpr StatusCode kHistorianInterpolated = kInfoDataValue | 0x02;
constexpr StatusCode kHistorianPartial = kInfoDataValue | 0x04;
constexpr StatusCode kHistorianMultiValue = kInfoDataValue | 0x10;
constexpr StatusCode kGoodLocalOverride = 0x00960000;

// Secure channels, certificates and user authentication.
constexpr StatusCode kBadCertificateInvalid = 0x80120000;
constexpr StatusCode kBadCertificateTimeInvalid = 0x80140000;
constexpr StatusCode kBadCertificateIssuerTimeInvalid = 0x80150000;
constexpr StatusCode kBadCertificateUriInvalid = 0x80170000;
constexpr StatusCode kBadCertificateUseNotAllowed = 0x80180000;
constexpr StatusCode kBadCertificateIssuerUseNotAllowed = 0x80190000;
constexpr StatusCode kBadCertificateUntrusted = 0x801A0000;
constexpr StatusCode kBadCertificateRevocationUnknown = 0x801B0000;
constexpr StatusCode kBadCertificateRevoked = 0x801D0000;
constexpr StatusCode kBadCertificateIssuerRevoked = 0x801E0000;
constexpr StatusCode kBadUserAccessDenied = 0x801F0000;
constexpr StatusCode kBadNonceInvalid = 0x80240000;
constexpr StatusCode kBadUserSignatureInvalid = 0x80570000;
constexpr StatusCode kBadApplicationSignatureInvalid = 0x80580000;
constexpr StatusCode kBadIdentityChangeNotSupported = 0x80C60000;
// Methods and conditions.
constexpr StatusCode kBadTypeMismatch = 0x80740000;
constexpr StatusCode kBadMethodInvalid = 0x80750000;
constexpr StatusCode kBadArgumentsMissing = 0x80760000;
constexpr StatusCode kBadTooManyArguments = 0x80E50000;
constexpr StatusCode kBadEventIdUnknown = 0x809A0000;
constexpr StatusCode kBadConditionBranchAlreadyAcked = 0x80CF0000;
constexpr StatusCode kBadConditionBranchAlreadyConfirmed = 0x80D00000;
constexpr StatusCode kBadConditionAlreadyDisabled = 0x80980000;
constexpr StatusCode kBadConditionAlreadyEnabled = 0x80CC0000;
constexpr StatusCode kBadConditionDisabled = 0x80990000;
// InfoType DataValue with the Overflow bit: a monitored item's queue dropped a value.
constexpr StatusCode kOverflowBits = 0x00000480;

inline bool isBad(StatusCode s) {
    return (s & 0x80000000u) != 0;
}

// Namespace 0 nodes.
namespace id {
constexpr std::uint32_t Boolean = 1, Byte = 3, UInt16 = 5, Int32 = 6, UInt32 = 7, UInt64 = 9,
                        Float = 10, Double = 11, String = 12, DateTime = 13, ByteString = 15,
                        NodeId = 17, StatusCode = 19, QualifiedName = 20, LocalizedText = 21,
                        Structure = 22, BaseDataType = 24, Number = 26, Integer = 27, UInteger = 28,
                        Enumeration = 29;
constexpr std::uint32_t References = 31, NonHierarchicalReferences = 32,
                        HierarchicalReferences = 33, HasChild = 34, Organizes = 35,
                        HasTypeDefinition = 40, Aggregates = 44, HasSubtype = 45, HasProperty = 46,
                        HasComponent = 47;
constexpr std::uint32_t BaseObjectType = 58, FolderType = 61, BaseVariableType = 62,
                        BaseDataVariableType = 63, PropertyType = 68;
constexpr std::uint32_t RootFolder = 84, ObjectsFolder = 85, TypesFolder = 86, ViewsFolder = 87,
                        ObjectTypesFolder = 88, VariableTypesFolder = 89, DataTypesFolder = 90,
                        ReferenceTypesFolder = 91;
constexpr std::uint32_t Duration = 290, UtcTime = 294, LocaleId = 295, BuildInfo = 338,
                        ServerState = 852, ServerStatusDataType = 862, Range = 884,
                        EUInformation = 887;
constexpr std::uint32_t DataItemType = 2365, AnalogItemType = 2368, BaseAnalogType = 15318;
// The Server object's diagnostics, vendor, redundancy and capability nodes, and their types.
constexpr std::uint32_t SignedSoftwareCertificate = 344, RedundancySupport = 851,
                        ServerDiagnosticsSummaryDataType = 859, SessionDiagnosticsDataType = 865,
                        SessionSecurityDiagnosticsDataType = 868,
                        SubscriptionDiagnosticsDataType = 874;
constexpr std::uint32_t ServerDiagnosticsType = 2020, SessionsDiagnosticsSummaryType = 2026,
                        VendorServerInfoType = 2033, ServerRedundancyType = 2034,
                        ServerDiagnosticsSummaryType = 2150,
                        SubscriptionDiagnosticsArrayType = 2171, SessionDiagnosticsArrayType = 2196,
                        SessionSecurityDiagnosticsArrayType = 2243;
constexpr std::uint32_t ServerDiagnostics = 2274, ServerDiagnosticsSummary = 2275,
                        ServerViewCount = 2276, CurrentSessionCount = 2277,
                        CumulatedSessionCount = 2278, SecurityRejectedSessionCount = 2279,
                        SessionTimeoutCount = 2281, SessionAbortCount = 2282,
                        PublishingIntervalCount = 2284, CurrentSubscriptionCount = 2285,
                        CumulatedSubscriptionCount = 2286, SecurityRejectedRequestsCount = 2287,
                        RejectedRequestsCount = 2288, SubscriptionDiagnosticsArray = 2290,
                        EnabledFlag = 2294, VendorServerInfo = 2295, ServerRedundancy = 2296,
                        RejectedSessionCount = 3705, SessionsDiagnosticsSummary = 3706,
                        SessionDiagnosticsArray = 3707, SessionSecurityDiagnosticsArray = 3708,
                        RedundancySupportNode = 3709, SoftwareCertificates = 3704,
                        ModellingRules = 2996, AggregateFunctions = 2997;
constexpr std::uint32_t ServerType = 2004, ServerCapabilitiesType = 2013, ServerStatusType = 2138,
                        BuildInfoType = 3051, OperationLimitsType = 11564;
constexpr std::uint32_t ServerObject = 2253, ServerArray = 2254, NamespaceArray = 2255,
                        ServerStatus = 2256, StartTime = 2257, CurrentTime = 2258, State = 2259,
                        BuildInfoNode = 2260, ProductName = 2261, ProductUri = 2262,
                        ManufacturerName = 2263, SoftwareVersion = 2264, BuildNumber = 2265,
                        BuildDate = 2266, ServiceLevel = 2267, ServerCapabilities = 2268,
                        ServerProfileArray = 2269, LocaleIdArray = 2271,
                        MinSupportedSampleRate = 2272, SecondsTillShutdown = 2992,
                        ShutdownReason = 2993, Auditing = 2994, MaxBrowseContinuationPoints = 2735,
                        MaxQueryContinuationPoints = 2736, MaxHistoryContinuationPoints = 2737,
                        OperationLimits = 11704, MaxNodesPerRead = 11705, MaxNodesPerWrite = 11707,
                        MaxNodesPerBrowse = 11710, MaxNodesPerRegisterNodes = 11711,
                        MaxNodesPerTranslateBrowsePathsToNodeIds = 11712,
                        MaxMonitoredItemsPerCall = 11714, MaxNodesPerHistoryReadData = 12165,
                        MaxNodesPerHistoryReadEvents = 12166;
// Historical access: the capabilities object, its properties and the aggregates served.
constexpr std::uint32_t HistoryServerCapabilitiesType = 2330, AggregateFunctionType = 2340,
                        HistoryServerCapabilities = 11192, AccessHistoryDataCapability = 11193,
                        InsertDataCapability = 11196, ReplaceDataCapability = 11197,
                        UpdateDataCapability = 11198, DeleteRawCapability = 11199,
                        DeleteAtTimeCapability = 11200, HistoryAggregateFunctions = 11201,
                        AccessHistoryEventsCapability = 11242, MaxReturnDataValues = 11273,
                        MaxReturnEventValues = 11274, InsertAnnotationCapability = 11275,
                        InsertEventCapability = 11281, ReplaceEventCapability = 11282,
                        UpdateEventCapability = 11283, DeleteEventCapability = 11502;
constexpr std::uint32_t AggregateInterpolative = 2341, AggregateAverage = 2342,
                        AggregateTimeAverage = 2343, AggregateMinimum = 2346,
                        AggregateMaximum = 2347, AggregateCount = 2352, AggregateStart = 2357,
                        AggregateEnd = 2358;
constexpr std::uint32_t AggregateTotal = 2344, AggregateMinimumActualTime = 2348,
                        AggregateMaximumActualTime = 2349, AggregateRange = 2350,
                        AggregateDelta = 2359, AggregateDurationGood = 2360,
                        AggregateDurationBad = 2361, AggregatePercentGood = 2362,
                        AggregatePercentBad = 2363, AggregateWorstQuality = 2364,
                        AggregateStartBound = 11505, AggregateEndBound = 11506,
                        AggregateDeltaBounds = 11507, AggregateStandardDeviationSample = 11426,
                        AggregateStandardDeviationPopulation = 11427,
                        AggregateVarianceSample = 11428, AggregateVariancePopulation = 11429,
                        AggregateNumberOfTransitions = 2355, AggregateTimeAverage2 = 11285,
                        AggregateWorstQuality2 = 11292, AggregateDurationInStateZero = 11307,
                        AggregateDurationInStateNonZero = 11308;
constexpr std::uint32_t AggregateTotal2 = 11304, AggregateMinimum2 = 11286,
                        AggregateMaximum2 = 11287, AggregateMinimumActualTime2 = 11305,
                        AggregateMaximumActualTime2 = 11306, AggregateRange2 = 11288;
}  // namespace id
// The condition methods a client can call, and the type they are declared on.
namespace id {
constexpr std::uint32_t ConditionType = 2782, ConditionRefresh = 3875, ConditionRefresh2 = 12912,
                        AddComment = 9029, Acknowledge = 9111, Confirm = 9113;
}  // namespace id

// Binary encoding ids of the messages and structures on the wire.
namespace enc {
constexpr std::uint32_t AnonymousIdentityToken = 321, UserNameIdentityToken = 324,
                        X509IdentityToken = 327, BuildInfo = 340, ServiceFault = 397,
                        FindServersRequest = 422, FindServersResponse = 425,
                        GetEndpointsRequest = 428, GetEndpointsResponse = 431,
                        OpenSecureChannelRequest = 446, OpenSecureChannelResponse = 449,
                        CloseSecureChannelRequest = 452, CreateSessionRequest = 461,
                        CreateSessionResponse = 464, ActivateSessionRequest = 467,
                        ActivateSessionResponse = 470, CloseSessionRequest = 473,
                        CloseSessionResponse = 476, CancelRequest = 479, CancelResponse = 482,
                        BrowseRequest = 527, BrowseResponse = 530, BrowseNextRequest = 533,
                        BrowseNextResponse = 536, TranslateBrowsePathsToNodeIdsRequest = 554,
                        TranslateBrowsePathsToNodeIdsResponse = 557, RegisterNodesRequest = 560,
                        RegisterNodesResponse = 563, UnregisterNodesRequest = 566,
                        UnregisterNodesResponse = 569, ReadRequest = 631, ReadResponse = 634,
                        WriteRequest = 673, WriteResponse = 676, ReadEventDetails = 646,
                        ReadRawModifiedDetails = 649, ReadProcessedDetails = 652,
                        ReadAtTimeDetails = 655, HistoryData = 658, HistoryReadRequest = 664,
                        HistoryReadResponse = 667, HistoryUpdateRequest = 700,
                        HistoryUpdateResponse = 703, ReadAnnotationDataDetails = 23500,
                        DataChangeFilter = 724, EventFilter = 727, AggregateFilter = 730,
                        CreateMonitoredItemsRequest = 751, CreateMonitoredItemsResponse = 754,
                        ModifyMonitoredItemsRequest = 763, ModifyMonitoredItemsResponse = 766,
                        SetMonitoringModeRequest = 769, SetMonitoringModeResponse = 772,
                        DeleteMonitoredItemsRequest = 781, DeleteMonitoredItemsResponse = 784,
                        CreateSubscriptionRequest = 787, CreateSubscriptionResponse = 790,
                        ModifySubscriptionRequest = 793, ModifySubscriptionResponse = 796,
                        SetPublishingModeRequest = 799, SetPublishingModeResponse = 802,
                        DataChangeNotification = 811, StatusChangeNotification = 820,
                        PublishRequest = 826, PublishResponse = 829, RepublishRequest = 832,
                        RepublishResponse = 835, TransferSubscriptionsRequest = 841,
                        TransferSubscriptionsResponse = 844, DeleteSubscriptionsRequest = 847,
                        DeleteSubscriptionsResponse = 850, ServerStatusDataType = 864, Range = 886,
                        EUInformation = 889, ServerDiagnosticsSummaryDataType = 861;
}  // namespace enc
namespace enc {
constexpr std::uint32_t CallRequest = 712, CallResponse = 715, SetTriggeringRequest = 775,
                        SetTriggeringResponse = 778;
}  // namespace enc

enum Attribute : std::uint32_t {
    kAttrNodeId = 1,
    kAttrNodeClass = 2,
    kAttrBrowseName = 3,
    kAttrDisplayName = 4,
    kAttrDescription = 5,
    kAttrWriteMask = 6,
    kAttrUserWriteMask = 7,
    kAttrIsAbstract = 8,
    kAttrSymmetric = 9,
    kAttrInverseName = 10,
    kAttrContainsNoLoops = 11,
    kAttrEventNotifier = 12,
    kAttrValue = 13,
    kAttrDataType = 14,
    kAttrValueRank = 15,
    kAttrArrayDimensions = 16,
    kAttrAccessLevel = 17,
    kAttrUserAccessLevel = 18,
    kAttrMinimumSamplingInterval = 19,
    kAttrHistorizing = 20,
    kAttrExecutable = 21,
    kAttrUserExecutable = 22,
    kAttrDataTypeDefinition = 23,
    kAttrAccessLevelEx = 27,
};

enum NodeClass : std::int32_t {
    kClassObject = 1,
    kClassVariable = 2,
    kClassMethod = 4,
    kClassObjectType = 8,
    kClassVariableType = 16,
    kClassReferenceType = 32,
    kClassDataType = 64,
    kClassView = 128,
};

enum TimestampsToReturn : std::int32_t {
    kTsSource = 0,
    kTsServer = 1,
    kTsBoth = 2,
    kTsNeither = 3
};

constexpr const char* kSecurityPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
constexpr const char* kTransportProfileBinary =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

}  // namespace serving::opcua
