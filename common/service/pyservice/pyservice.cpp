#include "common/service/pyservice/pyservice.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/base/exit.h"
#include "common/base/spawn.h"
#include "common/log/log.h"

namespace orveld::pyservice {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

std::once_flag g_watcher_once;

void WatchSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  ExitProcess(255);
}

void LogLine(const char* p, size_t n) {
  if (n > 0 && p[n - 1] == '\r') --n;
  log::Debug(std::string_view(p, n));
}

// Logs every line read from fd at debug level until the stream ends. Once
// stop_fd becomes readable, reads only what is already buffered, then ends.
// Lines longer than the buffer are logged in pieces. Closes fd.
void ReadLines(int fd, int stop_fd) {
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
        LogLine(buf.get() + start, i - start);
        start = i + 1;
      }
    }
    len = end - start;
    if (start > 0 && len > 0) std::memmove(buf.get(), buf.get() + start, len);
    if (len == kMaxLine) {
      log::Debug(std::string_view(buf.get(), len));
      len = 0;
    }
  }
  if (len > 0) LogLine(buf.get(), len);
  ::close(fd);
}

[[noreturn]] void StartFailed(const Error& err) {
  log::Errorf("cmd.Start() analysis service failed: {}", err);
  ExitProcess(255);
}

}  // namespace

std::string DefaultCommand() {
  return "python3 /usr/libexec/orveld/analysis/app_rest.py /etc/orveld/orveld.cnf";
}

Result<> StartSignalWatcher() {
  Result<> result;
  std::call_once(g_watcher_once, [&] {
    try {
      std::thread(WatchSignals).detach();
    } catch (const std::system_error& e) {
      result = Errf("signal watcher: {}", e.what());
    }
  });
  return result;
}

PyEngine::PyEngine() : PyEngine(DefaultCommand()) {}

PyEngine::PyEngine(std::string command, bool watch_signals)
    : command_(std::move(command)), watch_signals_(watch_signals) {}

void PyEngine::Set(config::Cfg* cfg) { cfg_ = cfg; }

Result<> PyEngine::Init() { return {}; }

Result<> PyEngine::Run() {
  if (watch_signals_) {
    if (auto watching = StartSignalWatcher(); !watching) StartFailed(watching.error());
  }
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) StartFailed(Error(fmt::format("eventfd: {}", std::strerror(errno))));

  SpawnOptions options;
  options.argv = {"sh", "-c", command_};
  options.own_process_group = true;
  options.output = ChildOutput::kSeparate;
  SpawnedChild child;
  {
    auto starting = LockChildStart();
    auto spawned = Spawn(options);
    if (!spawned) StartFailed(spawned.error());
    child = *spawned;
    SetChildProcessGroup(child.pid);
  }

  std::thread out_reader, err_reader;
  try {
    out_reader = std::thread(ReadLines, child.out_fd, stop_fd);
    err_reader = std::thread(ReadLines, child.err_fd, stop_fd);
  } catch (const std::system_error& e) {
    StartFailed(Error(e.what()));
  }

  auto status = Wait(child.pid);
  Result<> ended = status ? status->AsResult() : Result<>(Err(status.error()));
  if (!ended) {
    // The child is gone; log what it wrote without waiting for descendants
    // that may still hold the pipes.
    uint64_t one = 1;
    (void)!::write(stop_fd, &one, sizeof one);
    out_reader.join();
    err_reader.join();
    log::Errorf("cmd.Run() analysis failed with: {}", ended.error());
    ExitProcess(255);
  }

  out_reader.join();
  err_reader.join();
  ::close(stop_fd);
  // Forget the group once it is empty, so a later exit cannot hit a reused id.
  if (::kill(-child.pid, 0) != 0 && errno == ESRCH) SetChildProcessGroup(0);
  return {};
}

std::unique_ptr<registry::DaemonInstance> NewPyEngine() { return std::make_unique<PyEngine>(); }

}  // namespace orveld::pyservice
