#include "common/service/pyservice/pyservice.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/base/exit.h"
#include "common/base/fd.h"
#include "common/base/file.h"
#include "common/base/number.h"
#include "common/base/path_name.h"
#include "common/base/spawn.h"
#include "common/base/text.h"
#include "common/log/log.h"
#include "common/utils/path.h"

namespace orveld::pyservice {
namespace {

constexpr size_t kMaxLine = 64 * 1024;
// What is kept of the child's standard error to name the cause of a failure.
constexpr size_t kTailLines = 8;
constexpr size_t kTailLineBytes = 4096;

// The last lines of one stream. Written by its reader only; read after the
// reader was joined.
struct Tail {
  std::deque<std::string> lines;
  void Add(std::string_view line) {
    if (lines.size() == kTailLines) lines.pop_front();
    lines.emplace_back(line.substr(0, kTailLineBytes));
  }
};

void LogLine(const char* p, size_t n, Tail* tail) {
  if (n > 0 && p[n - 1] == '\r') --n;
  log::Debug(std::string_view(p, n));
  if (tail != nullptr) tail->Add(std::string_view(p, n));
}

// Logs every line read from fd at debug level until the stream ends. Once
// stop_fd becomes readable, reads only what is already buffered, then ends.
// Lines longer than the buffer are logged in pieces.
void ReadLines(UniqueFd owned, int stop_fd, Tail* tail) {
  const int fd = owned.get();
  std::unique_ptr<char[]> buf(new char[kMaxLine]);
  size_t len = 0;
  bool draining = false;
  for (;;) {
    if (!draining) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) {
        draining = true;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
    }
    ssize_t n = ::read(fd, buf.get() + len, kMaxLine - len);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || (errno == EAGAIN && !draining)) continue;
      break;
    }
    size_t end = len + static_cast<size_t>(n);
    size_t start = 0;
    for (size_t i = len; i < end; ++i) {
      if (buf[i] == '\n') {
        LogLine(buf.get() + start, i - start, tail);
        start = i + 1;
      }
    }
    len = end - start;
    if (start > 0 && len > 0) std::memmove(buf.get(), buf.get() + start, len);
    if (len == kMaxLine) {
      LogLine(buf.get(), len, tail);
      len = 0;
    }
  }
  if (len > 0) LogLine(buf.get(), len, tail);
}

// The file's bytes; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  std::string out;
  ReadFileInto(path, out);
  return out;
}

struct ProcStat {
  char state = 0;
  pid_t pgrp = 0;
};

bool ReadStat(const std::string& pid, ProcStat* st) {
  std::string text = ReadSmallFile("/proc/" + pid + "/stat");
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return false;
  // After the command: state, parent and process group.
  std::string_view rest = std::string_view(text).substr(paren + 1);
  const std::string_view state = NextField(rest);
  NextField(rest);
  if (state.size() != 1 || !ToNumber(NextField(rest), st->pgrp)) return false;
  st->state = state[0];
  return true;
}

// The group's leader is alive and runs "sh -c command".
bool RunsCommand(pid_t pgid, const std::string& command) {
  ProcStat st;
  std::string pid = std::to_string(pgid);
  if (!ReadStat(pid, &st) || st.state == 'Z' || st.pgrp != pgid) return false;
  std::string want = "sh";
  want += '\0';
  want += "-c";
  want += '\0';
  want += command;
  want += '\0';
  return ReadSmallFile("/proc/" + pid + "/cmdline") == want;
}

// Any member of the group that has not ended (zombies have).
bool GroupAlive(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool alive = false;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ProcStat st;
    if (ReadStat(e->d_name, &st) && st.pgrp == pgid && st.state != 'Z') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
}

void RecordGroup(int fd, pid_t pgid) {
  if (fd < 0) return;
  std::string text = pgid > 0 ? fmt::format("{}\n", pgid) : std::string();
  if (::ftruncate(fd, 0) != 0 ||
      (!text.empty() && ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))) {
    log::Warnf("analysis service group file: {}", ErrnoText(errno, ErrnoCase::kCapital));
  }
}

}  // namespace

std::string DefaultCommand() {
  return "python3 /usr/libexec/orveld/analysis/app_rest.py /etc/orveld/orveld.cnf";
}

Result<int> EndLeftoverGroup(const std::string& group_file, const std::string& command) {
  if (auto r = utils::CreateDir(std::string(DirName(group_file)), 0750); !r) return Err(r.error());
  UniqueFd fd(::open(group_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Err(PathError("open", group_file, errno, ErrnoCase::kCapital));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return -1;
    return Err(PathError("lock", group_file, errno, ErrnoCase::kCapital));
  }
  char buf[32] = {};
  ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
  const pid_t pgid = n > 0 ? ToNumber<pid_t>(Trim(std::string_view(buf, static_cast<std::size_t>(n)))).value_or(0) : 0;
  if (pgid > 1 && RunsCommand(pgid, command)) {
    log::Warnf("ending the analysis service left by an earlier daemon, process group {}", pgid);
    ::kill(-pgid, SIGKILL);
    for (int i = 0; i < 500 && GroupAlive(pgid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return fd.release();
}

PyEngine::PyEngine() : PyEngine(DefaultCommand()) {}

PyEngine::PyEngine(std::string command, std::string group_file)
    : command_(std::move(command)), group_file_(std::move(group_file)) {}

PyEngine::~PyEngine() = default;

void PyEngine::Set(config::Cfg* cfg) { cfg_ = cfg; }

Result<> PyEngine::Init() { return {}; }

void PyEngine::OnFailure(std::function<void(int status)> report) { report_ = std::move(report); }

Result<> PyEngine::Run(std::stop_token stop) {
  auto failed = [this](Error err) -> Result<> {
    if (!report_) return Err(std::move(err));
    report_(kFailedStatus);
    return {};
  };
  auto start_failed = [&](Error err) {
    log::Errorf("cmd.Start() analysis service failed: {}", err);
    return failed(std::move(err));
  };

  if (!group_fd_.valid()) {
    auto fd = EndLeftoverGroup(group_file_, command_);
    if (fd) {
      group_fd_.reset(*fd);
    } else {
      log::Warnf("analysis service group file: {}", fd.error());
    }
  }

  UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC));
  if (!stop_fd.valid()) return start_failed(Error(fmt::format("eventfd: {}", ErrnoText(errno, ErrnoCase::kCapital))));

  std::stop_callback on_stop(stop, [this] {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (pgid_ > 0) ::kill(-pgid_, SIGKILL);
  });

  SpawnOptions options;
  options.argv = {"sh", "-c", command_};
  // The service's code lies below /usr/libexec, which nothing writes at run time.
  options.env = {"PYTHONDONTWRITEBYTECODE=1"};
  options.own_process_group = true;
  options.output = ChildOutput::kSeparate;
  SpawnedChild child;
  {
    // Taken before the spawn so that an exit in the meantime waits and then
    // ends the new group.
    auto starting = LockChildStart();
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    auto spawned = Spawn(options);
    if (!spawned) return start_failed(spawned.error());
    child = *spawned;
    pgid_ = child.pid;
    SetChildProcessGroup(child.pid);
  }
  RecordGroup(group_fd_.get(), child.pid);

  Tail err_tail;
  // Each reader owns its pipe end; an end whose reader could not start is
  // closed here.
  UniqueFd out_fd(child.out_fd);
  UniqueFd err_fd(child.err_fd);
  std::thread out_reader, err_reader;
  try {
    out_reader = std::thread(ReadLines, std::move(out_fd), stop_fd.get(), nullptr);
    err_reader = std::thread(ReadLines, std::move(err_fd), stop_fd.get(), &err_tail);
  } catch (const std::system_error& e) {
    ::kill(-child.pid, SIGKILL);
    (void)Wait(child.pid);
    uint64_t one = 1;
    (void)!::write(stop_fd.get(), &one, sizeof one);
    if (out_reader.joinable()) out_reader.join();
    return start_failed(Error(e.what()));
  }

  auto status = Wait(child.pid);
  Result<> ended = status ? status->AsResult() : Result<>(Err(status.error()));
  bool stopped;
  {
    std::lock_guard lock(mu_);
    stopped = stopping_;
  }
  if (!ended || stopped) {
    // The child is gone; log what it wrote without waiting for descendants
    // that may still hold the pipes.
    uint64_t one = 1;
    (void)!::write(stop_fd.get(), &one, sizeof one);
  }
  out_reader.join();
  err_reader.join();
  stop_fd.reset();
  if (stopped) return {};
  if (!ended) {
    // The debug records of the output are usually filtered out: the last
    // lines of standard error name the cause.
    for (const auto& line : err_tail.lines) log::Error(line);
    log::Errorf("cmd.Run() analysis failed with: {}", ended.error());
    return failed(ended.error());
  }

  // Forget the group once it is empty, so a later exit cannot hit a reused id.
  {
    std::lock_guard lock(mu_);
    pgid_ = 0;
  }
  if (!GroupAlive(child.pid)) {
    SetChildProcessGroup(0);
    RecordGroup(group_fd_.get(), 0);
  }
  return {};
}

std::unique_ptr<registry::DaemonInstance> NewPyEngine() { return std::make_unique<PyEngine>(); }

}  // namespace orveld::pyservice
