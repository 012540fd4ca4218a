// The machine's system log.
//
// Messages go to the local syslog socket the way syslog(3) sends them: one datagram
// "<PRIORITY>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE" to /dev/log, which the journal (and rsyslog)
// read, so `journalctl -t IDENT` shows them. Every message is of the daemon facility. The socket
// is $VAULTINE_SYSLOG_SOCKET when set (tests point it at a socket of their own), else /dev/log;
// it is looked up on every call.
//
// Writing never blocks: a message the log cannot take at once (no log daemon, a full socket
// buffer) is lost and the error returned, since a deletion must never wait for the log.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vlt {

enum class LogPriority {
  Error = 3,
  Warning = 4,
  Notice = 5,
  Info = 6,
};

// The name messages carry (the program's name, e.g. "qivVlt64"). Default: "vaultine".
void SetSystemLogIdent(std::string_view ident);

// Writes one message (line breaks in it become blanks). Returns 0 or an errno value.
int WriteSystemLog(LogPriority priority, std::string_view message);

// The socket messages go to.
std::string SystemLogSocketPath();

// The datagram of one message as it is sent (without the time it is sent at, for tests: the
// timestamp is the one given, "Mmm dd hh:mm:ss").
std::string SystemLogDatagram(LogPriority priority, std::string_view ident, int pid,
                              std::string_view timestamp, std::string_view message);

}  // namespace vlt
