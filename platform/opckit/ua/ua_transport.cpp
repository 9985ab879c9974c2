#include "platform/opckit/ua/ua_transport.h"

#include <algorithm>

namespace opckit::ua {

namespace {

constexpr std::uint32_t kMinBufferSize = 8192;
constexpr std::size_t kHeaderSize = 8;
// Channel id, token id, sequence number, request id.
constexpr std::size_t kSymmetricOverhead = kHeaderSize + 4 + 4 + 8;
constexpr std::size_t kMaxEndpointUrl = 4096;
// After this, a sequence number wraps to a small value.
constexpr std::uint32_t kSequenceWrap = 0xffffffffu - 1024;

void putHeader(std::string& out, const char* type, char chunkType, std::uint32_t size) {
    out.append(type, 3);
    out.push_back(chunkType);
    Encoder(out).u32(size);
}

}  // namespace

std::string encodeServiceFault(std::uint32_t requestHandle, StatusCode status) {
    std::string msg;
    Encoder e(msg);
    e.typeId(enc::ServiceFault);
    e.responseHeader(requestHandle, status);
    return msg;
}

SecureChannel::SecureChannel(RequestHandler& handler, const Limits& limits, std::uint32_t channelId,
                             Clock::time_point now)
    : handler_(handler),
      limits_(limits),
      channelId_(channelId),
      receiveBufferSize_(std::max(limits.maxChunkSize, kMinBufferSize)),
      helloDeadline_(now + std::chrono::milliseconds(limits.helloTimeout)),
      lastMessage_(now) {}

void SecureChannel::receive(const void* data, std::size_t size, Clock::time_point now) {
    if (state_ == State::Closed)
        return;
    in_.append(static_cast<const char*>(data), size);
    std::size_t used = 0;
    while (state_ != State::Closed && in_.size() - used >= kHeaderSize) {
        Decoder header(in_.data() + used + 4, 4);
        std::uint32_t chunkSize = header.u32();
        if (chunkSize < kHeaderSize + (state_ == State::AwaitHello ? 0 : 4)) {
            fail(kBadTcpMessageTypeInvalid, "chunk too small");
            break;
        }
        if (chunkSize > receiveBufferSize_) {
            fail(kBadTcpMessageTooLarge, "chunk larger than the receive buffer");
            break;
        }
        if (in_.size() - used < chunkSize)
            break;
        processChunk(std::string_view(in_).substr(used, chunkSize), now);
        used += chunkSize;
    }
    in_.erase(0, used);
    if (state_ == State::Closed)
        in_.clear();
}

void SecureChannel::processChunk(std::string_view chunk, Clock::time_point now) {
    std::string_view type = chunk.substr(0, 3);
    char chunkType = chunk[3];
    Decoder d(chunk.data() + kHeaderSize, chunk.size() - kHeaderSize);
    try {
        if (type == "HEL") {
            if (state_ != State::AwaitHello || chunkType != 'F')
                return fail(kBadTcpMessageTypeInvalid, "unexpected HEL");
            onHello(d);
        } else if (state_ == State::AwaitHello) {
            fail(kBadTcpMessageTypeInvalid, "expected HEL");
        } else if (type == "OPN") {
            if (chunkType != 'F')
                return fail(kBadTcpMessageTypeInvalid, "OPN must be one chunk");
            onOpen(chunk, d, now);
        } else if (type == "MSG" || type == "CLO") {
            if (state_ != State::Open)
                return fail(kBadTcpSecureChannelUnknown, "no open secure channel");
            onMessage(type[0], chunkType, d, now);
        } else {
            fail(kBadTcpMessageTypeInvalid, "unknown message type");
        }
    } catch (const DecodeError& e) {
        fail(e.status == kBadEncodingLimitsExceeded ? e.status : kBadDecodingError,
             "malformed message");
    }
}

void SecureChannel::onHello(Decoder& d) {
    d.u32();  // protocol version: any client version talks version 0 with us
    std::uint32_t peerReceive = d.u32();
    std::uint32_t peerSend = d.u32();
    std::uint32_t peerMaxMessage = d.u32();
    std::uint32_t peerMaxChunks = d.u32();
    bool urlNull = false;
    std::int32_t urlLength = Decoder(d.cursor(), std::min<std::size_t>(4, d.remaining())).i32();
    if (urlLength > static_cast<std::int32_t>(kMaxEndpointUrl))
        return fail(kBadTcpEndpointUrlInvalid, "endpoint URL too long");
    endpointUrl_ = d.string(&urlNull);
    if (peerReceive < kMinBufferSize || peerSend < kMinBufferSize)
        return fail(kBadTcpInternalError, "buffer sizes below 8192 bytes");
    receiveBufferSize_ = std::min(receiveBufferSize_, peerSend);
    sendBufferSize_ = std::min(std::max(limits_.maxChunkSize, kMinBufferSize), peerReceive);
    peerMaxMessageSize_ = peerMaxMessage;
    peerMaxChunkCount_ = peerMaxChunks;

    std::string ack;
    putHeader(ack, "ACK", 'F', 28);
    Encoder e(ack);
    e.u32(0);
    e.u32(receiveBufferSize_);
    e.u32(sendBufferSize_);
    e.u32(limits_.maxMessageSize);
    e.u32(limits_.maxChunkCount);
    out_ += ack;
    state_ = State::AwaitOpen;
}

void SecureChannel::onOpen(std::string_view chunk, Decoder& d, Clock::time_point now) {
    std::uint32_t requestedChannel = d.u32();
    std::string policy = d.string();
    d.byteString();  // sender certificate: none with this policy
    d.byteString();  // receiver thumbprint
    if (policy != kSecurityPolicyNone)
        return fail(kBadSecurityPolicyRejected, "only SecurityPolicy None is offered");
    std::uint32_t sequence = d.u32();
    std::uint32_t requestId = d.u32();
    NodeId type = d.nodeId();
    if (!type.isNs0(enc::OpenSecureChannelRequest))
        return fail(kBadTcpMessageTypeInvalid, "OPN without OpenSecureChannelRequest");
    // Request header.
    d.nodeId();
    d.dateTime();
    std::uint32_t requestHandle = d.u32();
    d.u32();
    d.string();
    d.u32();
    d.extensionObject();
    d.u32();  // client protocol version
    std::int32_t requestType = d.i32();
    std::int32_t securityMode = d.i32();
    d.byteString();  // client nonce
    std::uint32_t lifetime = d.u32();

    if (securityMode != 1)
        return fail(kBadSecurityModeRejected, "only MessageSecurityMode None is offered");
    if (requestType == 0) {
        if (state_ != State::AwaitOpen)
            return fail(kBadTcpMessageTypeInvalid, "secure channel already issued");
        if (requestedChannel != 0 && requestedChannel != channelId_)
            return fail(kBadTcpSecureChannelUnknown, "unknown secure channel");
        tokenId_ = 1;
        receiveSequence_ = sequence;
        haveReceiveSequence_ = true;
    } else if (requestType == 1) {
        if (state_ != State::Open || requestedChannel != channelId_)
            return fail(kBadTcpSecureChannelUnknown, "renew of an unknown secure channel");
        checkSequence(sequence);
        if (state_ == State::Closed)
            return;
        previousTokenId_ = tokenId_;
        previousTokenExpires_ = tokenExpires_;
        ++tokenId_;
    } else {
        return fail(kBadTcpMessageTypeInvalid, "unknown security token request type");
    }
    lifetime = std::clamp(lifetime, limits_.minTokenLifetime, limits_.maxTokenLifetime);
    // The peer renews at 75 % of the lifetime; a token unused past 125 % ends the channel.
    tokenExpires_ = now + std::chrono::milliseconds(std::uint64_t(lifetime) * 5 / 4);
    state_ = State::Open;
    lastMessage_ = now;

    std::string body;
    Encoder e(body);
    e.typeId(enc::OpenSecureChannelResponse);
    e.responseHeader(requestHandle, kGood);
    e.u32(0);  // server protocol version
    e.u32(channelId_);
    e.u32(tokenId_);
    e.dateTime(nowDateTime());
    e.u32(lifetime);
    e.byteString("");  // server nonce: none with this policy

    std::string security;
    Encoder s(security);
    s.string(kSecurityPolicyNone);
    s.nullString();
    s.nullString();
    std::uint32_t size =
        static_cast<std::uint32_t>(kHeaderSize + 4 + security.size() + 8 + body.size());
    putHeader(out_, "OPN", 'F', size);
    Encoder o(out_);
    o.u32(channelId_);
    out_ += security;
    o.u32(nextSequence());
    o.u32(requestId);
    out_ += body;
    (void)chunk;
}

void SecureChannel::checkSequence(std::uint32_t sequence) {
    bool next =
        sequence == receiveSequence_ + 1 || (receiveSequence_ > kSequenceWrap && sequence < 1024);
    if (!next)
        return fail(kBadSequenceNumberInvalid, "sequence number out of order");
    receiveSequence_ = sequence;
}

void SecureChannel::onMessage(char messageType, char chunkType, Decoder& d, Clock::time_point now) {
    std::uint32_t channel = d.u32();
    std::uint32_t token = d.u32();
    if (channel != channelId_)
        return fail(kBadTcpSecureChannelUnknown, "unknown secure channel");
    if (token == tokenId_) {
        previousTokenId_ = 0;
    } else if (token == 0 || token != previousTokenId_ || now > previousTokenExpires_) {
        return fail(kBadSecureChannelTokenUnknown, "unknown security token");
    }
    std::uint32_t sequence = d.u32();
    std::uint32_t requestId = d.u32();
    checkSequence(sequence);
    if (state_ == State::Closed)
        return;
    lastMessage_ = now;

    if (messageType == 'C') {  // CLO: the peer closes; no answer is sent
        close();
        return;
    }
    if (chunkType == 'A') {
        if (!assembly_.empty() || assemblyChunks_ != 0) {
            assembly_.clear();
            assemblyChunks_ = 0;
        }
        return;
    }
    if (chunkType != 'C' && chunkType != 'F')
        return fail(kBadTcpMessageTypeInvalid, "unknown chunk type");
    if (assemblyChunks_ != 0 && requestId != assemblyRequestId_)
        return fail(kBadTcpMessageTypeInvalid, "chunks of two requests interleaved");
    if (++assemblyChunks_ > limits_.maxChunkCount && limits_.maxChunkCount != 0)
        return fail(kBadTcpMessageTooLarge, "too many chunks in one request");
    if (assembly_.size() + d.remaining() > limits_.maxMessageSize)
        return fail(kBadTcpMessageTooLarge, "request larger than the maximum message size");
    assemblyRequestId_ = requestId;
    assembly_.append(reinterpret_cast<const char*>(d.cursor()), d.remaining());
    if (chunkType == 'C')
        return;
    std::string message;
    message.swap(assembly_);
    assemblyChunks_ = 0;
    handler_.onRequest(*this, requestId, message, now);
}

std::uint32_t SecureChannel::nextSequence() {
    sendSequence_ = sendSequence_ >= kSequenceWrap ? 1 : sendSequence_ + 1;
    return sendSequence_;
}

void SecureChannel::sendChunked(const char* type, std::uint32_t requestId,
                                const std::string& body) {
    std::size_t payload = sendBufferSize_ - kSymmetricOverhead;
    std::size_t chunks = body.empty() ? 1 : (body.size() + payload - 1) / payload;
    for (std::size_t i = 0; i < chunks; ++i) {
        std::size_t n = std::min(payload, body.size() - i * payload);
        putHeader(out_, type, i + 1 == chunks ? 'F' : 'C',
                  static_cast<std::uint32_t>(kSymmetricOverhead + n));
        Encoder e(out_);
        e.u32(channelId_);
        e.u32(tokenId_);
        e.u32(nextSequence());
        e.u32(requestId);
        out_.append(body, i * payload, n);
    }
}

std::size_t SecureChannel::maxResponseSize() const {
    std::size_t size = limits_.maxMessageSize;
    if (peerMaxMessageSize_ != 0)
        size = std::min<std::size_t>(size, peerMaxMessageSize_);
    std::size_t chunks = limits_.maxChunkCount;
    if (peerMaxChunkCount_ != 0)
        chunks =
            chunks == 0 ? peerMaxChunkCount_ : std::min<std::size_t>(chunks, peerMaxChunkCount_);
    if (chunks != 0)
        size = std::min(size, chunks * (sendBufferSize_ - kSymmetricOverhead));
    return size;
}

void SecureChannel::sendResponse(std::uint32_t requestId, std::uint32_t requestHandle,
                                 const std::string& message) {
    if (state_ != State::Open)
        return;
    if (message.size() > maxResponseSize()) {
        sendChunked("MSG", requestId, encodeServiceFault(requestHandle, kBadResponseTooLarge));
        return;
    }
    sendChunked("MSG", requestId, message);
}

void SecureChannel::sendServiceFault(std::uint32_t requestId, std::uint32_t requestHandle,
                                     StatusCode status) {
    sendResponse(requestId, requestHandle, encodeServiceFault(requestHandle, status));
}

void SecureChannel::fail(StatusCode status, std::string_view reason) {
    if (state_ == State::Closed)
        return;
    std::string body;
    Encoder e(body);
    e.status(status);
    e.string(reason);
    putHeader(out_, "ERR", 'F', static_cast<std::uint32_t>(kHeaderSize + body.size()));
    out_ += body;
    state_ = State::Closed;
}

Clock::time_point SecureChannel::nextDeadline() const {
    if (state_ == State::AwaitHello || state_ == State::AwaitOpen)
        return helloDeadline_;
    Clock::time_point t = tokenExpires_;
    if (limits_.idleTimeout != 0)
        t = std::min(t, lastMessage_ + std::chrono::milliseconds(limits_.idleTimeout));
    return t;
}

void SecureChannel::checkTimers(Clock::time_point now) {
    if (state_ == State::Closed || now < nextDeadline())
        return;
    if (state_ == State::Open)
        fail(kBadSecureChannelClosed, "secure channel token expired or connection idle");
    else
        fail(kBadTimeout, "no secure channel opened in time");
}

}  // namespace opckit::ua
