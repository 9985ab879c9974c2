#include "src/discovery/scanner.h"

#include <boost/bind/bind.hpp>

namespace ftdi {

Scanner::Scanner() : worker(boost::bind(&Scanner::run, this)) {}

Scanner::~Scanner() {
    worker.detach();
}

void Scanner::run() {
    try {
        while (true) {
            scan();
            boost::this_thread::sleep(boost::posix_time::milliseconds(1000));
        }
    } catch (const boost::thread_interrupted&) {
        // the only way the scanner ends
    }
}

// Not written yet: the pass over the FTDI device list arrives with the USB device objects.
void Scanner::scan() {}

}  // namespace ftdi
