#include "platform/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace tlog {
namespace {

struct Settings {
    Level threshold = Level::Info;
    bool journal = false;
};

Settings readSettings() {
    Settings s;
    if (const char* v = std::getenv("TELVANE_LOG_LEVEL")) {
        static const struct {
            const char* name;
            Level level;
        } kNames[] = {{"error", Level::Error},
                      {"warning", Level::Warning},
                      {"info", Level::Info},
                      {"debug", Level::Debug}};
        for (const auto& n : kNames) {
            if (std::strcmp(v, n.name) == 0) {
                s.threshold = n.level;
            }
        }
    }
    // The journal sets JOURNAL_STREAM to "device:inode" of the stream it hands us; it only
    // counts when standard error is still that stream (not redirected by a child's shell).
    if (const char* v = std::getenv("JOURNAL_STREAM")) {
        unsigned long long dev = 0;
        unsigned long long ino = 0;
        struct stat st {};
        if (std::sscanf(v, "%llu:%llu", &dev, &ino) == 2 && ::fstat(STDERR_FILENO, &st) == 0) {
            s.journal = st.st_dev == dev && st.st_ino == ino;
        }
    }
    return s;
}

std::mutex gMutex;
Settings gSettings = readSettings();
Sink gSink;

void writeAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // nowhere to write: the line is dropped, the server goes on
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string prefix(Level level, bool journal) {
    if (journal) {
        return "<" + std::to_string(static_cast<int>(level)) + ">";
    }
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    static const char* const kNames[8] = {"", "", "", "error: ", "warning: ", "", "", "debug: "};
    return std::string(stamp) + kNames[static_cast<int>(level)];
}

void vlog(Level level, const char* format, va_list args) {
    if (!enabled(level)) {
        return;
    }
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        return;
    }
    std::string line;
    if (static_cast<std::size_t>(n) < sizeof small) {
        line.assign(small, static_cast<std::size_t>(n));
    } else {
        line.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(line.data(), line.size(), format, args);
        line.resize(static_cast<std::size_t>(n));
    }
    write(level, line);
}

}  // namespace

bool enabled(Level level) {
    std::lock_guard<std::mutex> lock(gMutex);
    return static_cast<int>(level) <= static_cast<int>(gSettings.threshold);
}

void write(Level level, const std::string& line) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (static_cast<int>(level) > static_cast<int>(gSettings.threshold)) {
        return;
    }
    if (gSink) {
        gSink(level, line);
        return;
    }
    std::string text = prefix(level, gSettings.journal);
    // One event, one line: a newline inside would let a message forge the next line.
    for (char c : line) {
        text += (c == '\n' || c == '\r') ? ' ' : c;
    }
    text += '\n';
    writeAll(text);
}

#define TLOG_SHORTHAND(name, level)      \
    void name(const char* format, ...) { \
        va_list args;                    \
        va_start(args, format);          \
        vlog(level, format, args);       \
        va_end(args);                    \
    }
TLOG_SHORTHAND(error, Level::Error)
TLOG_SHORTHAND(warning, Level::Warning)
TLOG_SHORTHAND(info, Level::Info)
TLOG_SHORTHAND(debug, Level::Debug)
#undef TLOG_SHORTHAND

void setSinkForTest(Sink sink) {
    std::lock_guard<std::mutex> lock(gMutex);
    gSink = std::move(sink);
    gSettings = readSettings();
}

}  // namespace tlog
