// Request dispatch and the discovery and session services.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include "platform/log/log.h"
#include "platform/opckit/ua/ua_services.h"

namespace opckit::ua {

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    if (!urandom.read(out.data(), static_cast<std::streamsize>(n))) {
        // No /dev/urandom: a seeded engine still gives distinct tokens per run.
        std::random_device rd;
        std::mt19937_64 gen(rd());
        for (auto& c : out)
            c = static_cast<char>(gen());
    }
    return out;
}

ServerCore::ServerCore(opckit::AddressSpace& space, const ServerInfo& info)
    : space_(space), info_(info), nodes_(space, info) {
    nodes_.setSummarySource(this);
    std::string seed = randomBytes(8);
    std::memcpy(&tokenCounter_, seed.data(), 8);
}

ServerCore::~ServerCore() = default;

void ServerCore::addChannel(SecureChannel& channel) {
    channels_[channel.id()] = &channel;
}

void ServerCore::removeChannel(SecureChannel& channel) {
    channels_.erase(channel.id());
    std::vector<std::uint32_t> unactivated;
    for (auto& [index, s] : sessions_) {
        if (s.channelId != channel.id())
            continue;
        s.publishQueue.clear();
        if (!s.activated)
            unactivated.push_back(index);
    }
    counted_.sessionAbortCount += static_cast<std::uint32_t>(unactivated.size());
    for (auto index : unactivated)
        deleteSession(index);
}

SecureChannel* ServerCore::channel(std::uint32_t id) const {
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second;
}

std::string ServerCore::begin(std::uint32_t responseType, Request& r, StatusCode result) {
    std::string msg;
    Encoder e(msg);
    e.typeId(responseType);
    e.responseHeader(r.handle, result);
    return msg;
}

void ServerCore::respond(Request& r, const std::string& message) {
    r.channel.sendResponse(r.requestId, r.handle, message);
}

void ServerCore::fault(Request& r, StatusCode status) {
    ++counted_.rejectedRequestsCount;
    for (StatusCode security : {kBadSecurityChecksFailed, kBadIdentityTokenInvalid,
                                kBadIdentityTokenRejected, kBadSecureChannelIdInvalid})
        counted_.securityRejectedRequestsCount += status == security ? 1 : 0;
    r.channel.sendServiceFault(r.requestId, r.handle, status);
}

DiagnosticsSummary ServerCore::summary() const {
    DiagnosticsSummary now = counted_;
    now.currentSessionCount = static_cast<std::uint32_t>(sessions_.size());
    now.currentSubscriptionCount = static_cast<std::uint32_t>(subscriptions_.size());
    std::vector<double> intervals;
    for (const auto& entry : subscriptions_)
        if (std::find(intervals.begin(), intervals.end(), entry.second->publishingInterval) ==
            intervals.end())
            intervals.push_back(entry.second->publishingInterval);
    now.publishingIntervalCount = static_cast<std::uint32_t>(intervals.size());
    return now;
}

void ServerCore::onRequest(SecureChannel& channel, std::uint32_t requestId,
                           std::string_view message, Clock::time_point now) {
    Request r{channel, requestId, 0, 0, nullptr, now};
    Decoder d(message);
    std::uint32_t type = 0;
    NodeId authToken;
    try {
        NodeId typeId = d.nodeId();
        authToken = d.nodeId();
        d.dateTime();
        r.handle = d.u32();
        d.u32();  // return diagnostics: none are kept
        d.string();
        r.timeoutHint = d.u32();
        d.extensionObject();
        if (typeId.ns != 0 || typeId.kind != NodeId::Kind::Numeric)
            return fault(r, kBadServiceUnsupported);
        type = typeId.numeric;
        bool items =
            type == enc::CreateMonitoredItemsRequest || type == enc::ModifyMonitoredItemsRequest ||
            type == enc::SetMonitoringModeRequest || type == enc::DeleteMonitoredItemsRequest;
        d.limitArrays(
            items ? std::max(info_.limits.maxMonitoredItemsPerCall, info_.limits.maxNodesPerCall)
                  : info_.limits.maxNodesPerCall,
            kBadTooManyOperations);
    } catch (const DecodeError& e) {
        return fault(r, e.status);
    }

    bool needsSession = type != enc::GetEndpointsRequest && type != enc::FindServersRequest &&
                        type != enc::CreateSessionRequest;
    if (needsSession) {
        for (auto& [index, s] : sessions_)
            if (s.authToken == authToken)
                r.session = &s;
        if (!r.session)
            return fault(r, kBadSessionIdInvalid);
        if (type != enc::ActivateSessionRequest) {
            if (!r.session->activated)
                return fault(r, kBadSessionNotActivated);
            if (r.session->channelId != channel.id())
                return fault(r, kBadSecureChannelIdInvalid);
        }
        r.session->lastActivity = r.now;
    }
    try {
        dispatch(type, r, d);
    } catch (const DecodeError& e) {
        fault(r, e.status);
    } catch (const std::bad_alloc&) {
        fault(r, kBadOutOfMemory);
    }
}

void ServerCore::dispatch(std::uint32_t type, Request& r, Decoder& d) {
    using Service = void (ServerCore::*)(Request&, Decoder&);
    static const std::unordered_map<std::uint32_t, Service> kServices = {
        {enc::GetEndpointsRequest, &ServerCore::getEndpoints},
        {enc::FindServersRequest, &ServerCore::findServers},
        {enc::CreateSessionRequest, &ServerCore::createSession},
        {enc::ActivateSessionRequest, &ServerCore::activateSession},
        {enc::CloseSessionRequest, &ServerCore::closeSession},
        {enc::BrowseRequest, &ServerCore::browse},
        {enc::BrowseNextRequest, &ServerCore::browseNext},
        {enc::TranslateBrowsePathsToNodeIdsRequest, &ServerCore::translateBrowsePaths},
        {enc::RegisterNodesRequest, &ServerCore::registerNodes},
        {enc::UnregisterNodesRequest, &ServerCore::unregisterNodes},
        {enc::ReadRequest, &ServerCore::read},
        {enc::WriteRequest, &ServerCore::write},
        {enc::CreateSubscriptionRequest, &ServerCore::createSubscription},
        {enc::ModifySubscriptionRequest, &ServerCore::modifySubscription},
        {enc::SetPublishingModeRequest, &ServerCore::setPublishingMode},
        {enc::DeleteSubscriptionsRequest, &ServerCore::deleteSubscriptions},
        {enc::TransferSubscriptionsRequest, &ServerCore::transferSubscriptions},
        {enc::CreateMonitoredItemsRequest, &ServerCore::createMonitoredItems},
        {enc::ModifyMonitoredItemsRequest, &ServerCore::modifyMonitoredItems},
        {enc::SetMonitoringModeRequest, &ServerCore::setMonitoringMode},
        {enc::DeleteMonitoredItemsRequest, &ServerCore::deleteMonitoredItems},
        {enc::PublishRequest, &ServerCore::publish},
        {enc::RepublishRequest, &ServerCore::republish},
    };
    if (type == enc::CancelRequest) {
        d.u32();
        std::string msg = begin(enc::CancelResponse, r);
        Encoder(msg).u32(0);
        return respond(r, msg);
    }
    auto it = kServices.find(type);
    if (it == kServices.end())
        return fault(r, kBadServiceUnsupported);
    (this->*(it->second))(r, d);
}

// --- discovery ---------------------------------------------------------------------------

void ServerCore::encodeApplication(Encoder& e) const {
    e.string(info_.applicationUri);
    e.string(info_.productUri);
    e.localizedText({"en", info_.applicationName});
    e.i32(0);  // server
    e.nullString();
    e.nullString();
    e.stringArray({info_.endpointUrl});
}

void ServerCore::encodeEndpoint(Encoder& e) const {
    e.string(info_.endpointUrl);
    encodeApplication(e);
    e.nullString();  // no certificate
    e.i32(1);        // MessageSecurityMode None
    e.string(kSecurityPolicyNone);
    e.i32(1);  // one user token policy: anonymous
    e.string("anonymous");
    e.i32(0);
    e.nullString();
    e.nullString();
    e.nullString();
    e.string(kTransportProfileBinary);
    e.byte(0);  // security level: the lowest
}

void ServerCore::getEndpoints(Request& r, Decoder& d) {
    d.string();  // endpoint URL: there is one endpoint whatever was dialled
    d.stringArray();
    auto profiles = d.stringArray();
    bool binary = profiles.empty();
    for (const auto& p : profiles)
        binary = binary || p == kTransportProfileBinary;
    std::string msg = begin(enc::GetEndpointsResponse, r);
    Encoder e(msg);
    e.i32(binary ? 1 : 0);
    if (binary)
        encodeEndpoint(e);
    respond(r, msg);
}

void ServerCore::findServers(Request& r, Decoder& d) {
    d.string();
    d.stringArray();
    auto uris = d.stringArray();
    bool match = uris.empty();
    for (const auto& u : uris)
        match = match || u == info_.applicationUri;
    std::string msg = begin(enc::FindServersResponse, r);
    Encoder e(msg);
    e.i32(match ? 1 : 0);
    if (match)
        encodeApplication(e);
    respond(r, msg);
}

// --- sessions ------------------------------------------------------------------------------

void ServerCore::createSession(Request& r, Decoder& d) {
    // Client description.
    d.string();
    d.string();
    d.localizedText();
    d.i32();
    d.string();
    d.string();
    d.stringArray();
    d.string();  // server URI
    d.string();  // endpoint URL
    d.string();  // session name
    d.byteString();
    d.byteString();
    double timeout = d.f64();
    d.u32();  // max response message size: the channel's limits already apply

    const Limits& l = info_.limits;
    if (sessions_.size() >= l.maxSessions) {
        ++counted_.rejectedSessionCount;
        return fault(r, kBadTooManySessions);
    }
    ++counted_.cumulatedSessionCount;
    if (!(timeout >= l.minSessionTimeout))
        timeout = std::isnan(timeout) || timeout <= 0 ? 60000 : l.minSessionTimeout;
    timeout = std::min(timeout, l.maxSessionTimeout);

    std::uint32_t index = nextSessionIndex_++;
    Session& s = sessions_[index];
    s.index = index;
    s.sessionId.ns = kItemNamespace;
    s.sessionId.kind = NodeId::Kind::Opaque;
    s.sessionId.text = randomBytes(16);
    s.authToken.ns = kItemNamespace;
    s.authToken.kind = NodeId::Kind::Opaque;
    s.authToken.text = randomBytes(32);
    s.channelId = r.channel.id();
    s.timeout = timeout;
    s.lastActivity = r.now;

    std::string msg = begin(enc::CreateSessionResponse, r);
    Encoder e(msg);
    e.nodeId(s.sessionId);
    e.nodeId(s.authToken);
    e.f64(timeout);
    e.byteString(randomBytes(32));
    e.nullString();  // server certificate
    e.i32(1);
    encodeEndpoint(e);
    e.i32(0);        // software certificates
    e.nullString();  // signature algorithm
    e.nullString();  // signature
    e.u32(r.channel.maxRequestSize());
    respond(r, msg);
}

void ServerCore::activateSession(Request& r, Decoder& d) {
    d.string();
    d.byteString();
    std::uint32_t certificates = d.arrayLength(8);
    for (std::uint32_t i = 0; i < certificates; ++i) {
        d.byteString();
        d.byteString();
    }
    d.stringArray();
    ExtensionObject token = d.extensionObject();
    d.string();
    d.byteString();

    bool anonymous = token.typeId.isNull() && token.encoding == 0;
    if (token.typeId.isNs0(enc::AnonymousIdentityToken) && token.encoding == 1) {
        Decoder body(token.body);
        std::string policy = body.string();
        if (!policy.empty() && policy != "anonymous") {
            ++counted_.securityRejectedSessionCount;
            ++counted_.rejectedSessionCount;
            return fault(r, kBadIdentityTokenInvalid);
        }
        anonymous = true;
    }
    if (!anonymous) {
        ++counted_.securityRejectedSessionCount;
        ++counted_.rejectedSessionCount;
        tlog::warning("OPC UA login of %s refused: only anonymous users are accepted",
                      r.channel.peer().c_str());
        return fault(r, kBadIdentityTokenRejected);
    }

    Session& s = *r.session;
    if (!s.activated)
        tlog::info("OPC UA session %u opened for %s: user anonymous, security None", s.index,
                   r.channel.peer().c_str());
    if (s.channelId != r.channel.id()) {
        // The session moves to the new channel; requests queued on the old one are dropped.
        s.publishQueue.clear();
        s.channelId = r.channel.id();
    }
    s.activated = true;

    std::string msg = begin(enc::ActivateSessionResponse, r);
    Encoder e(msg);
    e.byteString(randomBytes(32));
    e.i32(0);
    e.i32(0);
    respond(r, msg);
}

void ServerCore::closeSession(Request& r, Decoder& d) {
    d.boolean();  // subscriptions never outlive their session here
    std::uint32_t index = r.session->index;
    for (auto& p : r.session->publishQueue)
        if (auto* ch = channel(p.channelId))
            ch->sendServiceFault(p.requestId, p.requestHandle, kBadSessionClosed);
    r.session->publishQueue.clear();
    if (r.session->activated)
        tlog::info("OPC UA session %u of %s closed by the client", index, r.channel.peer().c_str());
    r.session->activated = false;  // told here; deleteSession tells only of timeouts
    r.session = nullptr;
    deleteSession(index);
    respond(r, begin(enc::CloseSessionResponse, r));
}

void ServerCore::deleteSession(std::uint32_t index) {
    auto it = sessions_.find(index);
    if (it == sessions_.end())
        return;
    // Besides CloseSession, which tells its own, only the timeout ends an activated session.
    if (it->second.activated) {
        const SecureChannel* ch = channel(it->second.channelId);
        tlog::info("OPC UA session %u of %s closed: no request within its timeout of %g s", index,
                   ch != nullptr ? ch->peer().c_str() : "a closed connection",
                   it->second.timeout / 1000);
    }
    auto subs = it->second.subscriptions;
    for (auto id : subs)
        removeSubscription(id, kGood);
    sessions_.erase(index);
}

}  // namespace opckit::ua
