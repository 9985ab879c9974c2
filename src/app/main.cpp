// The process: claims the single-instance name, starts the server and the device scanner, then
// waits for a stop request: SIGTERM (the service manager, kill) or SIGINT (Ctrl-C). On one it
// tells the service manager it is stopping, closes the OPC UA endpoint with its connections and
// ends at once: device workers own themselves and hold nothing to save, and the registry hive
// is written only during the start, which a stop request waits for. The command line is
// ignored. Exit codes: 1 when another copy is running; 2 when the scanner's thread cannot be
// started; 0 after a stop request.
#include <signal.h>

#include <boost/thread/exceptions.hpp>

#include <cstdio>
#include <cstdlib>

#include "platform/log/log.h"
#include "platform/log/notify.h"
#include "platform/opckit/opc_server_factory.h"
#include "platform/win/mutex.h"
#include "src/discovery/scanner.h"
#include "src/app/server_start.h"

namespace {

constexpr int kExitSecondCopy = 1;
constexpr int kExitNoScanner = 2;

// Runs the scanner until a stop request; false (after saying why) when its thread cannot
// start.
bool runScanner(const sigset_t& stopSignals) {
    try {
        ftdi::Scanner scanner;
        int signal = 0;
        while (sigwait(&stopSignals, &signal) != 0) {
        }
        tlog::info("Stopping on %s", signal == SIGTERM ? "SIGTERM" : "SIGINT");
        service::stopping();
        serverClassObject().onRevoke();
        std::fflush(stdout);
        std::_Exit(0);
    } catch (const boost::thread_resource_error& failure) {
        tlog::error("The device scanner cannot start: %s", failure.what());
        return false;
    }
}

}  // namespace

int main(int, char**) {
    // The server's only output is a few lines; a reader of them that has gone away must not
    // take the server with it.
    ::signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread exists, so that every thread inherits the block and the stop
    // requests wait for runScanner's sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Orvex_Telvane");
    const DWORD error = GetLastError();
    int exitCode = 0;
    if (error == ERROR_ALREADY_EXISTS) {
        tlog::error("Another copy of the server is running; this one ends");
        exitCode = kExitSecondCopy;
    } else {
        // A mutex that cannot be created at all guards nothing; start as a first copy.
        startServer();
        service::start();
        if (!runScanner(stopSignals)) {
            exitCode = kExitNoScanner;
        }
    }
    if (mutex != nullptr) {
        CloseHandle(mutex);
    }
    return exitCode;
}
