// The users who may log in with a name and password, from a file of "name:hash" lines (the
// hash made by libcrypt, yescrypt by default: `mkpasswd -m yescrypt` or `telvane-passwd`), and
// the growing delay that answers wrong logins per source address. The file is read at every
// check, so an added user can log in at once. Used by the endpoint's network thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

namespace opckit::ua {

class UserFile {
  public:
    explicit UserFile(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Whether the file names this user with a hash of this password. Takes as long for an
    // unknown name as for a wrong password.
    bool check(std::string_view name, std::string_view password) const;

  private:
    std::string path_;
};

// A yescrypt hash of the password with a fresh salt, for the users file.
std::string hashPassword(std::string_view password);

// How long to hold back the answer to a failed login: half a second after the first failure
// from an address, doubling with each further one up to half a minute; forgotten after ten
// quiet minutes or a successful login.
class LoginThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    std::chrono::milliseconds failed(const std::string& address, Clock::time_point now);
    void succeeded(const std::string& address) { failures_.erase(address); }

  private:
    struct Record {
        unsigned count = 0;
        Clock::time_point last;
    };
    std::unordered_map<std::string, Record> failures_;
};

}  // namespace opckit::ua
