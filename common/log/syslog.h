// Client of the local system-log socket: sends one record per message in the
// local form "<PRI>Mmm dd hh:mm:ss TAG[PID]: LINE". The logger owns its writers
// and calls them under its own lock; a writer is not safe for concurrent use.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/fd.h"

namespace orveld::log {

inline constexpr std::string_view kDefaultSyslogPath = "/dev/log";

// Severities of the records sent to the system log.
inline constexpr int kSyslogCrit = 2;
inline constexpr int kSyslogErr = 3;
inline constexpr int kSyslogWarning = 4;
inline constexpr int kSyslogInfo = 6;
inline constexpr int kSyslogDebug = 7;

// One message: priority, local time stamp, tag with process id, then `line`;
// a newline is added when `line` does not end with one (stream sockets need
// it as the terminator).
std::string FormatSyslogMessage(int priority, const std::tm& local, std::string_view tag,
                                long pid, std::string_view line);

// Whether `journal_stream` (the value of JOURNAL_STREAM that systemd sets,
// "DEVICE:INODE" in decimal) names the file open on `fd`. When it names the
// logger's output, records are written once, there, each with its syslog
// severity as a "<N>" prefix (which the journal reads as the priority), and
// the "syslog" mode adds no system-log copy. A variable inherited from a
// parent whose output was the journal names another file and changes nothing.
bool NamesJournalStream(const char* journal_stream, int fd);

class SyslogWriter {
 public:
  // Connects to the Unix socket at `path`, as a datagram socket first and
  // as a stream socket when that fails. `facility` is the facility number
  // (0 = kernel); the process id is taken at each send.
  static Result<std::unique_ptr<SyslogWriter>> Dial(std::string path, int facility,
                                                    std::string tag);

  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;
  ~SyslogWriter();

  // Sends `line` with the given severity. When the send fails, reconnects
  // once and sends again; the error is that of the last attempt.
  Result<> Write(int severity, std::string_view line);

 private:
  SyslogWriter(std::string path, int facility, std::string tag);
  Result<> Connect();
  Result<> Send(const std::string& message);
  void Close();

  std::string path_;
  int facility_;
  std::string tag_;
  UniqueFd fd_;
  bool stream_ = false;
};

}  // namespace orveld::log
