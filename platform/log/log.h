// The operator log: one line per event an operator acts on, never one per poll. Every part of
// the server writes through here instead of printing itself. Lines go to standard error, each
// in one write so that threads never mix them: with a local time stamp in a terminal, with the
// "<N>" priority prefix of the journal when JOURNAL_STREAM says standard error is the journal.
// TELVANE_LOG_LEVEL (error, warning, info, debug; default info) picks how much is written; it
// is read once, at the first line. Any thread may call any of this.
#pragma once

#include <functional>
#include <string>

namespace tlog {

// The numbers are the syslog priorities the journal's prefixes carry.
enum class Level { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// Whether a line of this level is written at all; callers test it before costly formatting.
bool enabled(Level level);

// Writes one line (no trailing newline needed) when its level is enabled.
void write(Level level, const std::string& line);

// printf-style shorthands for write().
void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests: every enabled line goes to the sink instead of standard error until the sink is
// reset with an empty function. The level setting is re-read from the environment.
using Sink = std::function<void(Level, const std::string&)>;
void setSinkForTest(Sink sink);

}  // namespace tlog
