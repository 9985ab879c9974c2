// The exception family of the device layer: a numeric code that names the failing step and
// nothing else. Thrown by value by the link, the Modbus master and the remote device access;
// every handler in the system catches them alike, so none of them carries text.
#pragma once

#include <cstdint>

class Exception {
  public:
    explicit Exception(std::int32_t code) : code(code) {}
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    virtual ~Exception() = default;

    std::int32_t code;
};

class FTDIException : public Exception {
  public:
    using Exception::Exception;
};

class ModbusException : public Exception {
  public:
    using Exception::Exception;
};

class ZRemoteDevException : public Exception {
  public:
    using Exception::Exception;
};
