// The bus simulator as a driver backend. Placeholder until the simulator lands: no devices.
#include "platform/d2xx/backend.h"

namespace d2xx {

Backend& makeSimulatorBackend(const char*) {
    static NoBackend none;
    return none;
}

}  // namespace d2xx
