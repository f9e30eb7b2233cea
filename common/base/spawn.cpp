/*
 * Starts child programs with posix_spawnp and reaps them. Spawn sets up the attributes (empty
 * signal mask, default handlers, an optional process group) and file actions (stdin from
 * /dev/null, stdout and stderr onto close-on-exec pipes, every higher descriptor closed), merges
 * the environment, and returns the pid with the parent's read ends. Wait turns a waitpid status
 * into ExitStatus, which Text and AsResult render. RunCombined chains them: spawn with one shared
 * pipe, read it to end of file, then wait.
 */
#include "common/base/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include <fmt/format.h>

#include "common/base/fd.h"
#include "common/base/file.h"
#include "common/base/text.h"

extern char** environ;

namespace orveld {
namespace {

std::string SignalText(int sig) {
  // Only signals below SIGRTMIN are looked up; real-time ones, and any with no description, become
  // "signal N".
  const char* text = sig < SIGRTMIN ? sigdescr_np(sig) : nullptr;
  if (text == nullptr) return fmt::format("signal {}", sig);
  std::string out(text);
  // Lowering the first letter lets the description sit inside a sentence, as in "signal: killed".
  if (!out.empty()) out[0] = AsciiLower(out[0]);
  return out;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  bool Open() {
    int fds[2];
    // Both ends are close-on-exec from the start, so no other child spawned meanwhile inherits
    // them.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
  }
};

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with `extra` added; entries of `extra` replace
// inherited ones of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view name = EnvName(*e);
    bool replaced = false;
    for (const auto& x : extra) {
      // Matching is by name alone, so a given "HOME=..." drops the inherited HOME entry whatever
      // its value.
      if (EnvName(x) == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers point into `items`, which must stay alive and unchanged until the spawn call; the
// final nullptr terminates argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  // These flags record which init succeeded, so the destructor destroys only those.
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnAttrs() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

std::string ExitStatus::Text() const {
  if (signal != 0) {
    return fmt::format("signal: {}{}", SignalText(signal), core_dumped ? " (core dumped)" : "");
  }
  if (code != 0) return fmt::format("exit status {}", code);
  return "";
}

Result<> ExitStatus::AsResult() const {
  if (Success()) return {};
  return Err(Text());
}

Result<SpawnedChild> Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return Err("exec: no command");
  const std::string& program = options.argv[0];

  Pipe out, err;
  // Both piped modes need the stdout pipe; only kSeparate needs a second pipe for stderr.
  if (options.output != ChildOutput::kInherit && !out.Open()) {
    return Errf("pipe: {}", ErrnoText(errno));
  }
  if (options.output == ChildOutput::kSeparate && !err.Open()) {
    return Errf("pipe: {}", ErrnoText(errno));
  }

  SpawnAttrs sa;
  int rc = posix_spawnattr_init(&sa.attr);
  if (rc != 0) return Errf("exec {}: {}", program, ErrnoText(rc));
  sa.attr_ok = true;
  rc = posix_spawn_file_actions_init(&sa.actions);
  if (rc != 0) return Errf("exec {}: {}", program, ErrnoText(rc));
  sa.actions_ok = true;

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // A process group of 0 makes the child's own pid its group id.
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  sigset_t mask;
  // An empty mask means no signal the daemon blocks stays blocked in the child.
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&sa.attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Resetting these to default keeps a disposition such as an ignored SIGPIPE in the daemon from
  // carrying over.
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, flags);

  // The pipe ends are close-on-exec; dup2 leaves clean copies on 1 and 2.
  posix_spawn_file_actions_addopen(&sa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.output != ChildOutput::kInherit) {
    posix_spawn_file_actions_adddup2(&sa.actions, out.write.get(), STDOUT_FILENO);
    // With kCombined, descriptors 1 and 2 both become copies of the one write end.
    int err_target = options.output == ChildOutput::kSeparate ? err.write.get() : out.write.get();
    posix_spawn_file_actions_adddup2(&sa.actions, err_target, STDERR_FILENO);
  }
  // Nothing of the daemon beyond the three standard streams reaches the
  // child, even a descriptor that someone opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, STDERR_FILENO + 1);

  std::vector<std::string> args = options.argv;
  std::vector<std::string> env = ChildEnvironment(options.env);
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(env);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, program.c_str(), &sa.actions, &sa.attr, argp.data(), envp.data());
  if (rc != 0) return Errf("exec {}: {}", program, ErrnoText(rc));

  SpawnedChild child;
  child.pid = pid;
  // The parent's write ends are closed here so that a reader sees end of file once the child and
  // its descendants close theirs.
  out.write.reset();
  err.write.reset();
  child.out_fd = out.read.release();
  child.err_fd = err.read.release();
  return child;
}

Result<ExitStatus> Wait(pid_t pid) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Errf("wait: {}", ErrnoText(errno));
  ExitStatus st;
  if (WIFSIGNALED(status)) {
    st.code = -1;
    st.signal = WTERMSIG(status);
    st.core_dumped = WCOREDUMP(status);
  } else {
    st.code = WEXITSTATUS(status);
  }
  return st;
}

Result<CommandOutput> RunCombined(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env) {
  SpawnOptions options;
  options.argv = argv;
  options.env = env;
  options.output = ChildOutput::kCombined;
  auto child = Spawn(options);
  if (!child) return Err(child.error());

  CommandOutput result;
  int read_errno = 0;
  UniqueFd out(child->out_fd);
  char buf[16384];
  // The pipe is drained to end of file before Wait: a child writing more than the pipe holds would
  // otherwise block forever.
  for (;;) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      read_errno = errno;
      break;
    }
  }
  out.reset();

  // The child is reaped even after a read error, and that error is reported only once it has been.
  auto status = Wait(child->pid);
  if (!status) return Err(status.error());
  if (read_errno != 0) return Errf("read: {}", ErrnoText(read_errno));
  result.status = *status;
  return result;
}

}  // namespace orveld
