// The refusals of the OPC kit stand-in: every address-space and server-object failure is an
// opckit::Exception carrying a description; the address space throws the five typed ones below.
// Plain values; any thread may throw and catch them.
#pragma once

#include <exception>
#include <string>

namespace opckit {

class Exception : public std::exception {
  public:
    explicit Exception(std::string description) : description_(std::move(description)) {}
    const std::string& getDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

  private:
    std::string description_;
};

// The address space was used before its final construction.
class NotFinalConstruct : public Exception {
  public:
    NotFinalConstruct() : Exception("Address space is not constructed") {}
};

class InvalidBranchName : public Exception {
  public:
    InvalidBranchName() : Exception("Invalid branch name") {}
};

class InvalidLeafName : public Exception {
  public:
    InvalidLeafName() : Exception("Invalid leaf name") {}
};

// A branch or leaf of that name exists already under the same parent.
class IsExistTag : public Exception {
  public:
    IsExistTag() : Exception("Tag exists already") {}
};

// The parent branch of an add, or the tag of a lookup, does not exist.
class NotExistTag : public Exception {
  public:
    NotExistTag() : Exception("Tag does not exist") {}
};

}  // namespace opckit
