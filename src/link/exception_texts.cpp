#include "src/link/exception_texts.h"

#include <cstddef>
#include <exception>

namespace {

struct StepText {
    std::int32_t code;
    const char* text;
};

const StepText kFtdiSteps[] = {
    {51, "opening the USB device (FTDI 51)"},
    {53, "setting the baud rate (FTDI 53)"},
    {54, "setting data bits, stop bits and parity (FTDI 54)"},
    {55, "setting flow control (FTDI 55)"},
    {56, "setting the timeouts (FTDI 56)"},
    {57, "reading from the link: no answer within the read timeout, or a short answer (FTDI 57)"},
    {58, "writing to the link (FTDI 58)"},
    {59, "reading the EEPROM (FTDI 59)"},
    {60, "programming the EEPROM (FTDI 60)"},
    {61, "reading the user area (FTDI 61)"},
    {62, "writing the user area (FTDI 62)"},
    {63, "querying the size of the user area (FTDI 63)"},
};

const StepText kModbusSteps[] = {
    {0, "an unsupported Modbus operation (Modbus 0)"},
    {1, "framing a request with an unknown function code (Modbus 1)"},
    {2, "a request longer than a frame (Modbus 2)"},
    {3, "an answer with an impossible function code or length (Modbus 3)"},
    {4, "an answer from another slave address (Modbus 4)"},
    {5, "an answer to another function (Modbus 5)"},
    {6, "a register write that was not echoed (Modbus 6)"},
    {7, "an answer with another number of registers than asked for (Modbus 7)"},
    {9, "a register count outside 1 to 125 (Modbus 9)"},
    {16, "an answer with a wrong CRC (Modbus 16)"},
};

const StepText kRemoteSteps[] = {
    {0, "an exception answer, an impossible record size or no master (remote device 0)"},
    {6, "the device stayed busy through every retry (remote device 6)"},
    {7, "the record changed between its header and its read (remote device 7)"},
};

template <std::size_t N>
const char* find(const StepText (&table)[N], std::int32_t code) {
    for (const auto& row : table) {
        if (row.code == code) {
            return row.text;
        }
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

namespace {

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
