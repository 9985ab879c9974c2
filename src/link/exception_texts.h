// The failing step of a device-layer exception in words, for the operator log and the
// diagnostics: the exceptions themselves carry only their code. Pure lookup; any thread.
#pragma once

#include <string>

#include "src/link/exceptions.h"

namespace tlink {

// For example "an answer with a wrong CRC (Modbus 16)"; a code without a row gets a generic
// text, so callers that need the number print the code themselves.
const char* describeStep(const Exception& e);

// The class as a short word: "FTDI", "Modbus", "remote device", or "device layer".
const char* exceptionFamily(const Exception& e);

// The exception being handled (call it inside a catch block) in words, for the operator log:
// a device-layer exception's failing step with its family and code (a foreign answer names
// both slaves, a late one says so), a standard exception's text, or "an unknown failure".
std::string describeCaught();

}  // namespace tlink
