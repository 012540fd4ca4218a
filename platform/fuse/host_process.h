// The process side of a filter host: its log and the signals that stop it.
//
// The log is the host's standard error (the loader sends it to VAULTINE_ROOT/log/NAME.log):
// one line per message, each with the local time to the millisecond. Lines from any thread are
// written whole and in the order they were logged.
#pragma once

#include <string>
#include <string_view>

namespace vlt::fuse {

// Writes text as log lines: each of its lines (empty ones left out) with a timestamp. Lines
// still held by HostDebugLog are written first.
void HostLog(std::string_view text);
// The same for the filter's debug output, which comes with every deletion: the lines are
// timestamped at once but written in batches, by a thread of the log, a few milliseconds
// later (or at once when much is held), so that a deletion costs no write to the log file.
// Held lines are written before the process exits normally; a killed host loses the last few.
void HostDebugLog(std::string_view text);
// Writes every held line now.
void FlushHostLog();
// The timestamp of a log line ("2024-05-01 12:34:56.789").
std::string LogTimestamp();

// Makes SIGTERM, SIGINT and SIGHUP wait for WaitForStopSignal (in every thread started later),
// ignores SIGPIPE, moves the working directory to "/" so that the host holds no directory a
// volume may be mounted over, and raises the open-file limit as far as the system allows, since
// every file the kernel holds a name of costs the host a descriptor. Call before any thread is
// started.
void PrepareHostProcess();
// Waits for one of the stop signals and returns it.
int WaitForStopSignal();

}  // namespace vlt::fuse
