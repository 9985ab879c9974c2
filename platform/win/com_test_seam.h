// The test switches of the COM stand-in, for tests only (production code never includes this):
// COM calls made to fail as the system would. Process-wide.
#pragma once

#include "platform/win/com.h"

namespace win {

// While set to a failure code, every CoInitializeEx (or CoRegisterClassObject) returns it and
// does nothing. S_OK turns it off.
void failCoInitializeEx(HRESULT result);
void failCoRegisterClassObject(HRESULT result);

}  // namespace win
