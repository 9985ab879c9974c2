// The device scanner: its thread looks at the FTDI device list once a second and opens each new
// device of the maker's kind by constructing its USB device object, which then owns itself.
// Constructed once by the entry function, which keeps it for the life of the process. Between
// passes the scanner keeps only what it last told the operator about each device of the
// maker's kind in the list, so that a device refused pass after pass is reported once; only
// its own thread runs a pass.
#pragma once

#include <boost/thread.hpp>

#include <map>
#include <string>

#include "platform/log/log.h"

namespace ftdi {

class Scanner {
    // Per device of the maker's kind ("<description>" (serial <serial>)): what the last pass
    // found. Rebuilt every pass, so a device that leaves the list and comes back is new.
    // Declared ahead of `worker`, which uses them from its first moment.
    std::map<std::string, std::string> reported;
    std::map<std::string, std::string> reporting;

  public:
    // Starts `worker` and returns at once; boost::thread_resource_error when it cannot start.
    Scanner();
    // Detaches the worker.
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    boost::thread worker;

  private:
    // A pass, then an interruptible 1-second sleep, until interrupted.
    void run();
    // One pass over the device list, from the last record to the first.
    void scan();
    // Says what became of a device of the maker's kind in this pass ("" when it was opened),
    // unless it was said in the previous pass already.
    void report(const std::string& device, tlog::Level level, const std::string& outcome);
};

}  // namespace ftdi
