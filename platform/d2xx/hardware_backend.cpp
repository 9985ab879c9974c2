// Which backend serves real chips. No hardware backend is built yet, so every call answers
// FT_NO_BACKEND and the device list is empty.
#include "platform/d2xx/backend.h"

namespace d2xx {

Backend& makeHardwareBackend() {
    static NoBackend none;
    return none;
}

}  // namespace d2xx
