#include "serving/web/web_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <microhttpd.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/log/log.h"
#include "platform/unicode/utf8.h"
#include "platform/wallclock/wall_clock.h"
#include "serving/web/web_assets.h"
#include "serving/web/web_certificate.h"
#include "serving/web/web_login.h"

namespace serving::web {

// One request: what the library's calls gather before the answer.
struct WebServer::Request {
    std::string raw;  // the target as sent, before the library decodes it
    bool begun = false;
    std::string path, method, peer;
    std::string body;
    bool tooLarge = false;
    bool answered = false;  // before its body was read
    std::string user, password;
    ~Request() {
        // The password is wiped once the request is done with it.
        OPENSSL_cleanse(password.data(), password.size());
    }
};

namespace {

using nlohmann::json;

constexpr const char* kCookie = "telvane_session";
constexpr std::size_t kLiveEventsKept = 16;
constexpr std::chrono::seconds kKeepAlive{15};
// How often a quiet live stream checks that its session still holds.
constexpr std::chrono::seconds kSessionCheck{1};
// TLS 1.2 and 1.3 only, with ephemeral key exchange and AEAD ciphers; a client's request to
// renegotiate ends its connection (the library does not take part in one).
constexpr const char* kTlsPriorities =
    "SECURE256:+SECURE128:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:"
    "+AES-128-GCM:+CHACHA20-POLY1305:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:"
    "%SERVER_PRECEDENCE";
// The outermost times a trend may ask for (milliseconds since 1970): year 1601, when the
// address space's time stamps begin, to year 9999.
constexpr std::int64_t kEarliestMs = -11644473600000LL;
constexpr std::int64_t kLatestMs = 253402300799999LL;

// What every answer carries: no framing, no inline script, no guessing of types.
void secure(MHD_Response* response, bool tls) {
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; script-src 'self'; style-src 'self'; "
                            "img-src 'self' data:; connect-src 'self'; object-src 'none'; "
                            "base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    // Same-origin: a form the page posts carries its Origin, which the login checks.
    MHD_add_response_header(response, "Referrer-Policy", "same-origin");
    if (tls) {
        MHD_add_response_header(response, "Strict-Transport-Security", "max-age=31536000");
    }
}

}  // namespace

struct WebServer::Answer {
    unsigned status = MHD_HTTP_OK;
    std::string type = "application/json";
    std::string body;
    const std::string_view* fixed = nullptr;  // a compiled-in file instead of `body`
    const char* cache = "no-store";
    std::vector<std::pair<std::string, std::string>> headers;
};

namespace {

using Answer = WebServer::Answer;

Answer error(unsigned status, const std::string& words) {
    Answer a;
    a.status = status;
    a.type = "text/plain; charset=utf-8";
    a.body = words + "\n";
    return a;
}

bool queue(MHD_Connection* connection, const Answer& a, bool tls) {
    MHD_Response* response =
        a.fixed != nullptr
            ? MHD_create_response_from_buffer(a.fixed->size(), const_cast<char*>(a.fixed->data()),
                                              MHD_RESPMEM_PERSISTENT)
            : MHD_create_response_from_buffer(a.body.size(), const_cast<char*>(a.body.data()),
                                              MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return false;
    }
    secure(response, tls);
    MHD_add_response_header(response, "Content-Type", a.type.c_str());
    MHD_add_response_header(response, "Cache-Control", a.cache);
    for (const auto& [name, value] : a.headers) {
        MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    const MHD_Result queued = MHD_queue_response(connection, a.status, response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

std::string argument(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
    return value != nullptr ? value : "";
}

// A whole decimal number, or `fallback` when absent; false when present but not one.
bool number(const std::string& text, std::int64_t fallback, std::int64_t& out) {
    if (text.empty()) {
        out = fallback;
        return true;
    }
    try {
        std::size_t used = 0;
        out = std::stoll(text, &used);
        return used == text.size();
    } catch (const std::exception&) {
        return false;  // not a number, or out of range: the caller answers 400
    }
}

std::string peerAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) {
        return "?";
    }
    char text[INET6_ADDRSTRLEN] = "?";
    const sockaddr* a = info->client_addr;
    if (a->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    } else if (a->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text,
                    sizeof text);
    }
    return text;
}

// Whether the target as sent decodes to text: no NUL or other control character, and UTF-8.
bool decodable(std::string raw) {
    raw.resize(MHD_http_unescape(raw.data()));
    for (unsigned char c : raw) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return unicode::isWellFormedUtf8(raw);
}

// The host of a Host header in lower case, without its port; IPv6 kept in brackets.
std::string hostOf(const std::string& header) {
    std::string host = header;
    if (!host.empty() && host.front() == '[') {
        host = host.substr(0, host.find(']') + 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        host.resize(host.find(':'));
    }
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!host.empty() && host.back() == '.') {
        host.pop_back();  // the fully qualified form names the same host
    }
    return host;
}

bool loopbackHost(const std::string& host) {
    const std::string_view suffix = ".localhost";
    const bool underLocalhost =
        host.size() > suffix.size() &&
        host.compare(host.size() - suffix.size(), suffix.size(), suffix.data(), suffix.size()) == 0;
    in_addr v4{};
    const bool v4Loopback =
        ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
    return host == "localhost" || underLocalhost || host == "[::1]" || v4Loopback;
}

// This machine's names and the addresses of its interfaces, as a Host header would give them.
std::vector<std::string> machineHosts() {
    std::vector<std::string> out;
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
        out.push_back(hostOf(name));
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        addrinfo* found = nullptr;
        if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
            if (found != nullptr && found->ai_canonname != nullptr) {
                out.push_back(hostOf(found->ai_canonname));
            }
            ::freeaddrinfo(found);
        }
    }
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) == 0) {
        for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
            char text[INET6_ADDRSTRLEN] = "";
            if (i->ifa_addr == nullptr) {
                continue;
            } else if (i->ifa_addr->sa_family == AF_INET) {
                ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                            text, sizeof text);
                out.push_back(text);
            } else if (i->ifa_addr->sa_family == AF_INET6) {
                ::inet_ntop(AF_INET6,
                            &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                            sizeof text);
                out.push_back(std::string("[") + text + "]");
            }
        }
        ::freeifaddrs(interfaces);
    }
    return out;
}

// A path the router may look at: no "..", no backslash, no control characters, not too long.
bool saneTarget(const std::string& path, std::size_t limit) {
    if (path.empty() || path.front() != '/' || path.size() > limit) {
        return false;
    }
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            return false;
        }
    }
    return path.find("/..") == std::string::npos && path.find("//") == std::string::npos;
}

// The certificate or key file as PEM: taken as it is when PEM, turned from DER otherwise.
bool readPem(const std::string& path, bool key, std::string& out, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    out = content.str();
    if (out.find("-----BEGIN") != std::string::npos) {
        return true;
    }
    const unsigned char* der = reinterpret_cast<const unsigned char*>(out.data());
    BIO* pem = BIO_new(BIO_s_mem());
    bool ok = false;
    if (key) {
        EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(out.size()));
        ok =
            k != nullptr && PEM_write_bio_PrivateKey(pem, k, nullptr, nullptr, 0, nullptr, nullptr);
        EVP_PKEY_free(k);
    } else {
        X509* cert = d2i_X509(nullptr, &der, static_cast<long>(out.size()));
        ok = cert != nullptr && PEM_write_bio_X509(pem, cert);
        X509_free(cert);
    }
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    if (ok) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(pem, &data);
        out.assign(data, static_cast<std::size_t>(n));
    } else {
        error = path + " is neither PEM nor DER";
    }
    BIO_free(pem);
    return ok;
}

// The live stream of one page: its place among the events, and what is left to send.
struct Stream {
    WebServer::Live* live;
    std::atomic<unsigned>* count;
    std::uint64_t seen;
    std::string pending;
    std::size_t sent = 0;
    Login* login = nullptr;  // null on loopback, where no session is needed
    std::string token;
    std::uint64_t logouts = 0;
};

ssize_t streamRead(void* cls, std::uint64_t, char* buffer, std::size_t max) {
    Stream& s = *static_cast<Stream*>(cls);
    if (s.sent == s.pending.size()) {
        s.pending.clear();
        s.sent = 0;
        // The session is checked before every send and every second meanwhile: a logout, an
        // expiry or a change in the users file ends the stream within that.
        const auto quietUntil = std::chrono::steady_clock::now() + kKeepAlive;
        std::unique_lock<std::mutex> lock(s.live->lock);
        for (;;) {
            if (s.login != nullptr) {
                lock.unlock();
                const bool valid = !s.login->user(s.token).empty();
                lock.lock();
                if (!valid) {
                    return MHD_CONTENT_READER_END_OF_STREAM;
                }
            }
            const auto until =
                std::min(quietUntil, std::chrono::steady_clock::now() + kSessionCheck);
            const bool woken = s.live->changed.wait_until(lock, until, [&] {
                return s.live->stopping || s.live->last != s.seen || s.live->logouts != s.logouts;
            });
            if (s.live->stopping) {
                return MHD_CONTENT_READER_END_OF_STREAM;
            }
            s.logouts = s.live->logouts;
            if ((woken && s.live->last != s.seen) ||
                std::chrono::steady_clock::now() >= quietUntil) {
                break;
            }
        }
        if (s.live->last == s.seen) {
            s.pending = ": still here\n\n";  // keeps proxies from closing a quiet stream
        } else if (s.live->events.empty() || s.live->events.front().first > s.seen + 1) {
            // Fell behind the events kept: the page reads everything again.
            s.pending = "event: reload\ndata: {}\n\n";
            s.seen = s.live->last;
        } else {
            for (const auto& [number, text] : s.live->events) {
                if (number > s.seen) {
                    s.pending += text;
                }
            }
            s.seen = s.live->last;
        }
    }
    const std::size_t n = std::min(max, s.pending.size() - s.sent);
    std::memcpy(buffer, s.pending.data() + s.sent, n);
    s.sent += n;
    return static_cast<ssize_t>(n);
}

void streamEnd(void* cls) {
    Stream* s = static_cast<Stream*>(cls);
    s->count->fetch_sub(1);
    delete s;
}

MHD_Result formField(void* cls, MHD_ValueKind, const char* key, const char*, const char*,
                     const char*, const char* data, std::uint64_t, std::size_t size) {
    auto& request = *static_cast<WebServer::Request*>(cls);
    if (std::strcmp(key, "user") == 0) {
        request.user.append(data, size);
    } else if (std::strcmp(key, "password") == 0) {
        request.password.append(data, size);
    }
    return MHD_YES;
}

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char* uploadData, std::size_t* uploadSize, void** state) {
    auto* server = static_cast<WebServer*>(cls);
    auto* request = static_cast<WebServer::Request*>(*state);
    if (request == nullptr) {
        *state = request = new WebServer::Request();  // the target was not seen: none is kept
    }
    if (!request->begun) {
        request->begun = true;
        request->path = url;
        request->method = method;
        request->peer = peerAddress(connection);
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length != nullptr && std::strtoull(length, nullptr, 10) > server->maxBody()) {
            // Answered before the body is read; the library closes the connection after.
            request->tooLarge = true;
            request->answered = true;
            return server->handle(connection, *request) ? MHD_YES : MHD_NO;
        }
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        // A chunked body has no length to refuse early, and the library takes no answer while
        // it reads one: past the limit the rest is dropped (within the request's deadline) and
        // the answer is the 413.
        if (request->tooLarge || request->body.size() + *uploadSize > server->maxBody()) {
            request->tooLarge = true;
            request->body.clear();
        } else {
            request->body.append(uploadData, *uploadSize);
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    if (request->answered) {
        return MHD_YES;
    }
    return server->handle(connection, *request) ? MHD_YES : MHD_NO;
}

// The target as sent, before the library decodes it (a "%00" ends its decoded URL early).
void* onTarget(void*, const char* uri, MHD_Connection*) {
    auto* request = new WebServer::Request();
    request->raw = uri != nullptr ? uri : "";
    return request;
}

void onCompleted(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
    delete static_cast<WebServer::Request*>(*state);
    *state = nullptr;
    static_cast<WebServer*>(cls)->answering(connection, false);
}

void onConnection(void* cls, MHD_Connection* connection, void**,
                  MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<WebServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        server->connectionOpened(connection);
    } else {
        server->connectionClosed(connection);
    }
}

void onLibraryLog(void*, const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::string text(line);
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    // The library tells of what peers sent, and may quote it.
    tlog::debug("Web page: %s", tlog::outside(text).c_str());
}

}  // namespace

WebServer::WebServer(Settings settings, Sources sources)
    : settings_(std::move(settings)),
      sources_(std::move(sources)),
      data_(sources_.space, sources_.diagnostics, settings_.limits) {}

WebServer::~WebServer() {
    stop();
}

bool WebServer::start(std::string& error) {
    if (!settings_.loopback) {
        login_ = std::make_unique<Login>(settings_.usersFile, settings_.metricsTokenFile);
    }
    ownHosts_ = machineHosts();
    {
        std::string configured = settings_.host;
        if (configured.find(':') != std::string::npos) {
            configured = "[" + configured + "]";
        }
        ownHosts_.push_back(hostOf(configured));
    }
    std::sort(ownHosts_.begin(), ownHosts_.end());
    ownHosts_.erase(std::unique(ownHosts_.begin(), ownHosts_.end()), ownHosts_.end());
    if (settings_.tls && settings_.ownCertificate) {
        std::vector<std::string> names;
        for (std::string host : ownHosts_) {
            if (!host.empty() && host.front() == '[') {
                host = host.substr(1, host.size() - 2);
            }
            if (host != "0.0.0.0" && host != "::") {  // "any address" names no host
                names.push_back(host);
            }
        }
        names.push_back("localhost");
        if (!ensurePageCertificate(settings_.certFile, settings_.keyFile, names, error)) {
            return false;
        }
    }
    if (settings_.tls && (!readPem(settings_.certFile, false, certPem_, error) ||
                          !readPem(settings_.keyFile, true, keyPem_, error))) {
        return false;
    }
    sockaddr_storage address{};
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(settings_.port);
    if (::getaddrinfo(settings_.host.c_str(), port.c_str(), &hints, &found) != 0 ||
        found == nullptr) {
        error = "cannot resolve the host " + settings_.host;
        return false;
    }
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    const bool v6 = found->ai_family == AF_INET6;
    ::freeaddrinfo(found);

    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                     MHD_USE_POLL | MHD_USE_ERROR_LOG;
    if (v6) {
        flags |= MHD_USE_IPv6;
    }
    if (settings_.tls) {
        flags |= MHD_USE_TLS;
    }
    const Limits& l = settings_.limits;
    daemon_ = MHD_start_daemon(
        flags, settings_.port, nullptr, nullptr, &onRequest, this, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<sockaddr*>(&address), MHD_OPTION_CONNECTION_LIMIT, l.maxConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, l.maxConnectionsPerIp,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, l.connectionMemory, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(l.idleTimeout.count()), MHD_OPTION_NOTIFY_COMPLETED, &onCompleted,
        this, MHD_OPTION_NOTIFY_CONNECTION, &onConnection, this, MHD_OPTION_URI_LOG_CALLBACK,
        &onTarget, this, MHD_OPTION_EXTERNAL_LOGGER, &onLibraryLog, this,
        settings_.tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, keyPem_.c_str(),
        MHD_OPTION_HTTPS_MEM_CERT, certPem_.c_str(), MHD_OPTION_HTTPS_PRIORITIES, kTlsPriorities,
        MHD_OPTION_END);
    if (daemon_ == nullptr) {
        error = "cannot listen at " + pageUrl(settings_, settings_.port) +
                " (the port may be taken, or the certificate and key do not match)";
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : settings_.port;
    {
        std::lock_guard<std::mutex> guard(live_.lock);
        live_.stopping = false;
    }
    data_.changes();  // the live updates' starting point: what the first read of a page sees
    liveThread_ = std::thread([this] { liveLoop(); });
    return true;
}

void WebServer::stop() {
    {
        std::lock_guard<std::mutex> guard(live_.lock);
        live_.stopping = true;
    }
    live_.changed.notify_all();
    if (liveThread_.joinable()) {
        liveThread_.join();
    }
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
    OPENSSL_cleanse(keyPem_.data(), keyPem_.size());
    keyPem_.clear();
}

void WebServer::liveLoop() {
    std::uint64_t logSeen = 0;
    for (const tlog::RecentLine& line : tlog::recentLines()) {
        logSeen = line.number;
    }
    std::unique_lock<std::mutex> lock(live_.lock);
    while (!live_.stopping) {
        live_.changed.wait_for(lock, settings_.limits.liveInterval);
        if (live_.stopping) {
            break;
        }
        lock.unlock();
        closeLate();
        if (login_ != nullptr) {
            login_->flushRefusals(Login::Clock::now());
        }
        // Built with no lock held: the streams go on sending meanwhile.
        std::string events;
        if (streams_.load() == 0) {
            // A page that opens reads the log from /api/log; the stream adds only newer lines.
            for (const tlog::RecentLine& line : tlog::recentLines(logSeen)) {
                logSeen = line.number;
            }
        } else {
            // Without a page open nothing is compared: the first page after a quiet time hears
            // of everything that changed meanwhile, in one event.
            const std::string changes = data_.changes();
            if (!changes.empty()) {
                events += "event: values\ndata: " + changes + "\n\n";
            }
            json lines = json::array();
            for (const tlog::RecentLine& line : tlog::recentLines(logSeen)) {
                logSeen = line.number;
                lines.push_back(
                    {line.number, line.unixMs, static_cast<int>(line.level), line.text});
            }
            if (!lines.empty()) {
                events += "event: log\ndata: " +
                          lines.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
            }
        }
        lock.lock();
        if (!events.empty()) {
            live_.events.emplace_back(++live_.last, std::move(events));
            while (live_.events.size() > kLiveEventsKept) {
                live_.events.pop_front();
            }
            live_.changed.notify_all();
        }
    }
}

bool WebServer::handle(MHD_Connection* connection, Request& request) {
    const bool tls = settings_.tls;
    const Limits& limits = settings_.limits;
    const std::string& path = request.path;
    const auto answer = [&](const Answer& a) { return queue(connection, a, tls); };
    answering(connection, true);
    if (!saneTarget(path, limits.maxPathBytes) || !decodable(request.raw)) {
        return answer(error(MHD_HTTP_BAD_REQUEST, "Bad path"));
    }
    // A name this page does not go by is another site's (DNS rebinding, a forged proxy).
    const char* hostHeader = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
    const std::string host = hostHeader != nullptr ? hostOf(hostHeader) : std::string();
    if (!ownHost(host)) {
        return answer(error(MHD_HTTP_MISDIRECTED_REQUEST, "This page does not go by that name"));
    }
    const bool read = request.method == "GET" || request.method == "HEAD";
    const bool form = request.method == "POST" && (path == "/login" || path == "/logout");
    if (!read && !form) {
        Answer a = error(MHD_HTTP_METHOD_NOT_ALLOWED, "The page is read-only");
        a.headers.push_back({"Allow", path == "/login" ? "GET, HEAD, POST" : "GET, HEAD"});
        return answer(a);
    }
    if (request.tooLarge) {
        Answer a = error(MHD_HTTP_CONTENT_TOO_LARGE, "The request body is too large");
        a.headers.push_back({"Connection", "close"});
        return answer(a);
    }
    if (read && !request.body.empty()) {
        return answer(error(MHD_HTTP_BAD_REQUEST, "A read takes no body"));
    }

    // Off loopback everything but the login and its files needs a session; /metrics also
    // takes the bearer token.
    const char* cookie = MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, kCookie);
    const std::string token = cookie != nullptr ? cookie : "";
    if (form) {
        if (login_ == nullptr) {
            return answer(error(MHD_HTTP_NOT_FOUND, "No login on loopback"));
        }
        if (!fromOwnPage(connection, hostHeader != nullptr ? hostHeader : "")) {
            return answer(error(MHD_HTTP_FORBIDDEN, "The form was not sent from this page"));
        }
        return answerLogin(connection, request, token);
    }
    const bool open = path == "/login" || path.rfind("/assets/", 0) == 0;
    if (login_ != nullptr && !open && login_->user(token).empty()) {
        const char* bearer =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        const std::string given = bearer != nullptr ? bearer : "";
        const bool tokenOk = path == "/metrics" && given.rfind("Bearer ", 0) == 0 &&
                             login_->metricsToken(given.substr(7));
        if (!tokenOk) {
            if (path == "/" || path == "/index.html") {
                Answer a = error(MHD_HTTP_SEE_OTHER, "Log in first");
                a.headers.push_back({"Location", "/login"});
                return answer(a);
            }
            Answer a = error(MHD_HTTP_UNAUTHORIZED, "Log in first");
            a.headers.push_back({"WWW-Authenticate", "Bearer"});
            return answer(a);
        }
    }

    if (path == "/api/events") {
        return answerStream(connection, token);
    }
    return answer(answerRead(connection, path, token));
}

Answer WebServer::answerRead(MHD_Connection* connection, const std::string& path,
                             const std::string& token) {
    const auto file = [](const Asset& asset) {
        Answer a;
        a.type = std::string(asset.type);
        a.fixed = &asset.body;
        return a;
    };
    const auto page = [&file](const char* name) { return file(*findAsset(name)); };
    const auto data = [](std::string body) {
        Answer a;
        a.body = std::move(body);
        return a;
    };
    // Every page a read may ask for, by its exact path; the files under /assets/ below.
    const std::pair<const char*, std::function<Answer()>> routes[] = {
        {"/", [&] { return page("index.html"); }},
        {"/index.html", [&] { return page("index.html"); }},
        {"/login", [&] { return page("login.html"); }},
        {"/api/session",
         [&] {
             return data(json{{"user", login_ != nullptr ? login_->user(token) : std::string()},
                              {"login", login_ != nullptr}}
                             .dump(-1, ' ', false, json::error_handler_t::replace));
         }},
        {"/api/overview", [&] { return data(data_.overview()); }},
        {"/api/diagnostics", [&] { return data(data_.diagnostics()); }},
        {"/api/serving", [&] { return data(servingJson()); }},
        {"/api/log", [&] { return logLines(connection); }},
        {"/api/trend", [&] { return trend(connection); }},
        {"/metrics",
         [&] {
             Answer a = data(data_.metrics(facts()));
             a.type = "text/plain; version=0.0.4; charset=utf-8";
             return a;
         }},
    };
    for (const auto& [routePath, make] : routes) {
        if (path == routePath) {
            return make();
        }
    }
    if (path.rfind("/assets/", 0) == 0) {
        const Asset* asset = findAsset(std::string_view(path).substr(8));
        if (asset == nullptr) {
            return error(MHD_HTTP_NOT_FOUND, "No such file");
        }
        Answer a = file(*asset);
        a.cache = "max-age=300";
        return a;
    }
    return error(MHD_HTTP_NOT_FOUND, "No such page");
}

Answer WebServer::logLines(MHD_Connection* connection) {
    std::int64_t after = 0;
    if (!number(argument(connection, "after"), 0, after) || after < 0) {
        return error(MHD_HTTP_BAD_REQUEST, "after: not a line number");
    }
    json lines = json::array();
    for (const tlog::RecentLine& line : tlog::recentLines(static_cast<std::uint64_t>(after))) {
        lines.push_back({line.number, line.unixMs, static_cast<int>(line.level), line.text});
    }
    Answer a;
    a.body = lines.dump(-1, ' ', false, json::error_handler_t::replace);
    return a;
}

Answer WebServer::trend(MHD_Connection* connection) {
    const std::int64_t now = wallclock::unixNowNs() / 1000000;
    std::int64_t to = 0, from = 0, points = 0;
    const std::string leaf = argument(connection, "path");
    const auto saturated = [](std::int64_t ms) { return std::clamp(ms, kEarliestMs, kLatestMs); };
    const bool given = !leaf.empty() && number(argument(connection, "to"), now, to) &&
                       number(argument(connection, "from"), saturated(to) - 3600 * 1000, from);
    to = saturated(to);
    from = saturated(from);
    if (!given || from > to || !number(argument(connection, "points"), 600, points) || points < 1 ||
        points > 100000) {
        return error(MHD_HTTP_BAD_REQUEST,
                     "trend: needs path, and from <= to (ms) and points as numbers");
    }
    Answer a;
    std::string why;
    history::Reader* history = sources_.history ? sources_.history() : nullptr;
    if (!data_.trend(history, leaf, from, to, static_cast<unsigned>(points), a.body, why)) {
        return error(MHD_HTTP_SERVICE_UNAVAILABLE, "The history cannot be read: " + why);
    }
    return a;
}

ServingFacts WebServer::facts() const {
    ServingFacts f = sources_.facts ? sources_.facts() : ServingFacts();
    f.historyOn = sources_.history && sources_.history() != nullptr;
    return f;
}

std::string WebServer::servingJson() const {
    const ServingFacts f = facts();
    json sessions = json::array();
    for (const ServingFacts::Session& s : f.sessionList) {
        sessions.push_back({{"peer", s.peer}, {"user", s.user}, {"policy", s.policy}});
    }
    json conditions = json::array();
    for (const ServingFacts::Condition& c : f.conditions) {
        conditions.push_back({{"source", c.source},
                              {"kind", c.kind},
                              {"message", c.message},
                              {"active", c.active},
                              {"acked", c.acked},
                              {"time", c.time}});
    }
    json reverse = json::array();
    for (const ServingFacts::ReverseTarget& t : f.reverseTargets) {
        reverse.push_back({{"url", t.url},
                           {"state", t.state},
                           {"reason", t.reason},
                           {"connections", t.connections}});
    }
    return json{{"opcua",
                 {{"up", f.endpointUp},
                  {"url", f.endpointUrl},
                  {"connections", f.connections},
                  {"sessions", f.sessions},
                  {"subscriptions", f.subscriptions},
                  {"monitoredItems", f.monitoredItems},
                  {"sessionList", sessions},
                  {"conditions", conditions},
                  {"reverse", reverse}}},
                {"sparkplug",
                 {{"configured", f.sparkplugConfigured},
                  {"connected", f.sparkplugConnected},
                  {"broker", f.sparkplugBroker}}},
                {"history", f.historyOn}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

bool WebServer::answerStream(MHD_Connection* connection, const std::string& token) {
    if (streams_.fetch_add(1) >= settings_.limits.maxLiveStreams) {
        streams_.fetch_sub(1);
        Answer a = error(MHD_HTTP_SERVICE_UNAVAILABLE, "Too many live pages open");
        a.headers.push_back({"Retry-After", "10"});
        return queue(connection, a, settings_.tls);
    }
    auto* stream = new Stream{
        &live_, &streams_, 0, "retry: 2000\nevent: hello\ndata: {}\n\n", 0, login_.get(), token, 0};
    {
        std::lock_guard<std::mutex> guard(live_.lock);
        stream->seen = live_.last;
        stream->logouts = live_.logouts;
    }
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &streamRead, stream, &streamEnd);
    if (response == nullptr) {
        streamEnd(stream);
        return false;
    }
    secure(response, settings_.tls);
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    // A stream that ends (a logout, the server stopping) takes its connection with it.
    MHD_add_response_header(response, "Connection", "close");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

bool WebServer::answerLogin(MHD_Connection* connection, Request& request,
                            const std::string& token) {
    Answer a = error(MHD_HTTP_SEE_OTHER, "");
    if (request.path == "/logout") {
        login_->logOut(token);
        {
            std::lock_guard<std::mutex> guard(live_.lock);
            ++live_.logouts;
        }
        live_.changed.notify_all();  // the session's streams end
        a.headers.push_back({"Location", "/login"});
        a.headers.push_back({"Set-Cookie", std::string(kCookie) +
                                               "=; Path=/; Max-Age=0; Secure; HttpOnly; "
                                               "SameSite=Strict"});
        return queue(connection, a, settings_.tls);
    }
    // The form's fields through the library's decoder.
    MHD_PostProcessor* form = MHD_create_post_processor(connection, 1024, &formField, &request);
    if (form == nullptr) {
        return queue(connection, error(MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "Send the login form"),
                     settings_.tls);
    }
    MHD_post_process(form, request.body.data(), request.body.size());
    MHD_destroy_post_processor(form);
    OPENSSL_cleanse(request.body.data(), request.body.size());
    const std::string session = login_->logIn(request.peer, request.user, request.password);
    if (session.empty()) {
        a.headers.push_back({"Location", "/login?failed"});  // logged by the login, held in check
    } else {
        tlog::info("Web page: %s logged in from %s", tlog::outside(request.user).c_str(),
                   request.peer.c_str());
        a.headers.push_back({"Location", "/"});
        a.headers.push_back({"Set-Cookie", std::string(kCookie) + "=" + session +
                                               "; Path=/; Max-Age=86400; Secure; HttpOnly; "
                                               "SameSite=Strict"});
    }
    return queue(connection, a, settings_.tls);
}

void WebServer::connectionOpened(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const int fd = info != nullptr ? info->connect_fd : -1;
    const auto now = std::chrono::steady_clock::now();
    const Limits& l = settings_.limits;
    std::lock_guard<std::mutex> guard(connectionsLock_);
    if (connections_.size() + l.spareConnections >= l.maxConnections) {
        // Few slots left: the oldest connection still waiting for its request goes (an idle
        // keep-alive one or a slow sender), never one being answered.
        Tracked* oldest = nullptr;
        for (auto& [c, t] : connections_) {
            if (!t.answering && !t.closing && (oldest == nullptr || t.since < oldest->since)) {
                oldest = &t;
            }
        }
        if (oldest != nullptr && oldest->fd >= 0) {
            oldest->closing = true;
            ::shutdown(oldest->fd, SHUT_RDWR);
        }
    }
    connections_[connection] = Tracked{fd, now};
}

void WebServer::connectionClosed(MHD_Connection* connection) {
    std::lock_guard<std::mutex> guard(connectionsLock_);
    connections_.erase(connection);
}

void WebServer::answering(MHD_Connection* connection, bool on) {
    std::lock_guard<std::mutex> guard(connectionsLock_);
    const auto found = connections_.find(connection);
    if (found != connections_.end()) {
        found->second.answering = on;
        if (!on) {
            found->second.since = std::chrono::steady_clock::now();
        }
    }
}

void WebServer::closeLate() {
    const auto late = std::chrono::steady_clock::now() - settings_.limits.requestDeadline;
    std::lock_guard<std::mutex> guard(connectionsLock_);
    for (auto& [connection, t] : connections_) {
        // The socket is shut, not closed: the library still owns it and closes it itself.
        if (!t.answering && !t.closing && t.since < late && t.fd >= 0) {
            t.closing = true;
            ::shutdown(t.fd, SHUT_RDWR);
        }
    }
}

bool WebServer::ownHost(const std::string& host) const {
    return loopbackHost(host) ||
           std::find(ownHosts_.begin(), ownHosts_.end(), host) != ownHosts_.end();
}

bool WebServer::fromOwnPage(MHD_Connection* connection, const std::string& host) const {
    const std::string own = std::string(settings_.tls ? "https://" : "http://") + host;
    const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
    if (origin != nullptr) {
        return !host.empty() && own == origin;
    }
    const char* referer = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Referer");
    return !host.empty() && referer != nullptr && std::string(referer).rfind(own + "/", 0) == 0;
}

}  // namespace serving::web
