// The server start: makes the process's address space usable, creates the kit's server object
// with the server's identity, writes the registry entries, initialises COM and registers the
// class object (which starts serving clients), and opens the tag tree facade. Called once by the
// entry function on the main thread before any device thread exists; the server object lives
// until process exit, when its teardown revokes the class object on the exiting thread.
#pragma once

namespace opckit {
class ServerKind;
class OPCServerFactory;
}  // namespace opckit

// Runs once; later calls do nothing. Failures to write the registry or to register with COM
// are reported on standard error and start-up goes on: devices are still published, and the
// registration's own failure leaves the address space unreachable by clients.
void startServer();

// The kit's objects of the process, for whoever needs to look at them (null before the start).
opckit::ServerKind* serverObject();
opckit::OPCServerFactory& serverClassObject();
