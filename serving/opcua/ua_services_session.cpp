// Request dispatch and the discovery and session services.
#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/log/log.h"
#include "serving/opcua/ua_endpoint_url.h"
#include "serving/opcua/ua_pki.h"
#include "serving/opcua/ua_services.h"

namespace serving::opcua {

// The nodes get a pointer to this object and to conditions_, so both must stay at the same address
// while nodes_ uses them. The token counter takes eight random bytes as its starting value, so it
// does not begin at the same number on each start. announceStart comes last, once the summary
// source, conditions and profiles are set.
ServerCore::ServerCore(opckit::AddressSpace& space, const ServerInfo& info,
                       const ServerSecurity& security)
    : space_(space), info_(info), security_(security), nodes_(space, info) {
    nodes_.setSummarySource(this);
    nodes_.setConditions(&conditions_);
    nodes_.setProfiles(serverProfiles(security));
    std::string seed = randomBytes(8);
    std::memcpy(&tokenCounter_, seed.data(), 8);
    announceStart();
}

ServerCore::~ServerCore() = default;

void ServerCore::addChannel(SecureChannel& channel) {
    channels_[channel.id()] = &channel;
}

// Activated sessions outlive their channel: they keep the old channel id until an ActivateSession
// on another channel rebinds them or they time out. A session that was not yet activated is
// deleted at once and counted as aborted.
void ServerCore::removeChannel(SecureChannel& channel) {
    channels_.erase(channel.id());
    // The indexes are collected first because deleteSession erases from sessions_, which would
    // invalidate the iterator of the loop below.
    std::vector<std::uint32_t> unactivated;
    for (auto& [index, s] : sessions_) {
        if (s.channelId != channel.id()) {
            continue;
        }
        // Queued publish requests belong to the connection that has gone, so they are dropped
        // without an answer.
        s.publishQueue.clear();
        if (!s.activated) {
            unactivated.push_back(index);
        }
    }
    counted_.sessionAbortCount += static_cast<std::uint32_t>(unactivated.size());
    for (auto index : unactivated) {
        deleteSession(index);
    }
}

// Returns null once the channel has been removed. Work that finishes later, such as a pending
// login or a queued publish, keeps the channel id and looks it up here, because a stored reference
// could outlive the connection.
SecureChannel* ServerCore::channel(std::uint32_t id) const {
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second;
}

// Starts a response with its type id and header, echoing the request handle by which the client
// matches it. The caller appends the body and hands the whole message to respond.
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
    // Each fault raises the total of rejected requests, and these four statuses raise the security
    // total as well. A status that should count as a security rejection has to be added to this
    // list.
    for (StatusCode security : {kBadSecurityChecksFailed, kBadIdentityTokenInvalid,
                                kBadIdentityTokenRejected, kBadSecureChannelIdInvalid}) {
        counted_.securityRejectedRequestsCount += status == security ? 1 : 0;
    }
    r.channel.sendServiceFault(r.requestId, r.handle, status);
}

// Copies the running counters and fills in the figures that can be derived from current state, so
// those need no upkeep as sessions and subscriptions come and go.
DiagnosticsSummary ServerCore::summary() const {
    DiagnosticsSummary now = counted_;
    now.currentSessionCount = static_cast<std::uint32_t>(sessions_.size());
    now.currentSubscriptionCount = static_cast<std::uint32_t>(subscriptions_.size());
    // Counts distinct publishing intervals by exact comparison: subscriptions at 100, 100 and 500
    // give 2.
    std::vector<double> intervals;
    for (const auto& entry : subscriptions_) {
        if (std::find(intervals.begin(), intervals.end(), entry.second->publishingInterval) ==
            intervals.end()) {
            intervals.push_back(entry.second->publishingInterval);
        }
    }
    now.publishingIntervalCount = static_cast<std::uint32_t>(intervals.size());
    return now;
}

// Reads the request header here and leaves the body in the decoder for dispatch. The reads must
// follow the wire order, including fields whose values are ignored, or everything after them would
// be misread.
void ServerCore::onRequest(SecureChannel& channel, std::uint32_t requestId,
                           std::string_view message, Clock::time_point now) {
    // The handle stays 0 until it has been read, so a fault for a header broken before that point
    // carries handle 0.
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
        if (typeId.ns != 0 || typeId.kind != NodeId::Kind::Numeric) {
            return fault(r, kBadServiceUnsupported);
        }
        type = typeId.numeric;
        bool items = type == enc::CreateMonitoredItemsRequest ||
                     type == enc::ModifyMonitoredItemsRequest ||
                     type == enc::SetMonitoringModeRequest ||
                     type == enc::DeleteMonitoredItemsRequest || type == enc::SetTriggeringRequest;
        // The cap is set before the body is decoded, so an oversized array is refused while
        // decoding. Monitored item requests get the larger of the two limits: with 1000 items and
        // 500 nodes per call they may carry 1000 entries, other requests 500.
        d.limitArrays(
            items ? std::max(info_.limits.maxMonitoredItemsPerCall, info_.limits.maxNodesPerCall)
                  : info_.limits.maxNodesPerCall,
            kBadTooManyOperations);
    } catch (const DecodeError& e) {
        return fault(r, e.status);
    }
    // This also catches what handlers throw while they run, for example when checkIdentity decodes
    // a malformed token body. The client then gets a fault and the exception does not reach the
    // caller of onRequest.
    try {
        dispatch(type, authToken, r, d);
    } catch (const DecodeError& e) {
        fault(r, e.status);
    } catch (const SecurityError& e) {
        fault(r, e.status);
    } catch (const std::bad_alloc&) {
        fault(r, kBadOutOfMemory);
    }
}

namespace {

// The request type a typed handler takes.
template <class Handler>
struct RequestOf;
// Matches a non-const member that returns void and takes the context and a const request. The
// primary template has no definition, so a handler of another shape fails to compile when it is
// put in the service table.
template <class Core, class R, class Q>
struct RequestOf<void (Core::*)(R&, const Q&)> {
    using type = Q;
};

}  // namespace

// Builds one table entry from a handler alone: for cancel, Q is CancelRequest, and its kTypeId
// becomes the key. A new service therefore needs a request type with a kTypeId and a decode
// overload, plus its line in the table.
template <auto handler>
std::pair<std::uint32_t, ServerCore::Service> ServerCore::service(Needs needs) {
    using Q = typename RequestOf<decltype(handler)>::type;
    // The handler is a template argument, so the lambda captures nothing. The body is decoded in
    // here, which dispatch reaches after its session checks have passed.
    auto run = [](ServerCore& self, Request& r, Decoder& d) {
        Q q;
        decode(d, q);
        (self.*handler)(r, q);
    };
    return {Q::kTypeId, {run, needs}};
}

void ServerCore::dispatch(std::uint32_t type, const NodeId& authToken, Request& r, Decoder& d) {
    // The one place that says which services there are, how their requests decode and what
    // each needs before it runs. A session is looked up before the request is decoded.
    static const std::unordered_map<std::uint32_t, Service> kServices = {
        service<&ServerCore::getEndpoints>(Needs::Nothing),
        service<&ServerCore::findServers>(Needs::Nothing),
        service<&ServerCore::createSession>(Needs::Nothing),
        service<&ServerCore::activateSession>(Needs::Session),
        service<&ServerCore::closeSession>(Needs::ActiveSession),
        service<&ServerCore::cancel>(Needs::ActiveSession),
        service<&ServerCore::browse>(Needs::ActiveSession),
        service<&ServerCore::browseNext>(Needs::ActiveSession),
        service<&ServerCore::translateBrowsePaths>(Needs::ActiveSession),
        service<&ServerCore::registerNodes>(Needs::ActiveSession),
        service<&ServerCore::unregisterNodes>(Needs::ActiveSession),
        service<&ServerCore::read>(Needs::ActiveSession),
        service<&ServerCore::write>(Needs::ActiveSession),
        service<&ServerCore::historyRead>(Needs::ActiveSession),
        service<&ServerCore::historyUpdate>(Needs::ActiveSession),
        service<&ServerCore::createSubscription>(Needs::ActiveSession),
        service<&ServerCore::modifySubscription>(Needs::ActiveSession),
        service<&ServerCore::setPublishingMode>(Needs::ActiveSession),
        service<&ServerCore::deleteSubscriptions>(Needs::ActiveSession),
        service<&ServerCore::transferSubscriptions>(Needs::ActiveSession),
        service<&ServerCore::createMonitoredItems>(Needs::ActiveSession),
        service<&ServerCore::modifyMonitoredItems>(Needs::ActiveSession),
        service<&ServerCore::setMonitoringMode>(Needs::ActiveSession),
        service<&ServerCore::deleteMonitoredItems>(Needs::ActiveSession),
        service<&ServerCore::publish>(Needs::ActiveSession),
        service<&ServerCore::republish>(Needs::ActiveSession),
        service<&ServerCore::call>(Needs::ActiveSession),
        service<&ServerCore::setTriggering>(Needs::ActiveSession),
    };
    auto it = kServices.find(type);
    if (it == kServices.end()) {
        // Without a session the server says no more than that it has no such service.
        return fault(r, kBadServiceUnsupported);
    }
    const Service& found = it->second;
    if (found.needs != Needs::Nothing) {
        // The session is found by its secret authentication token, not by its session id. The
        // pointer kept in the request is valid as long as the session is not erased, which is why
        // closeSession clears it.
        for (auto& [index, s] : sessions_) {
            if (s.authToken == authToken) {
                r.session = &s;
            }
        }
        if (!r.session) {
            return fault(r, kBadSessionIdInvalid);
        }
        // ActivateSession asks for Needs::Session and skips these two checks, since it is the
        // request that activates a session and moves it to another channel. For the other session
        // services the session must be activated and bound to the channel the request came in on.
        if (found.needs == Needs::ActiveSession) {
            if (!r.session->activated) {
                return fault(r, kBadSessionNotActivated);
            }
            if (r.session->channelId != r.channel.id()) {
                return fault(r, kBadSecureChannelIdInvalid);
            }
        }
        // Restarts the session timeout. A request refused by the checks above does not get this
        // far and so does not prolong the session.
        r.session->lastActivity = r.now;
    }
    found.run(*this, r, d);
}

void ServerCore::cancel(Request& r, const CancelRequest&) {
    reply(r, CancelResponse{0});  // nothing waits that could be cancelled
}

// --- discovery ---------------------------------------------------------------------------

ApplicationDescription ServerCore::application(std::string_view dialled) const {
    ApplicationDescription a;
    a.applicationUri = info_.applicationUri;
    a.productUri = info_.productUri;
    a.applicationName = {"en", info_.applicationName};
    a.discoveryUrls = {advertisedUrl(info_, dialled)};
    return a;
}

namespace {

// Higher for stronger pairs, so that clients choosing by level take the strongest.
std::uint8_t securityLevel(const EndpointSecurity& s) {
    // The mode outweighs the policy: the steps for policies go from 1 to 3, while the modes lie 5
    // apart. Signing with Aes256_Sha256_RsaPss gives 5 + 3 = 8, still below encryption with the
    // weakest policy at 10 + 1 = 11.
    if (s.policy->isNone()) {
        return 0;
    }
    std::uint8_t level = s.mode == SecurityMode::SignAndEncrypt ? 10 : 5;
    if (s.policy->name() == "Aes256_Sha256_RsaPss") {
        level += 3;
    } else if (s.policy->name() == "Basic256Sha256") {
        level += 2;
    } else {
        level += 1;
    }
    return level;
}

// The URL the client dialled: the one in its request, else the one in its HEL.
std::string_view dialledUrl(const SecureChannel& channel, const std::string& requested) {
    // The result is a view into the channel or the request, so it must not be kept longer than
    // either.
    return requested.empty() ? std::string_view(channel.endpointUrl()) : requested;
}

// Printable, bounded: a user name as it may appear in the log.
}  // namespace

// Describes each configured pair of policy and mode under the same URL. GetEndpoints and
// CreateSession both use this list, so a client can compare what it discovered with what the
// session reports.
std::vector<EndpointDescription> ServerCore::endpoints(std::string_view dialled) const {
    std::vector<EndpointDescription> out;
    const std::string url = advertisedUrl(info_, dialled);
    for (const EndpointSecurity& security : security_.endpoints) {
        EndpointDescription& d = out.emplace_back();
        d.endpointUrl = url;
        d.server = application(dialled);
        d.serverCertificate = security_.certificate;
        d.securityMode = static_cast<std::int32_t>(security.mode);
        d.securityPolicyUri = security.policy->uri();
        // A secret of a user token travels under the channel's policy, or a secure one on None.
        const std::string tokenPolicy =
            security.policy->isNone() ? std::string(security_.tokenPolicy().uri()) : "";
        // The policy ids pushed here are what a client sends back in its identity token;
        // checkIdentity compares the anonymous one with this very string. An empty policy URI
        // means that the channel's own policy applies.
        if (security_.anonymous) {
            d.userIdentityTokens.push_back({"anonymous", 0, ""});
        }
        if (security_.userNames) {
            d.userIdentityTokens.push_back({"username", 1, tokenPolicy});
        }
        // A user certificate is proved by a signature over the server certificate and nonce, so
        // without a server certificate this token is not offered. checkIdentity refuses it under
        // the same condition.
        if (security_.certificates && !security_.certificate.empty()) {
            d.userIdentityTokens.push_back({"certificate", 2, tokenPolicy});
        }
        d.transportProfileUri = kTransportProfileBinary;
        d.securityLevel = securityLevel(security);
    }
    return out;
}

void ServerCore::getEndpoints(Request& r, const GetEndpointsRequest& q) {
    // There is one endpoint whatever URL was dialled, and only the binary transport.
    bool binary = q.profileUris.empty();
    for (const auto& p : q.profileUris) {
        binary = binary || p == kTransportProfileBinary;
    }
    GetEndpointsResponse m;
    // A client that asks for other transports alone gets a good response with an empty list, not a
    // fault.
    if (binary) {
        m.endpoints = endpoints(dialledUrl(r.channel, q.endpointUrl));
    }
    reply(r, m);
}

void ServerCore::findServers(Request& r, const FindServersRequest& q) {
    // An empty filter matches this server; otherwise one of the URIs must equal its own. Without a
    // match the response is good but lists no server.
    bool match = q.serverUris.empty();
    for (const auto& u : q.serverUris) {
        match = match || u == info_.applicationUri;
    }
    FindServersResponse m;
    if (match) {
        m.servers.push_back(application(dialledUrl(r.channel, q.endpointUrl)));
    }
    reply(r, m);
}

// --- sessions ------------------------------------------------------------------------------

void ServerCore::createSession(Request& r, const CreateSessionRequest& q) {
    const Limits& l = info_.limits;
    if (sessions_.size() >= l.maxSessions) {
        ++counted_.rejectedSessionCount;
        return fault(r, kBadTooManySessions);
    }
    SignatureData signature;
    const SecureChannel& ch = r.channel;
    if (!security_.offers(ch.policy(), ch.mode())) {
        return fault(r, kBadSecurityPolicyRejected);  // a channel for discovery only
    }
    if (ch.mode() != SecurityMode::None) {
        // The nonce is the client's contribution to what the server signs below, and fewer than 32
        // bytes are refused.
        if (q.clientNonce.size() < 32) {
            return fault(r, kBadNonceInvalid);
        }
        // The certificate (perhaps followed by its chain) must be the channel's.
        if (q.clientCertificate.compare(0, ch.clientCertificate().size(), ch.clientCertificate()) !=
            0) {
            return fault(r, kBadCertificateInvalid);
        }
        // The URI a client claims must be the one in its certificate, otherwise it could present
        // itself as another application. The claimed text comes from outside, so it goes through
        // tlog::outside before it is logged.
        const std::string& applicationUri = q.clientDescription.applicationUri;
        X509Ptr cert = parseCertificate(ch.clientCertificate());
        if (!cert || certificateUri(cert.get()) != applicationUri) {
            tlog::warning(
                "OPC UA: refused a session from %s: the certificate is not for the "
                "application %s",
                ch.peerAddress().c_str(), tlog::outside(applicationUri).c_str());
            return fault(r, kBadCertificateUriInvalid);
        }
        // Signing the client's certificate and nonce proves that the server holds its private key.
        // This is done before the session exists, so an exception from signing leaves no session
        // behind.
        signature.algorithm = ch.policy().signatureUri();
        signature.signature = ch.policy().asymmetricSign(security_.privateKey.get(),
                                                         ch.clientCertificate() + q.clientNonce);
    }
    ++counted_.cumulatedSessionCount;
    double timeout = q.requestedSessionTimeout;
    // Written as a negation so that NaN, for which every comparison is false, also enters the
    // branch. There NaN, zero and negative values become 60000 ms and a small positive value is
    // raised to the minimum. The maximum is applied last and therefore also bounds the default and
    // an infinite request.
    if (!(timeout >= l.minSessionTimeout)) {
        timeout = std::isnan(timeout) || timeout <= 0 ? 60000 : l.minSessionTimeout;
    }
    timeout = std::min(timeout, l.maxSessionTimeout);

    std::uint32_t index = nextSessionIndex_++;
    Session& s = sessions_[index];
    s.index = index;
    s.sessionId.ns = kItemNamespace;
    s.sessionId.kind = NodeId::Kind::Opaque;
    s.sessionId.text = randomBytes(16);
    s.authToken.ns = kItemNamespace;
    s.authToken.kind = NodeId::Kind::Opaque;
    // This token is what dispatch looks a session up by, so it is random and separate from the
    // session id. Whoever knows it can name the session in a request.
    s.authToken.text = randomBytes(32);
    s.channelId = ch.id();
    s.timeout = timeout;
    s.lastActivity = r.now;
    // The client must use this nonce in its next activation, in its signature or inside an
    // encrypted password.
    s.serverNonce = randomBytes(32);
    // activateSession compares the certificate of its channel with this one, which ties the
    // session to the application that created it.
    s.clientCertificate = ch.clientCertificate();

    CreateSessionResponse m;
    m.sessionId = s.sessionId;
    m.authenticationToken = s.authToken;
    m.revisedSessionTimeout = timeout;
    m.serverNonce = s.serverNonce;
    m.serverCertificate = security_.certificate;
    m.serverEndpoints = endpoints(dialledUrl(r.channel, q.endpointUrl));
    m.serverSignature = std::move(signature);
    m.maxRequestMessageSize = r.channel.maxRequestSize();
    reply(r, m);
}

// Decides who the user is from the kind of token. Anonymous and certificate tokens are settled at
// once; a password goes to checkPassword, and the identity then comes back as pending with no
// verdict yet. A token that fits no branch is invalid.
ServerCore::Identity ServerCore::checkIdentity(Request& r, const ActivateSessionRequest& q) {
    const ExtensionObject& token = q.userIdentityToken;
    const SecureChannel& ch = r.channel;
    Session& s = *r.session;
    const SecurityPolicy& tokenPolicy =
        ch.policy().isNone() ? security_.tokenPolicy() : ch.policy();
    // A request without any token counts as anonymous, as does an anonymous token whose policy id
    // is empty.
    bool anonymous = token.typeId.isNull() && token.encoding == 0;
    Decoder body(token.body);
    if (token.typeId.isNs0(enc::AnonymousIdentityToken) && token.encoding == 1) {
        std::string policy = body.string();
        if (!policy.empty() && policy != "anonymous") {
            return {kBadIdentityTokenInvalid};
        }
        anonymous = true;
    }
    if (anonymous) {
        // The last two fields are the name shown in the log and the key that activated compares.
        // The key of a password user starts with "user ", so someone who logs in under the name
        // "anonymous" is not taken for the anonymous user.
        return {security_.anonymous ? kGood : kBadIdentityTokenRejected, "anonymous", "anonymous"};
    }
    if (token.typeId.isNs0(enc::UserNameIdentityToken) && token.encoding == 1) {
        body.string();  // policy id
        std::string name = body.string();
        std::string secret = body.byteString();
        std::string algorithm = body.string();
        if (!security_.userNames) {
            return {kBadIdentityTokenRejected};
        }
        // A password travels encrypted, whatever the channel.
        if (algorithm != tokenPolicy.encryptionUri() || security_.certificate.empty()) {
            return {kBadIdentityTokenInvalid};
        }
        std::string plain = tokenPolicy.asymmetricDecrypt(security_.privateKey.get(), secret);
        // The decrypted text is a four-byte length, the password and the server nonce, and the
        // length covers the last two. For a password of 4 bytes and a nonce of 32 the length is
        // 36: the nonce is compared at offset 4 + 36 - 32 = 8, and the password is the 4 bytes
        // from offset 4.
        Decoder p(plain);
        std::uint32_t length = p.u32();
        // The order of these tests matters: the first keeps the subtraction from wrapping below
        // zero, the second keeps the nonce within the text, and only then is it compared. The
        // nonce ties the secret to this activation, so a recorded one does not work again.
        bool nonceOk = length >= s.serverNonce.size() && length <= p.remaining() &&
                       plain.compare(4 + length - s.serverNonce.size(), s.serverNonce.size(),
                                     s.serverNonce) == 0;
        Identity identity = {kBadIdentityTokenInvalid};
        if (nonceOk) {
            identity = checkPassword(
                r, name, std::string_view(plain).substr(4, length - s.serverNonce.size()));
        }
        // The plain text is wiped as soon as checkPassword returns, while the check itself may
        // still be waiting. PasswordChecks::submit must therefore not hold on to the view it is
        // given.
        OPENSSL_cleanse(plain.data(), plain.size());
        return identity;
    }
    if (token.typeId.isNs0(enc::X509IdentityToken) && token.encoding == 1) {
        body.string();
        std::string der = body.byteString();
        if (!security_.certificates || security_.certificate.empty()) {
            return {kBadIdentityTokenRejected};
        }
        X509Ptr cert = parseCertificate(der);
        PKey key = cert ? publicKeyOf(cert.get()) : PKey();
        // The signature shows that the client holds the private key, not merely a copy of the
        // certificate. Whether the certificate is trusted is decided after that.
        if (!key || !tokenPolicy.asymmetricVerify(key.get(), security_.certificate + s.serverNonce,
                                                  q.userTokenSignature.signature)) {
            return {kBadUserSignatureInvalid};
        }
        StatusCode trust = security_.validateUserCertificate(der);
        if (trust != kGood) {
            tlog::warning("OPC UA: refused a user certificate from %s: %s",
                          ch.peerAddress().c_str(), certificateStatusName(trust));
            return {kBadIdentityTokenRejected};
        }
        std::string thumbprint = "certificate " + toHex(sha1(der));
        return {kGood, thumbprint, thumbprint};
    }
    return {kBadIdentityTokenInvalid};
}

// Hands the password over for checking and returns without a verdict. finishLogins picks the
// verdict up later and sends the response.
ServerCore::Identity ServerCore::checkPassword(Request& r, std::string_view name,
                                               std::string_view password) {
    if (!passwordChecks_) {
        // The checker is created at the first password login. The callback captures this and tests
        // wake_ each time it is called, so a server without a wake function works as well.
        passwordChecks_ =
            std::make_unique<product::PasswordChecks>(security_.checkPassword, [this] {
                if (wake_) {
                    wake_();
                }
            });
    }
    const std::uint64_t id = nextLoginId_++;
    // When too many logins are waiting, the request is refused at once and nothing is added to
    // pendingLogins_.
    if (!passwordChecks_->submit(id, name, password)) {
        tlog::warning("OPC UA: refused a login from %s: %zu logins are already being checked",
                      r.channel.peerAddress().c_str(), product::PasswordChecks::kMaxWaiting);
        return {kBadTcpServerTooBusy};
    }
    // Keeps ids and copies instead of the Request, whose channel reference and session pointer may
    // not survive until the verdict. The nonce is kept to find out later whether the session was
    // activated in the meantime.
    pendingLogins_.push_back({id, r.channel.id(), r.requestId, r.handle, r.session->index,
                              r.session->serverNonce, std::string(name),
                              "user " + std::string(name)});
    Identity identity;
    identity.pending = true;
    return identity;
}

// Blocks until the submitted checks are done and then answers them, whereas finishLogins alone
// takes just the verdicts that are ready.
void ServerCore::finishPasswordChecks(Clock::time_point now) {
    if (passwordChecks_) {
        passwordChecks_->awaitIdle();
        finishLogins(now);
    }
}

void ServerCore::finishLogins(Clock::time_point now) {
    if (!passwordChecks_) {
        return;
    }
    for (const product::PasswordChecks::Verdict& verdict : passwordChecks_->finished()) {
        auto found = std::find_if(pendingLogins_.begin(), pendingLogins_.end(),
                                  [&](const PendingLogin& p) { return p.id == verdict.id; });
        if (found == pendingLogins_.end()) {
            continue;
        }
        // Moved out before the erase, because erasing destroys the element that found points to.
        const PendingLogin login = std::move(*found);
        pendingLogins_.erase(found);
        SecureChannel* ch = channel(login.channelId);
        if (!ch) {
            continue;  // the client left; the session, if any, waits for another activation
        }
        // A new request context is built from the stored ids. Its session stays null until the
        // session has been found again and its nonce compared.
        Request r{*ch, login.requestId, login.requestHandle, 0, nullptr, now};
        if (!verdict.ok) {
            tlog::warning("OPC UA: login refused for user %s from %s",
                          tlog::outside(login.user).c_str(), ch->peerAddress().c_str());
            ++counted_.securityRejectedSessionCount;
            ++counted_.rejectedSessionCount;
            // The refusal is held back for as long as the throttle says for this peer address,
            // which slows down guessing without blocking the server.
            deferFault(r, kBadUserAccessDenied, throttle_.failed(ch->peerAddress(), now));
            continue;
        }
        // The password was right, so the throttle is told even if the session turns out to be gone
        // or its nonce spent.
        throttle_.succeeded(ch->peerAddress());
        auto session = sessions_.find(login.sessionIndex);
        if (session == sessions_.end()) {
            fault(r, kBadSessionIdInvalid);  // closed or timed out while the check ran
            continue;
        }
        if (session->second.serverNonce != login.serverNonce) {
            fault(r, kBadIdentityTokenInvalid);  // activated meanwhile: the nonce is spent
            continue;
        }
        r.session = &session->second;
        activated(r, Identity(kGood, login.user, login.identity));
    }
}

void ServerCore::deferFault(Request& r, StatusCode status, std::chrono::milliseconds delay) {
    // The channel is stored by id since it may close before the fault is due.
    deferred_.push_back({r.channel.id(), r.requestId, r.handle, status, r.now + delay});
}

// Checks the application first and the user second: the same certificate as at creation, then
// proof of its private key, then the identity token. The session is left unchanged until activated
// accepts the result.
void ServerCore::activateSession(Request& r, const ActivateSessionRequest& q) {
    Session& s = *r.session;
    const SecureChannel& ch = r.channel;
    // A session stays with the client application that created it.
    if (ch.clientCertificate() != s.clientCertificate) {
        return fault(r, kBadSecurityChecksFailed);
    }
    if (ch.mode() != SecurityMode::None) {
        X509Ptr cert = parseCertificate(ch.clientCertificate());
        PKey key = cert ? publicKeyOf(cert.get()) : PKey();
        // The signature covers the current server nonce, which activated replaces, so each
        // signature is good for one successful activation.
        if (!key || !ch.policy().asymmetricVerify(key.get(), security_.certificate + s.serverNonce,
                                                  q.clientSignature.signature)) {
            return fault(r, kBadApplicationSignatureInvalid);
        }
    }
    Identity identity = checkIdentity(r, q);
    // No response is sent here; finishLogins answers the request once the password has been
    // checked.
    if (identity.pending) {
        return;
    }
    if (identity.status != kGood) {
        ++counted_.securityRejectedSessionCount;
        ++counted_.rejectedSessionCount;
        return fault(r, identity.status);
    }
    activated(r, identity);
}

// The common end of both ways to log in, called directly by activateSession or later by
// finishLogins. It expects r.session to be set and the identity to be verified.
void ServerCore::activated(Request& r, const Identity& who) {
    Session& s = *r.session;
    const SecureChannel& ch = r.channel;
    // Whoever takes a session to another channel must be the user it has: else a second
    // process with the same application certificate could borrow a session under another name.
    if (s.activated && s.channelId != ch.id() && who.key != s.identity) {
        tlog::warning(
            "OPC UA: refused to move session %u of user %s to %s under another identity (%s)",
            s.index, tlog::outside(s.user).c_str(), ch.peer().c_str(),
            tlog::outside(who.user).c_str());
        ++counted_.securityRejectedSessionCount;
        ++counted_.rejectedSessionCount;
        return fault(r, kBadIdentityChangeNotSupported);
    }
    const std::string& user = who.user;
    if (s.channelId != ch.id()) {
        // The session moves to the new channel; requests queued on the old one are dropped.
        s.publishQueue.clear();
        s.channelId = ch.id();
    }
    // Logged on the first activation and when the user changes; a repeated activation by the same
    // user adds no line.
    if (!s.activated || s.user != user) {
        tlog::info("OPC UA session %u opened for %s: user %s, security %s %s", s.index,
                   ch.peer().c_str(), tlog::outside(user).c_str(),
                   std::string(ch.policy().name()).c_str(), modeName(ch.mode()));
    }
    s.activated = true;
    s.user = user;
    s.identity = who.key;
    // A new nonce for the next activation, sent to the client in the response. A password login
    // still pending with the old nonce is refused by finishLogins.
    s.serverNonce = randomBytes(32);
    reply(r, ActivateSessionResponse{s.serverNonce});
}

void ServerCore::closeSession(Request& r, const CloseSessionRequest&) {
    std::uint32_t index = r.session->index;
    // Waiting publish requests get an answer while their channel can still be found. They are
    // answered before deleteSession, which erases the session together with its queue.
    for (auto& p : r.session->publishQueue) {
        if (auto* ch = channel(p.channelId)) {
            ch->sendServiceFault(p.requestId, p.requestHandle, kBadSessionClosed);
        }
    }
    r.session->publishQueue.clear();
    if (r.session->activated) {
        tlog::info("OPC UA session %u of %s (user %s) closed by the client", index,
                   r.channel.peer().c_str(), tlog::outside(r.session->user).c_str());
    }
    r.session->activated = false;  // told here; deleteSession tells only of timeouts
    // deleteSession destroys the session, so the pointer is cleared first; from here on the copied
    // index is used.
    r.session = nullptr;
    deleteSession(index);
    reply(r, CloseSessionResponse{});
}

// Removes the session's subscriptions first and then the session. An unknown index is ignored.
void ServerCore::deleteSession(std::uint32_t index) {
    auto it = sessions_.find(index);
    if (it == sessions_.end()) {
        return;
    }
    // Besides CloseSession, which tells its own, only the timeout ends an activated session.
    if (it->second.activated) {
        // The channel may have closed long before the timeout, so the log line has to cope without
        // a peer. The timeout is kept in milliseconds: 60000 is logged as 60 s.
        const SecureChannel* ch = channel(it->second.channelId);
        tlog::info("OPC UA session %u of %s closed: no request within its timeout of %g s", index,
                   ch != nullptr ? ch->peer().c_str() : "a closed connection",
                   it->second.timeout / 1000);
    }
    // Loops over a copy of the list, so the loop holds even if removeSubscription changes the
    // session's own.
    auto subs = it->second.subscriptions;
    for (auto id : subs) {
        removeSubscription(id, kGood);
    }
    sessions_.erase(index);
}

}  // namespace serving::opcua

namespace serving::opcua {

// Returns copies, so the caller keeps no link to the live sessions. The user is empty before
// activation; peer and policy stay empty when the session's channel has closed.
std::vector<ServerCore::SessionView> ServerCore::sessionViews() const {
    std::vector<SessionView> out;
    for (const auto& [index, session] : sessions_) {
        SessionView v;
        v.user = session.activated ? session.user : std::string();
        const auto channel = channels_.find(session.channelId);
        if (channel != channels_.end()) {
            v.peer = channel->second->peerAddress();
            v.policy = std::string(channel->second->policy().name());
        }
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace serving::opcua
