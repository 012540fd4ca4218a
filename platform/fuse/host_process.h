// The process side of a filter host: its log and the signals that stop it.
//
// The log is the host's standard error (the loader sends it to VAULTINE_ROOT/log/NAME.log):
// one line per message, each with the local time to the millisecond. Lines from any thread are
// written whole and in the order they were logged.
//
// When standard error is a file, the log keeps it below a size limit: a line that would take the
// file past it first rotates the file (NAME.log becomes NAME.log.1, .1 becomes .2, and so on; the
// oldest generation goes) and the host writes on into a new, empty NAME.log. The filter's debug
// output, which any user causes by deleting files, is also bounded in rate: what comes faster
// is left out, and one line says how much was. The host's own messages are never left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vlt::fuse {

struct HostLogLimits {
  size_t maxFileBytes = 8u << 20;  // one file of the log, the current one included
  int generations = 3;             // rotated files kept besides the current one
  // The filter's debug output: bytes a second on average, and the burst allowed at once.
  size_t debugBytesPerSecond = 128u << 10;
  size_t debugBurstBytes = 512u << 10;
};
// The limits the log keeps from now on (tests make them small). Writes held lines first.
void SetHostLogLimits(const HostLogLimits& limits);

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
