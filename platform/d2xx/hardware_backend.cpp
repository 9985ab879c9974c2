// Which backend serves real chips: libftdi1 (libftdi_backend.h).
#include "platform/d2xx/backend.h"
#include "platform/d2xx/libftdi_backend.h"
#include "platform/d2xx/libftdi_calls.h"

namespace d2xx {

Backend& makeHardwareBackend() {
    // Never freed: device workers may still be calling in while the process exits.
    static Backend* const hardware = new LibftdiBackend(makeLibftdiCalls());
    return *hardware;
}

}  // namespace d2xx
