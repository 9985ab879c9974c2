// What the service manager learns of the server, through systemd's notification protocol
// (sd_notify of libsystemd): that it is ready, a one-line status with its device counts, that
// it is alive (the watchdog), and that it is stopping. The loops the server lives by call
// beat() on every turn; a thread of this seam, started by start(), sends what is due. Without
// NOTIFY_SOCKET in the environment (not started by systemd) nothing is sent and no thread runs.
// Any thread may call any of this.
#pragma once

#include <string>

namespace service {

// The loops that must keep turning: the device scanner's passes, the OPC UA endpoint's
// network loop.
enum class Loop { Scanner, Endpoint };

// One turn of a loop. Cheap: a clock read and an atomic store.
void beat(Loop loop);

// USB device objects and remote device nodes coming (+1) and going (-1), for the status line.
void countUsbDevice(int change);
void countRemoteDevice(int change);
// "2 USB devices, 5 remote devices"
std::string status();

// Starts the notifying thread when NOTIFY_SOCKET is set. It sends READY=1 with STATUS= once
// both loops have turned at least once, STATUS= whenever the counts change, and, when the
// manager asked for a watchdog (WATCHDOG_USEC), WATCHDOG=1 every half of its interval as long
// as each loop has turned within the last whole interval. A second call does nothing.
void start();

// Sends STOPPING=1 and ends the notifying thread; from then on nothing more is sent.
void stopping();

}  // namespace service
