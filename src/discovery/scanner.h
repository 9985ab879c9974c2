// The device scanner: its thread looks at the FTDI device list once a second and opens each new
// device of the maker's kind. Constructed once by the entry function, which joins `worker` for
// the life of the process; the thread is the scanner's own.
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
    // One pass over the device list.
    void scan();
};

}  // namespace ftdi
