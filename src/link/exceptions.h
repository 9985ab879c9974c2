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

// FTDIException 57 or 58 for a transfer the driver refused outright (the chip pulled, say),
// as against a line that stayed silent; the log holds back what the USB device's loss will
// explain.
class FTDIDriverException : public FTDIException {
  public:
    using FTDIException::FTDIException;
};

class ModbusException : public Exception {
  public:
    using Exception::Exception;
};

// ModbusException 4 with the two addresses: a sound answer from another slave than the one
// asked, most often a slow slave's late answer. The log names the slave that spoke and the
// diagnostics count the frame for it.
class ForeignAnswerException : public ModbusException {
  public:
    ForeignAnswerException(std::uint8_t answeredBy, std::uint8_t asked)
        : ModbusException(4), answeredBy(answeredBy), asked(asked) {}

    std::uint8_t answeredBy;
    std::uint8_t asked;
};

class ZRemoteDevException : public Exception {
  public:
    using Exception::Exception;
};
