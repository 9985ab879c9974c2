// The failing step of a device-layer exception in words, for the operator log and the
// diagnostics: the exceptions themselves carry only their code. Pure lookup; any thread.
#pragma once

#include "src/link/exceptions.h"

// For example "an answer with a wrong CRC (Modbus 16)"; a code without a row gets a generic
// text, so callers that need the number print the code themselves.
const char* describeStep(const Exception& e);

// The class as a short word: "FTDI", "Modbus", "remote device", or "device layer".
const char* exceptionFamily(const Exception& e);
