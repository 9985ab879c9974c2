// The emulator reaches its simulator through the backend makeSimulatorBackend() gave it; there
// is no driver dispatch inside it for the simulator to make itself the active backend of.
#include "platform/d2xx/backend.h"

namespace d2xx {

void useBackend(Backend&) {}

}  // namespace d2xx
