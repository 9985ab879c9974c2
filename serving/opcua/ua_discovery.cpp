#include "serving/opcua/ua_discovery.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/log/log.h"
#include "serving/opcua/ua_binary.h"
#include "serving/opcua/ua_endpoint_url.h"
#include "serving/opcua/ua_ids.h"

namespace serving::opcua {

namespace {

constexpr std::uint32_t kRegisterServer2Request = 12211, kRegisterServer2Response = 12212,
                        kMdnsDiscoveryConfiguration = 12901;
constexpr int kTimeoutMs = 10000;

std::string statusText(StatusCode s) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", s);
    return text;
}

void requestHeader(Encoder& e, std::uint32_t handle) {
    e.nodeId(NodeId());
    e.dateTime(nowDateTime());
    e.u32(handle);
    e.u32(0);
    e.nullString();
    e.u32(kTimeoutMs);
    e.nullExtensionObject();
}

// The client side of one secure channel to the discovery server: blocking, each wait bounded,
// one chunk per message (registration messages are small).
class ClientChannel {
  public:
    ~ClientChannel() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool connect(const ParsedUrl& url, std::string& error) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found);
        if (rc != 0) {
            error = "cannot resolve " + url.host + ": " + gai_strerror(rc);
            return false;
        }
        std::string last = "no address";
        for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
            const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                continue;
            }
            if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
                last = std::strerror(errno);
                ::close(fd);
                continue;
            }
            pollfd p{fd, POLLOUT, 0};
            int soError = ETIMEDOUT;
            socklen_t length = sizeof soError;
            if (poll(&p, 1, kTimeoutMs) == 1) {
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
            }
            if (soError != 0) {
                last = std::strerror(soError);
                ::close(fd);
                continue;
            }
            fd_ = fd;
        }
        freeaddrinfo(found);
        if (fd_ < 0) {
            error = "cannot connect to " + url.host + " port " + url.port + ": " + last;
        }
        return fd_ >= 0;
    }

    bool hello(const std::string& endpointUrl, std::string& error) {
        std::string body;
        Encoder e(body);
        e.u32(0);
        e.u32(65536);
        e.u32(65536);
        e.u32(1 << 20);
        e.u32(1);
        e.string(endpointUrl);
        std::string reply;
        return send(frame("HELF", body), error) && receive(reply, error) &&
               expect(reply, "ACK", error);
    }

    // OPN Issue under `policy` and `mode`, for the discovery server's certificate (unused
    // with None).
    bool open(const SecurityPolicy& policy, SecurityMode mode, const std::string& peerCertificate,
              const ServerSecurity& own, std::string& error) {
        policy_ = &policy;
        mode_ = mode;
        const std::string nonce = randomBytes(policy.nonceLength());
        std::string body;
        Encoder e(body);
        e.u32(++sequence_);
        e.u32(++requestId_);
        e.typeId(enc::OpenSecureChannelRequest);
        requestHeader(e, requestId_);
        e.u32(0);
        e.i32(0);  // Issue
        e.i32(static_cast<std::int32_t>(mode));
        e.byteString(nonce);
        e.u32(600000);

        std::string header;
        Encoder h(header);
        h.u32(0);
        h.string(policy.uri());
        if (policy.isNone()) {
            h.nullString();
            h.nullString();
            if (!send(frame("OPNF", header + body), error)) {
                return false;
            }
        } else {
            X509Ptr cert = parseCertificate(peerCertificate);
            peerKey_ = cert ? publicKeyOf(cert.get()) : PKey();
            if (!peerKey_) {
                error = "the discovery server's certificate cannot be read";
                return false;
            }
            ownKey_ = own.privateKey;
            h.byteString(own.certificate);
            h.byteString(sha1(peerCertificate));
            const std::size_t block = policy.plainBlockSize(peerKey_.get());
            const std::size_t signatureSize = keyBytes(ownKey_.get());
            const bool extra = keyBytes(peerKey_.get()) > 256;  // a second padding size byte
            const std::size_t padding =
                (block - (body.size() + 1 + (extra ? 1 : 0) + signatureSize) % block) % block;
            body.append(padding + 1, static_cast<char>(padding & 0xff));
            if (extra) {
                body.push_back(static_cast<char>(padding >> 8));
            }
            const std::size_t size =
                8 + header.size() +
                (body.size() + signatureSize) / block * keyBytes(peerKey_.get());
            std::string chunk = "OPNF";
            Encoder(chunk).u32(static_cast<std::uint32_t>(size));
            chunk += header;
            body += policy.asymmetricSign(ownKey_.get(), chunk + body);
            if (!send(chunk + policy.asymmetricEncrypt(peerKey_.get(), body), error)) {
                return false;
            }
        }
        std::string reply;
        if (!receive(reply, error) || !expect(reply, "OPN", error)) {
            return false;
        }
        std::string plain;
        if (!openPlain(reply, plain, error)) {
            return false;
        }
        Decoder d(plain);
        if (!responseBody(d, enc::OpenSecureChannelResponse, error)) {
            return false;
        }
        d.u32();
        channelId_ = d.u32();
        tokenId_ = d.u32();
        d.dateTime();
        d.u32();
        const std::string serverNonce = d.byteString();
        if (!policy.isNone()) {
            clientKeys_ = policy.deriveKeys(serverNonce, nonce);
            serverKeys_ = policy.deriveKeys(nonce, serverNonce);
        }
        return true;
    }

    // A request (its type id and body after the request header); the response's body after
    // its response header, checked to be `responseType`.
    bool call(std::uint32_t requestType, const std::string& request, std::uint32_t responseType,
              std::string& response, std::string& error) {
        std::string chunk = "MSGF";
        Encoder e(chunk);
        e.u32(0);
        e.u32(channelId_);
        e.u32(tokenId_);
        e.u32(++sequence_);
        e.u32(++requestId_);
        e.typeId(requestType);
        requestHeader(e, requestId_);
        chunk += request;
        std::string reply;
        if (!send(protect(chunk), error) || !receive(reply, error) ||
            !expect(reply, "MSG", error) || !unprotect(reply, error)) {
            return false;
        }
        Decoder d(reply.data() + 24, reply.size() - 24);
        if (!responseBody(d, responseType, error)) {
            return false;
        }
        response.assign(reinterpret_cast<const char*>(d.cursor()), d.remaining());
        return true;
    }

    void closeChannel() {
        std::string chunk = "CLOF";
        Encoder e(chunk);
        e.u32(0);
        e.u32(channelId_);
        e.u32(tokenId_);
        e.u32(++sequence_);
        e.u32(++requestId_);
        e.typeId(enc::CloseSecureChannelRequest);
        requestHeader(e, requestId_);
        std::string ignored;
        send(protect(chunk), ignored);
    }

  private:
    static std::string frame(const char* type, const std::string& body) {
        std::string out(type, 4);
        Encoder(out).u32(static_cast<std::uint32_t>(8 + body.size()));
        return out + body;
    }

    bool send(const std::string& bytes, std::string& error) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, kTimeoutMs) != 1) {
                error = "the discovery server takes nothing";
                return false;
            }
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0 && errno != EAGAIN && errno != EINTR) {
                error = std::string("the discovery server went away: ") + std::strerror(errno);
                return false;
            }
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        return true;
    }

    bool readExactly(std::string& out, std::size_t n, std::string& error) {
        const std::size_t start = out.size();
        out.resize(start + n);
        for (std::size_t got = 0; got < n;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, kTimeoutMs) != 1) {
                error = "the discovery server does not answer";
                return false;
            }
            const ssize_t r = recv(fd_, out.data() + start + got, n - got, 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                error = "the discovery server closed the connection";
                return false;
            }
            got += r > 0 ? static_cast<std::size_t>(r) : 0;
        }
        return true;
    }

    bool receive(std::string& chunk, std::string& error) {
        chunk.clear();
        if (!readExactly(chunk, 8, error)) {
            return false;
        }
        const std::uint32_t size = Decoder(chunk.data() + 4, 4).u32();
        if (size < 8 || size > (1u << 20)) {
            error = "the discovery server sent a malformed message";
            return false;
        }
        return readExactly(chunk, size - 8, error);
    }

    static bool expect(const std::string& chunk, const char* type, std::string& error) {
        if (chunk.compare(0, 3, "ERR") == 0) {
            Decoder d(chunk.data() + 8, chunk.size() - 8);
            const StatusCode status = d.status();
            error = "the discovery server refused: " + statusText(status) + " " +
                    tlog::outside(d.string());
            return false;
        }
        if (chunk.compare(0, 3, type) != 0 || chunk[3] != 'F') {
            error = std::string("the discovery server sent no ") + type;
            return false;
        }
        return true;
    }

    // The OPN answer after its security header, decrypted and checked: from the sequence
    // header on.
    bool openPlain(const std::string& chunk, std::string& plain, std::string& error) {
        Decoder d(chunk.data() + 8, chunk.size() - 8);
        d.u32();
        d.string();
        d.byteString();
        d.byteString();
        const std::size_t headerEnd = 8 + d.position();
        if (policy_->isNone()) {
            plain = chunk.substr(headerEnd + 8);
            return true;
        }
        std::string text = policy_->asymmetricDecrypt(ownKey_.get(), chunk.substr(headerEnd));
        const std::size_t signatureSize = keyBytes(peerKey_.get());
        if (text.size() < signatureSize + 9) {
            error = "the discovery server's OPN answer is malformed";
            return false;
        }
        const std::string signature = text.substr(text.size() - signatureSize);
        text.resize(text.size() - signatureSize);
        if (!policy_->asymmetricVerify(peerKey_.get(), chunk.substr(0, headerEnd) + text,
                                       signature)) {
            error = "the discovery server's OPN answer has a wrong signature";
            return false;
        }
        std::size_t padding = static_cast<unsigned char>(text.back());
        if (keyBytes(ownKey_.get()) > 256) {
            padding = padding * 256 + static_cast<unsigned char>(text[text.size() - 2]);
            text.pop_back();
        }
        if (padding + 1 + 8 > text.size()) {
            error = "the discovery server's OPN answer is malformed";
            return false;
        }
        text.resize(text.size() - padding - 1);
        plain = text.substr(8);
        return true;
    }

    std::string protect(const std::string& plain) const {
        if (policy_->isNone()) {
            std::string chunk = plain;
            const std::uint32_t size = static_cast<std::uint32_t>(chunk.size());
            std::memcpy(&chunk[4], &size, 4);
            return chunk;
        }
        std::string chunk = plain;
        const bool encrypt = mode_ == SecurityMode::SignAndEncrypt;
        if (encrypt) {
            const std::size_t block = policy_->blockSize();
            const std::size_t n = chunk.size() - 16 + 1 + policy_->signatureSize();
            const std::size_t padding = (block - n % block) % block;
            chunk.append(padding + 1, static_cast<char>(padding));
        }
        const std::uint32_t size =
            static_cast<std::uint32_t>(chunk.size() + policy_->signatureSize());
        std::memcpy(&chunk[4], &size, 4);
        chunk += policy_->symmetricSign(clientKeys_, chunk);
        if (encrypt) {
            policy_->symmetricEncrypt(clientKeys_, &chunk[16], chunk.size() - 16);
        }
        return chunk;
    }

    bool unprotect(std::string& chunk, std::string& error) const {
        if (policy_->isNone()) {
            return true;
        }
        if (mode_ == SecurityMode::SignAndEncrypt) {
            if ((chunk.size() - 16) % policy_->blockSize() != 0) {
                error = "the discovery server's answer is malformed";
                return false;
            }
            policy_->symmetricDecrypt(serverKeys_, &chunk[16], chunk.size() - 16);
        }
        if (chunk.size() < 24 + policy_->signatureSize()) {
            error = "the discovery server's answer is malformed";
            return false;
        }
        const std::size_t signedSize = chunk.size() - policy_->signatureSize();
        if (policy_->symmetricSign(serverKeys_, std::string_view(chunk).substr(0, signedSize)) !=
            std::string_view(chunk).substr(signedSize)) {
            error = "the discovery server's answer has a wrong signature";
            return false;
        }
        chunk.resize(signedSize);
        if (mode_ == SecurityMode::SignAndEncrypt) {
            const std::size_t padding = static_cast<unsigned char>(chunk.back());
            if (padding + 1 + 24 > chunk.size()) {
                error = "the discovery server's answer is malformed";
                return false;
            }
            chunk.resize(chunk.size() - padding - 1);
        }
        return true;
    }

    // Past the type id and the response header; false with the service result when it is
    // not `type` or not good.
    static bool responseBody(Decoder& d, std::uint32_t type, std::string& error) {
        const NodeId id = d.nodeId();
        d.dateTime();
        d.u32();
        const StatusCode result = d.status();
        d.skipDiagnosticInfo();
        d.stringArray();
        d.extensionObject();
        if (id.numeric == enc::ServiceFault || result != kGood) {
            error = "the discovery server answered " + statusText(result);
            return false;
        }
        if (id.numeric != type) {
            error = "the discovery server answered with another message";
            return false;
        }
        return true;
    }

    int fd_ = -1;
    const SecurityPolicy* policy_ = &noneSecurityPolicy();
    SecurityMode mode_ = SecurityMode::None;
    PKey ownKey_, peerKey_;
    SymmetricKeys clientKeys_, serverKeys_;
    std::uint32_t channelId_ = 0, tokenId_ = 0, sequence_ = 0, requestId_ = 0;
};

struct Offered {
    const SecurityPolicy* policy = nullptr;
    std::string certificate;
};

// The discovery server's most secure SignAndEncrypt endpoint this server can talk, from
// GetEndpoints over a None channel.
bool fetchEndpoint(const ParsedUrl& url, const std::string& discoveryUrl,
                   const ServerSecurity& security, Offered& best, std::string& error) {
    ClientChannel c;
    if (!c.connect(url, error) || !c.hello(discoveryUrl, error) ||
        !c.open(noneSecurityPolicy(), SecurityMode::None, "", security, error)) {
        return false;
    }
    std::string request;
    Encoder e(request);
    e.string(discoveryUrl);
    e.nullArray();
    e.nullArray();
    std::string response;
    if (!c.call(enc::GetEndpointsRequest, request, enc::GetEndpointsResponse, response, error)) {
        return false;
    }
    c.closeChannel();
    if (!chooseDiscoveryEndpoint(response, best.policy, best.certificate)) {
        error = "the discovery server offers no SignAndEncrypt endpoint this server can use";
        return false;
    }
    return true;
}

std::string registerRequest(const Registration& r, bool online) {
    std::string body;
    Encoder e(body);
    e.string(r.serverUri);
    e.string(r.productUri);
    e.i32(1);
    e.localizedText(LocalizedText{"", r.serverName});
    e.i32(0);  // Server
    e.nullString();
    e.i32(static_cast<std::int32_t>(r.discoveryUrls.size()));
    for (const std::string& url : r.discoveryUrls) {
        e.string(url);
    }
    e.nullString();
    e.boolean(online);
    std::string mdns;
    Encoder m(mdns);
    m.string(r.mdnsServerName);
    m.i32(static_cast<std::int32_t>(r.capabilities.size()));
    for (const std::string& cap : r.capabilities) {
        m.string(cap);
    }
    e.i32(1);
    e.extensionObject({NodeId(0, kMdnsDiscoveryConfiguration), 1, mdns});
    return body;
}

}  // namespace

namespace {

bool registerOnce(const Registration& registration, bool online, const ServerSecurity& security,
                  std::string& error) {
    ParsedUrl url;
    if (!parseEndpointUrl(registration.discoveryUrl, url, error)) {
        return false;
    }
    Offered offered;
    if (!fetchEndpoint(url, registration.discoveryUrl, security, offered, error)) {
        return false;
    }
    // Its certificate is trusted like a client's (a new one waits in rejected/certs).
    const StatusCode trust = security.validateCertificate
                                 ? security.validateCertificate(offered.certificate)
                                 : kBadCertificateUntrusted;
    if (trust != kGood) {
        error = "the discovery server's certificate is not trusted (" + statusText(trust) +
                "; move it from the PKI folder's rejected/certs to trusted/certs)";
        return false;
    }
    ClientChannel c;
    std::string response;
    if (!c.connect(url, error) || !c.hello(registration.discoveryUrl, error) ||
        !c.open(*offered.policy, SecurityMode::SignAndEncrypt, offered.certificate, security,
                error) ||
        !c.call(kRegisterServer2Request, registerRequest(registration, online),
                kRegisterServer2Response, response, error)) {
        return false;
    }
    c.closeChannel();
    return true;
}

}  // namespace

bool chooseDiscoveryEndpoint(std::string_view endpoints, const SecurityPolicy*& policy,
                             std::string& certificate) {
    policy = nullptr;
    std::uint8_t best = 0;
    try {
        Decoder d(endpoints);
        const std::uint32_t n = d.arrayLength(1);
        for (std::uint32_t i = 0; i < n; ++i) {
            d.string();  // endpoint URL
            d.string();  // the server's application URI, product URI, name, type, ...
            d.string();
            d.localizedText();
            d.i32();
            d.string();
            d.string();
            d.stringArray();
            std::string offered = d.byteString();
            const std::int32_t mode = d.i32();
            const SecurityPolicy* p = findSecurityPolicy(d.string());
            const std::uint32_t tokens = d.arrayLength(1);
            for (std::uint32_t t = 0; t < tokens; ++t) {
                d.string();
                d.i32();
                d.string();
                d.string();
                d.string();
            }
            d.string();  // transport profile
            const std::uint8_t level = d.byte();
            if (p != nullptr && !p->isNone() &&
                mode == static_cast<std::int32_t>(SecurityMode::SignAndEncrypt) &&
                (policy == nullptr || level > best)) {
                policy = p;
                certificate = std::move(offered);
                best = level;
            }
        }
    } catch (const DecodeError&) {
        policy = nullptr;
    }
    return policy != nullptr;
}

bool registerServer(const Registration& registration, bool online, const ServerSecurity& security,
                    std::string& error) {
    try {
        return registerOnce(registration, online, security, error);
    } catch (const DecodeError&) {
        error = "the discovery server sent a malformed answer";
    } catch (const SecurityError& e) {
        error = std::string("the discovery server's answer fails its security: ") + e.reason;
    }
    return false;
}

DiscoveryRegistrar::DiscoveryRegistrar(Registration registration, const ServerSecurity& security,
                                       std::chrono::seconds period)
    : registration_(std::move(registration)), security_(security), period_(period) {}

DiscoveryRegistrar::~DiscoveryRegistrar() {
    stop();
}

void DiscoveryRegistrar::start() {
    thread_ = std::thread([this] { run(); });
}

void DiscoveryRegistrar::run() {
    std::string said;
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
        guard.unlock();
        std::string error;
        const bool ok = registerServer(registration_, true, security_, error);
        // Each change once: a discovery server that stays away is not news every period.
        const std::string line = ok ? "registered" : error;
        if (line != said) {
            said = line;
            if (ok) {
                tlog::info("OPC UA: registered with the discovery server %s",
                           registration_.discoveryUrl.c_str());
            } else {
                tlog::warning("OPC UA: cannot register with the discovery server %s: %s",
                              registration_.discoveryUrl.c_str(), error.c_str());
            }
        }
        guard.lock();
        registered_ = ok;
        // Sooner after a failure, so that a discovery server that comes up finds the server.
        wake_.wait_for(
            guard, ok ? period_ : std::min<std::chrono::seconds>(period_, std::chrono::seconds(30)),
            [this] { return stopping_; });
    }
}

void DiscoveryRegistrar::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (registered_) {
        std::string error;
        if (!registerServer(registration_, false, security_, error)) {
            tlog::warning("OPC UA: cannot unregister from the discovery server %s: %s",
                          registration_.discoveryUrl.c_str(), error.c_str());
        }
    }
}

}  // namespace serving::opcua
