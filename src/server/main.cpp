// The process: claims the single-instance name, starts the server, then waits for the device
// scanner's thread, which nothing ever ends, so the process runs until it is terminated from
// outside. The command line is ignored. Exit codes: 1 when another copy is running; 2 when the
// scanner's thread cannot be started; 0 if the scanner's thread ever ended.
#include <signal.h>

#include <boost/thread/exceptions.hpp>

#include "platform/win/message_box.h"
#include "platform/win/mutex.h"
#include "platform/win/utf8.h"
#include "src/discovery/scanner.h"
#include "src/server/server_start.h"

namespace {

constexpr int kExitSecondCopy = 1;
constexpr int kExitNoScanner = 2;

// Runs the scanner to its end; false (after saying why) when its thread cannot start.
bool runScanner() {
    try {
        ftdi::Scanner scanner;
        scanner.worker.join();
        return true;
    } catch (const boost::thread_resource_error& failure) {
        const std::u16string text =
            u"The device scanner cannot start: " + win::fromUtf8(failure.what());
        MessageBoxW(nullptr, text.c_str(), u"Error!", MB_OK | MB_ICONERROR);
        return false;
    }
}

}  // namespace

int main(int, char**) {
    // The server's only output is a few lines; a reader of them that has gone away must not
    // take the server with it.
    ::signal(SIGPIPE, SIG_IGN);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Orvex_Telvane");
    const DWORD error = GetLastError();
    int exitCode = 0;
    if (error == ERROR_ALREADY_EXISTS) {
        exitCode = kExitSecondCopy;
    } else {
        // A mutex that cannot be created at all guards nothing; start as a first copy.
        startServer();
        if (!runScanner()) {
            exitCode = kExitNoScanner;
        }
    }
    if (mutex != nullptr) {
        CloseHandle(mutex);
    }
    return exitCode;
}
