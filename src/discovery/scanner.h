// The device scanner: its thread looks at the FTDI device list once a second and opens each new
// device of the maker's kind by constructing its USB device object, which then owns itself.
// Constructed once by the entry function, which joins `worker` for the life of the process;
// the scanner keeps nothing between passes, and only its own thread runs a pass.
#pragma once

#include <boost/thread.hpp>

namespace ftdi {

class Scanner {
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
};

}  // namespace ftdi
