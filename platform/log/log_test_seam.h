// The operator log's seam for tests (production code never includes this): its lines caught by
// the test instead of written to standard error. Any thread may call it; the sink is called from
// whichever thread writes a line.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/log/log.h"

namespace tlog {

// Every enabled line goes to the sink instead of standard error until the sink is reset with an
// empty function. The level and journal settings are re-read from the environment, held lines
// of flapping sources are forgotten, and event() holds lines back for `flapWindow` from now on
// (zero: never).
using Sink = std::function<void(Level, const std::string&)>;
void setSinkForTest(Sink sink, std::chrono::milliseconds flapWindow = kFlapWindow);

}  // namespace tlog
