#include "src/link/exception_texts.h"

#include <cstddef>
#include <exception>

namespace tlink {

namespace {

template <typename Step>
struct StepText {
    Step step;
    const char* text;
};

const StepText<FtdiStep> kFtdiSteps[] = {
    {FtdiStep::kOpen, "opening the USB device (FTDI 51)"},
    {FtdiStep::kSetBaudRate, "setting the baud rate (FTDI 53)"},
    {FtdiStep::kSetDataCharacteristics, "setting data bits, stop bits and parity (FTDI 54)"},
    {FtdiStep::kSetFlowControl, "setting flow control (FTDI 55)"},
    {FtdiStep::kSetTimeouts, "setting the timeouts (FTDI 56)"},
    {FtdiStep::kRead,
     "reading from the link: no answer within the read timeout, or a short answer (FTDI 57)"},
    {FtdiStep::kWrite, "writing to the link (FTDI 58)"},
    {FtdiStep::kReadEeprom, "reading the EEPROM (FTDI 59)"},
    {FtdiStep::kProgramEeprom, "programming the EEPROM (FTDI 60)"},
    {FtdiStep::kReadUserArea, "reading the user area (FTDI 61)"},
    {FtdiStep::kWriteUserArea, "writing the user area (FTDI 62)"},
    {FtdiStep::kUserAreaSize, "querying the size of the user area (FTDI 63)"},
};

const StepText<ModbusStep> kModbusSteps[] = {
    {ModbusStep::kUnsupported, "an unsupported Modbus operation (Modbus 0)"},
    {ModbusStep::kUnknownFunction, "framing a request with an unknown function code (Modbus 1)"},
    {ModbusStep::kRequestTooLong, "a request longer than a frame (Modbus 2)"},
    {ModbusStep::kImpossibleAnswer,
     "an answer with an impossible function code or length (Modbus 3)"},
    {ModbusStep::kForeignAnswer, "an answer from another slave address (Modbus 4)"},
    {ModbusStep::kOtherFunction, "an answer to another function (Modbus 5)"},
    {ModbusStep::kWriteNotEchoed, "a register write that was not echoed (Modbus 6)"},
    {ModbusStep::kRegisterCountMismatch,
     "an answer with another number of registers than asked for (Modbus 7)"},
    {ModbusStep::kRegisterCountOutOfRange, "a register count outside 1 to 125 (Modbus 9)"},
    {ModbusStep::kBadCrc, "an answer with a wrong CRC (Modbus 16)"},
};

const StepText<RemoteStep> kRemoteSteps[] = {
    {RemoteStep::kRefused,
     "an exception answer, an impossible record size or no master (remote device 0)"},
    {RemoteStep::kBusy, "the device stayed busy through every retry (remote device 6)"},
    {RemoteStep::kRecordChanged,
     "the record changed between its header and its read (remote device 7)"},
    {RemoteStep::kOtherRecord, "an answer that carried another channel's record (remote device 8)"},
};

template <typename Step, std::size_t N>
const char* find(const StepText<Step> (&table)[N], std::int32_t code) {
    for (const auto& row : table) {
        if (stepCode(row.step) == code) {
            return row.text;
        }
    }
    return nullptr;
}

const char* stepText(const Exception& e) {
    if (dynamic_cast<const FTDIException*>(&e) != nullptr) {
        return find(kFtdiSteps, e.code);
    }
    if (dynamic_cast<const ModbusException*>(&e) != nullptr) {
        return find(kModbusSteps, e.code);
    }
    if (dynamic_cast<const ZRemoteDevException*>(&e) != nullptr) {
        return find(kRemoteSteps, e.code);
    }
    return nullptr;
}

}  // namespace

const char* exceptionFamily(const Exception& e) {
    if (dynamic_cast<const FTDIException*>(&e) != nullptr) {
        return "FTDI";
    }
    if (dynamic_cast<const ModbusException*>(&e) != nullptr) {
        return "Modbus";
    }
    if (dynamic_cast<const ZRemoteDevException*>(&e) != nullptr) {
        return "remote device";
    }
    return "device layer";
}

const char* describeStep(const Exception& e) {
    const char* text = stepText(e);
    return text != nullptr ? text : "a step without a description (an unknown code)";
}

std::string describeCaught() {
    try {
        throw;
    } catch (const ForeignAnswerException& e) {
        return "an answer from slave " + std::to_string(e.answeredBy) + " arrived while slave " +
               std::to_string(e.asked) + " was asked (Modbus 4)";
    } catch (const LateAnswerException&) {
        return "an answer that came after the read timeout (FTDI 57)";
    } catch (const Exception& e) {
        const char* text = stepText(e);
        if (text != nullptr) {
            return text;
        }
        return std::string("a step without a description (") + exceptionFamily(e) + " " +
               std::to_string(e.code) + ")";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown failure";
    }
}

}  // namespace tlink
