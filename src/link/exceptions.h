// The exception family of the device layer: a numeric code that names the failing step and
// nothing else. Thrown by value by the link, the Modbus master and the remote device access;
// every handler in the system catches them alike, so none of them carries text.
#pragma once

#include <cstdint>

namespace tlink {

// The failing steps of each family, by the codes the operator log prints ("(FTDI 57)"); the
// numbers are fixed, as callers and logs read them.
enum class FtdiStep : std::int32_t {
    kOpen = 51,
    kSetBaudRate = 53,
    kSetDataCharacteristics = 54,
    kSetFlowControl = 55,
    kSetTimeouts = 56,
    // No answer within the read timeout, or a short one.
    kRead = 57,
    kWrite = 58,
    kReadEeprom = 59,
    kProgramEeprom = 60,
    kReadUserArea = 61,
    kWriteUserArea = 62,
    kUserAreaSize = 63,
};

enum class ModbusStep : std::int32_t {
    kUnsupported = 0,
    kUnknownFunction = 1,
    kRequestTooLong = 2,
    // An answer whose function code or length the reader does not accept.
    kImpossibleAnswer = 3,
    kForeignAnswer = 4,
    kOtherFunction = 5,
    kWriteNotEchoed = 6,
    kRegisterCountMismatch = 7,
    kRegisterCountOutOfRange = 9,
    kBadCrc = 16,
};

enum class RemoteStep : std::int32_t {
    // An exception answer, an impossible record size or no master.
    kRefused = 0,
    kBusy = 6,
    kRecordChanged = 7,
    // A record read that carried another channel's name, twice over.
    kOtherRecord = 8,
};

template <typename Step>
constexpr std::int32_t stepCode(Step step) {
    return static_cast<std::int32_t>(step);
}

}  // namespace tlink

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
    explicit FTDIException(tlink::FtdiStep step) : Exception(tlink::stepCode(step)) {}
};

// FtdiStep::kRead or kWrite for a transfer the driver refused outright (the chip pulled, say),
// as against a line that stayed silent; the log holds back what the USB device's loss will
// explain.
class FTDIDriverException : public FTDIException {
  public:
    using FTDIException::FTDIException;
};

// FtdiStep::kRead for a slave that did answer, but after the read timeout: its frame came
// while the line was being let go quiet, or it had been heard answering late since it last
// answered in time. Caught as the read timeout it also is; the log tells it apart.
class LateAnswerException : public FTDIException {
  public:
    LateAnswerException() : FTDIException(tlink::FtdiStep::kRead) {}
};

class ModbusException : public Exception {
  public:
    using Exception::Exception;
    explicit ModbusException(tlink::ModbusStep step) : Exception(tlink::stepCode(step)) {}
};

// ModbusStep::kForeignAnswer with the two addresses: a sound answer from another slave than the one
// asked, most often a slow slave's late answer. The log names the slave that spoke and the
// diagnostics count the frame for it.
class ForeignAnswerException : public ModbusException {
  public:
    ForeignAnswerException(std::uint8_t answeredBy, std::uint8_t asked)
        : ModbusException(tlink::ModbusStep::kForeignAnswer),
          answeredBy(answeredBy),
          asked(asked) {}

    std::uint8_t answeredBy;
    std::uint8_t asked;
};

class ZRemoteDevException : public Exception {
  public:
    using Exception::Exception;
    explicit ZRemoteDevException(tlink::RemoteStep step) : Exception(tlink::stepCode(step)) {}
};
