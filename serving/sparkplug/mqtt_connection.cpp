#include "serving/sparkplug/mqtt_connection.h"

#include <mosquitto.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "platform/log/log.h"

namespace serving::sparkplug {

namespace {

std::once_flag libraryStarted;

// An encrypted key file then fails to load instead of asking for a passphrase on the terminal.
int noPassphrase(char*, int, int, void*) {
    return 0;
}

}  // namespace

MqttConnection::MqttConnection(const Settings& settings, Handlers handlers)
    : settings_(settings), handlers_(std::move(handlers)) {}

// A client for one attempt, with the callbacks, credentials and (for mqtts) the TLS files.
mosquitto* MqttConnection::makeClient(bool tls, std::string& error) {
    // Unique per edge node, as the broker requires of its clients.
    const std::string clientId = "telvane:" + settings_.group + ":" + settings_.node;
    mosquitto* client = mosquitto_new(clientId.c_str(), true, this);
    if (client == nullptr) {
        error = "the MQTT library cannot make a client (out of memory)";
        return nullptr;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client, &MqttConnection::onConnect);
    mosquitto_disconnect_callback_set(client, &MqttConnection::onDisconnect);
    mosquitto_message_callback_set(client, &MqttConnection::onMessage);
    mosquitto_publish_callback_set(client, &MqttConnection::onPublish);
    mosquitto_log_callback_set(client, &MqttConnection::onLog);
    if (!settings_.user.empty() &&
        mosquitto_username_pw_set(
            client, settings_.user.c_str(),
            settings_.password.empty() ? nullptr : settings_.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        error = "TELVANE_MQTT_USER: the user name is refused (it must be UTF-8)";
    }
    if (error.empty() && tls) {
        auto file = [](const std::string& path) { return path.empty() ? nullptr : path.c_str(); };
        const int rc = mosquitto_tls_set(
            client, file(settings_.caFile), settings_.caFile.empty() ? "/etc/ssl/certs" : nullptr,
            file(settings_.certFile), file(settings_.keyFile), &noPassphrase);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "the TLS files are refused: " + std::string(mosquitto_strerror(rc));
        }
    }
    if (!error.empty()) {
        mosquitto_destroy(client);
        return nullptr;
    }
    return client;
}

bool MqttConnection::setUp(std::string& error) {
    std::call_once(libraryStarted, [] { mosquitto_lib_init(); });
    mosquitto* trial = makeClient(settings_.anyTls(), error);
    if (trial == nullptr) {
        return false;
    }
    mosquitto_destroy(trial);
    return true;
}

MqttConnection::~MqttConnection() {
    if (client_ != nullptr) {
        mosquitto_destroy(client_);
    }
}

void MqttConnection::connect(const Server& server, const std::string& willTopic,
                             const std::string& willPayload, int willQos) {
    refusal_.clear();
    lastError_.clear();
    if (client_ != nullptr) {
        mosquitto_destroy(client_);
    }
    unacknowledged_.clear();
    std::string error;
    client_ = makeClient(server.tls, error);
    tls_ = server.tls;
    state_ = State::Connecting;
    if (client_ == nullptr) {
        return close(error);
    }
    mosquitto_will_set(client_, willTopic.c_str(), static_cast<int>(willPayload.size()),
                       willPayload.data(), willQos, false);
    const int rc = mosquitto_connect_async(client_, server.host.c_str(), server.port,
                                           settings_.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        fail(rc);
    }
}

void MqttConnection::service(int wakeFd, int timeoutMs) {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}};
    const int socket = state_ == State::Idle ? -1 : mosquitto_socket(client_);
    if (socket >= 0) {
        fds[1] = {socket,
                  static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)), 0};
    }
    ::poll(fds, socket >= 0 ? 2 : 1, timeoutMs);
    if (socket < 0) {
        return;
    }
    // Reads also when poll saw nothing: TLS may hold decrypted bytes the socket no longer shows.
    if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0 || state_ == State::Open) {
        const int rc = mosquitto_loop_read(client_, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            return fail(rc);
        }
    }
    if (state_ != State::Idle && mosquitto_want_write(client_)) {
        const int rc = mosquitto_loop_write(client_, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            return fail(rc);
        }
    }
    if (state_ != State::Idle) {
        const int rc = mosquitto_loop_misc(client_);  // keep-alive pings and their timeout
        if (rc != MOSQ_ERR_SUCCESS) {
            return fail(rc);
        }
    }
}

bool MqttConnection::publish(const std::string& topic, const std::string& payload, int qos) {
    int mid = 0;
    if (state_ != State::Open ||
        mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), qos, false) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    if (qos > 0) {
        unacknowledged_.insert(mid);
    }
    return true;
}

bool MqttConnection::subscribe(const std::string& pattern, int qos) {
    return state_ == State::Open &&
           mosquitto_subscribe(client_, nullptr, pattern.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

bool MqttConnection::hasBacklog() {
    return state_ != State::Idle && mosquitto_want_write(client_);
}

void MqttConnection::disconnect(int timeoutMs) {
    if (state_ == State::Idle) {
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The acknowledgements first: a goodbye would leave the NDEATH's delivery to chance.
    leaving_ = true;
    while (state_ == State::Open && !unacknowledged_.empty() &&
           std::chrono::steady_clock::now() < end) {
        service(-1, 50);
    }
    leaving_ = false;
    if (state_ == State::Idle) {
        return;  // the broker went first
    }
    state_ = State::Idle;  // a goodbye is no loss to report
    mosquitto_disconnect(client_);
    while (mosquitto_socket(client_) >= 0 && mosquitto_want_write(client_) &&
           std::chrono::steady_clock::now() < end) {
        pollfd fd{mosquitto_socket(client_), POLLOUT, 0};
        ::poll(&fd, 1, 50);
        if (mosquitto_loop_write(client_, 1) != MOSQ_ERR_SUCCESS) {
            break;
        }
    }
}

// The reason for a failed library call, in words.
void MqttConnection::fail(int rc) {
    std::string why;
    if (!refusal_.empty()) {
        why = refusal_;
    } else if (rc == MOSQ_ERR_ERRNO) {
        why = std::strerror(errno);
    } else if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE ||
               (tls_ && state_ == State::Connecting && !lastError_.empty())) {
        // With TLS 1.3 the broker's refusal of the client certificate arrives as an alert after
        // the handshake: the library then reports a lost connection, its log line the reason.
        // The library's line tells of what the broker sent: outside text.
        why =
            "TLS failed" + (lastError_.empty() ? std::string() : ": " + tlog::outside(lastError_));
    } else if (rc == MOSQ_ERR_EAI) {
        why = "the broker's host name cannot be resolved";
    } else if (rc == MOSQ_ERR_KEEPALIVE) {
        why = "no answer from the broker within the keep-alive (" +
              std::to_string(settings_.keepAliveSeconds) + " s)";
    } else {
        why = mosquitto_strerror(rc);
    }
    close(why);
}

void MqttConnection::close(const std::string& why) {
    if (state_ == State::Idle) {
        return;  // already reported
    }
    const bool wasOpen = state_ == State::Open;
    state_ = State::Idle;
    if (handlers_.closed && !leaving_) {
        handlers_.closed(why, wasOpen);
    }
}

void MqttConnection::onConnect(mosquitto*, void* self, int rc) {
    auto& c = *static_cast<MqttConnection*>(self);
    if (rc != 0) {
        // The broker closes the connection after a refusal; the reason is its answer.
        c.refusal_ =
            std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
        mosquitto_disconnect(c.client_);
        c.close(c.refusal_);
        return;
    }
    c.state_ = State::Open;
    if (c.handlers_.opened) {
        c.handlers_.opened();
    }
}

void MqttConnection::onDisconnect(mosquitto*, void* self, int rc) {
    auto& c = *static_cast<MqttConnection*>(self);
    if (c.state_ != State::Idle) {
        c.fail(rc == 0 ? MOSQ_ERR_CONN_LOST : rc);
    }
}

void MqttConnection::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto& c = *static_cast<MqttConnection*>(self);
    if (c.handlers_.message && message->topic != nullptr) {
        c.handlers_.message(message->topic,
                            std::string(static_cast<const char*>(message->payload),
                                        static_cast<std::size_t>(message->payloadlen)));
    }
}

void MqttConnection::onPublish(mosquitto*, void* self, int mid) {
    static_cast<MqttConnection*>(self)->unacknowledged_.erase(mid);
}

void MqttConnection::onLog(mosquitto*, void* self, int level, const char* text) {
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0 && text != nullptr) {
        static_cast<MqttConnection*>(self)->lastError_ = text;
    }
}

}  // namespace serving::sparkplug
