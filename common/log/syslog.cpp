/*
 * Builds syslog records and sends them over a local Unix socket. It also checks whether a
 * JOURNAL_STREAM value names the file open on a descriptor. Dial builds a writer and connects it,
 * trying a datagram socket before a stream socket. Write stamps each line with the local time and
 * the process id, then calls Send. If that fails, it reconnects once and sends again. fd_ and
 * stream_ are set by Connect and read by Send; stream_ decides whether Send loops over partial
 * writes.
 */
#include "common/log/syslog.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>


#include <fmt/format.h>

#include "common/base/file.h"
#include "common/base/number.h"

namespace orveld::log {
namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatSyslogMessage(int priority, const std::tm& local, std::string_view tag,
                                long pid, std::string_view line) {
  std::string_view month = (local.tm_mon >= 0 && local.tm_mon < 12) ? kMonths[local.tm_mon] : "???";
  std::string out;
  out.reserve(line.size() + tag.size() + 40);
  // Priority 30, March 5 09:07:02, tag "app" and pid 42 give "<30>Mar  5 09:07:02 app[42]: ",
  // because {:2} pads the day with a space.
  fmt::format_to(std::back_inserter(out), "<{}>{} {:2} {:02}:{:02}:{:02} {}[{}]: ", priority,
                 month, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, tag, pid);
  out += line;
  if (line.empty() || line.back() != '\n') out += '\n';
  return out;
}

bool NamesJournalStream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  std::string_view text(journal_stream);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto dev = ToNumber<unsigned long long>(text.substr(0, colon));
  auto ino = ToNumber<unsigned long long>(text.substr(colon + 1));
  // Fails when either side of the colon does not convert, so an empty device or inode part is
  // rejected.
  if (!dev || !ino) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  return st.st_dev == *dev && st.st_ino == *ino;
}

SyslogWriter::SyslogWriter(std::string path, int facility, std::string tag)
    : path_(std::move(path)), facility_(facility), tag_(std::move(tag)) {}

SyslogWriter::~SyslogWriter() { Close(); }

Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Dial(std::string path, int facility,
                                                         std::string tag) {
  // The constructor is private, so the writer is built with new here rather than with make_unique.
  std::unique_ptr<SyslogWriter> w(new SyslogWriter(std::move(path), facility, std::move(tag)));
  if (auto r = w->Connect(); !r) return Err(r.error());
  return w;
}

void SyslogWriter::Close() {
  fd_.reset();
}

Result<> SyslogWriter::Connect() {
  // The old socket is dropped first, so a failed reconnect leaves the writer unconnected and later
  // sends report "not connected".
  Close();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave at least one zeroed byte at the end of sun_path to act as its terminator.
  if (path_.empty() || path_.size() >= sizeof addr.sun_path) {
    return Errf("connect {}: invalid socket path", path_);
  }
  memcpy(addr.sun_path, path_.data(), path_.size());

  int first_err = 0;
  int last_err = 0;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    // A failure to create the socket ends the attempt at once, without trying the other socket
    // type.
    if (!fd.valid()) return Errf("socket: {}", ErrnoText(errno, ErrnoCase::kCapital));
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      fd_ = std::move(fd);
      stream_ = type == SOCK_STREAM;
      return {};
    }
    last_err = errno;
    // A datagram attempt on a stream socket fails with EPROTOTYPE, which says
    // nothing useful; otherwise the first reason is the telling one.
    if (first_err == 0 && last_err != EPROTOTYPE) first_err = last_err;
  }
  // Reports the first failure that was not EPROTOTYPE; if there was none, it reports the last
  // errno.
  return Errf("connect {}: {}", path_, ErrnoText(first_err != 0 ? first_err : last_err, ErrnoCase::kCapital));
}

Result<> SyslogWriter::Send(const std::string& message) {
  if (!fd_.valid()) return Errf("send {}: not connected", path_);
  size_t done = 0;
  while (done < message.size()) {
    // MSG_NOSIGNAL makes a closed stream peer return an error here instead of raising SIGPIPE.
    ssize_t n = ::send(fd_.get(), message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errf("send {}: {}", path_, ErrnoText(errno, ErrnoCase::kCapital));
    }
    // A datagram goes whole or not at all; only a stream can take part of it.
    if (!stream_) break;
    // Stream sends advance by the bytes accepted until the whole message is written.
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<> SyslogWriter::Write(int severity, std::string_view line) {
  time_t now = ::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Facility 1 with severity 3 gives (1<<3)|3 = 11; severity is masked to 0..7.
  int priority = (facility_ << 3) | (severity & 7);
  std::string message = FormatSyslogMessage(priority, local, tag_, static_cast<long>(::getpid()), line);
  if (auto r = Send(message); r) return r;
  // The message is formatted once, so the resend after reconnecting carries the same time stamp.
  if (auto r = Connect(); !r) return r;
  return Send(message);
}

}  // namespace orveld::log
