// The service manager's end of the notification protocol, for tests: a datagram socket that a
// server reaches through NOTIFY_SOCKET, and the messages it sent, awaited with a deadline.
// Used by the test's own thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_env {

class NotifyListener {
  public:
    explicit NotifyListener(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof address.sun_path) {
            throw std::runtime_error("no notification socket at " + path);
        }
        std::strcpy(address.sun_path, path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind " + path + ": " + std::strerror(errno));
        }
    }
    ~NotifyListener() { ::close(fd_); }
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    const std::string& path() const { return path_; }

    // The next message, or nothing when none came within `patience`.
    std::optional<std::string> receive(std::chrono::milliseconds patience) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(patience.count())) != 1) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) {
            return std::nullopt;
        }
        std::string message(buffer, static_cast<std::size_t>(n));
        received.push_back(message);
        return message;
    }

    // Receives until a message satisfies `wanted`; that message, or nothing at the deadline.
    template <class Wanted>
    std::optional<std::string> await(
        Wanted wanted, std::chrono::milliseconds patience = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            const std::optional<std::string> message = receive(left);
            if (message && wanted(*message)) {
                return message;
            }
        }
    }

    // Every message so far, oldest first.
    std::vector<std::string> received;

  private:
    std::string path_;
    int fd_ = -1;
};

inline bool hasLine(const std::string& message, const std::string& line) {
    return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
}

}  // namespace testing_env
