/*
 * Tests the analysis-service supervisor by running small shell commands in its place and checking
 * the records it logs, the status it reports, and the process groups it leaves behind. Captured
 * log lines are searched for a level and a message; live group members are found by scanning
 * /proc; children write their own pid to a file so the test knows the group id. The stop tests run
 * Run on a jthread and end it with request_stop. The leftover tests record a group in the group
 * file by hand and call EndLeftoverGroup directly.
 */
#include "common/service/pyservice/pyservice.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/exit.h"
#include "common/base/spawn.h"
#include "common/log/log.h"

namespace orveld::pyservice {
namespace {

using std::chrono::milliseconds;

// Captures log records for the life of the object, at debug level.
class CapturedLog {
 public:
  // The output hook and the debug level are set before the test's engine runs, so records from its
  // reader threads land in lines_.
  CapturedLog() {
    log::SetOutputForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    // Without the debug level the children's output lines, which are logged at debug, would not be
    // captured.
    EXPECT_TRUE(log::Logger().SetLevel("debug").has_value());
  }
  // The level goes back to info and the hook is removed, so records after the test reach the
  // normal output.
  ~CapturedLog() {
    (void)log::Logger().SetLevel("info");
    log::SetOutputForTesting(nullptr);
  }
  // Messages of the debug records, in order; unquoted messages only.
  std::vector<std::string> Lines() {
    // A copy is returned under the lock because reader threads may still append while the test
    // looks.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A record matches when it carries "level=<level> " and " msg=<msg_field> "; the trailing space
// keeps a message from matching one it is only a prefix of.
bool HasRecord(const std::vector<std::string>& lines, const std::string& level,
               const std::string& msg_field) {
  for (const auto& l : lines) {
    if (l.find("level=" + level + " ") != std::string::npos &&
        l.find(" msg=" + msg_field + " ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Live (non-zombie) processes whose process group is pgid.
std::vector<pid_t> LiveMembers(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    // Entries whose name is not a number, such as "self", give 0 from atoi and are skipped.
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields are read after the last ')', since the command name in parentheses may itself
    // hold spaces or ')'.
    auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    // After the name come state, parent pid and process group; zombies (state Z) count as gone.
    if (sscanf(text.c_str() + close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') out.push_back(pid);
  }
  closedir(proc);
  return out;
}

// Waits a little for SIGKILL to take effect.
bool GroupGone(pid_t pgid) {
  // Up to 100 checks 50 ms apart, so a group gets about five seconds to vanish.
  for (int i = 0; i < 100; ++i) {
    if (LiveMembers(pgid).empty()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// Returns 0 when the file is missing or holds no number yet, which the polling loops treat as not
// written.
pid_t ReadPid(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

std::string TestFile(const std::string& name) {
  // Each test uses its own file under the build directory, so tests do not share group or pid
  // files.
  return std::string(ORVELD_BINARY_DIR) + "/pyengine_test_" + name;
}

TEST(PyEngine, DefaultCommandRunsTheAnalysisScript) {
  EXPECT_EQ(DefaultCommand(),
            "python3 /usr/libexec/orveld/analysis/app_rest.py /etc/orveld/orveld.cnf");
  auto inst = NewPyEngine();
  EXPECT_NE(dynamic_cast<registry::BackgroundService*>(inst.get()), nullptr);
  EXPECT_TRUE(inst->Init().has_value());
}

TEST(PyEngine, CleanExitLogsEveryLineOfBothStreamsAtDebug) {
  CapturedLog log;
  // The second line ends in "\r\n" and must be logged without the '\r'; the last output has no
  // newline and must still be logged once the stream ends.
  PyEngine engine("printf 'out one\\nout two\\r\\n'; printf 'err only\\n' >&2; printf 'no newline'",
                  TestFile("clean.pgid"));
  auto r = engine.Run({});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto lines = log.Lines();
  for (const char* msg : {"\"out one\"", "\"out two\"", "\"err only\"", "\"no newline\""}) {
    EXPECT_TRUE(HasRecord(lines, "debug", msg)) << msg << " missing in " << lines.size() << " records";
  }
  // Exactly four records: one per line of either stream and nothing else at debug level.
  EXPECT_EQ(lines.size(), 4u);
  // The group is empty now; a later exit must not signal whoever reuses its id.
  EXPECT_EQ(ChildProcessGroup(), 0);
}

// The service must not write compiled bytecode below /usr/libexec; the
// setting is the child's alone.
TEST(PyEngine, ChildRunsWithoutWritingBytecode) {
  // The inherited value is saved and cleared, so the child can only get the setting from the
  // engine's own environment.
  const char* inherited = ::getenv("PYTHONDONTWRITEBYTECODE");
  const std::string saved = inherited ? inherited : "";
  ::unsetenv("PYTHONDONTWRITEBYTECODE");
  CapturedLog log;
  PyEngine engine("echo \"bytecode=${PYTHONDONTWRITEBYTECODE:-unset}\"", TestFile("bytecode.pgid"));
  ASSERT_TRUE(engine.Run({}).has_value());
  EXPECT_TRUE(HasRecord(log.Lines(), "debug", "\"bytecode=1\"")) << log.Lines().size() << " records";
  // The setting must not leak into the test's own environment.
  EXPECT_EQ(::getenv("PYTHONDONTWRITEBYTECODE"), nullptr);
  if (inherited) ::setenv("PYTHONDONTWRITEBYTECODE", saved.c_str(), 1);
}

TEST(PyEngine, LongLinesAreLoggedInPiecesWithoutStallingTheChild) {
  CapturedLog log;
  // 200000 bytes with no newline against a 64 KiB buffer: three full pieces of 65536 make 196608,
  // and the newline then ends a last piece of 3392, so the sizes add up to 200000.
  PyEngine engine("head -c 200000 /dev/zero | tr '\\0' a; echo; echo tail", TestFile("long.pgid"));
  ASSERT_TRUE(engine.Run({}).has_value());
  size_t total = 0;
  bool saw_tail = false;
  for (const auto& l : log.Lines()) {
    auto at = l.find(" msg=");
    ASSERT_NE(at, std::string::npos);
    // The message is read up to the next space; runs of 'a' and "tail" are logged unquoted.
    std::string msg = l.substr(at + 5, l.find(' ', at + 5) - at - 5);
    if (msg == "tail") {
      saw_tail = true;
    } else {
      EXPECT_LE(msg.size(), 64u * 1024u);
      EXPECT_EQ(msg.find_first_not_of('a'), std::string::npos) << msg.substr(0, 40);
      total += msg.size();
    }
  }
  EXPECT_EQ(total, 200000u);
  EXPECT_TRUE(saw_tail);
}

TEST(PyEngine, FailureIsReportedWithItsCauseAndTheExitEndsTheGroup) {
  // The threadsafe style runs the death-test body in a freshly started test binary, which suits a
  // body that starts reader threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string pgid_file = TestFile("failed.pid");
  unlink(pgid_file.c_str());
  // The background sleep keeps the pipes open: the supervisor must not wait
  // for it. The cause goes to standard error before the exit.
  const std::string cmd = "echo $$ > " + pgid_file +
                          "; echo chatter; echo 'OSError: Address already in use' >&2; sleep 100 & exit 3";
  // The expected standard error is the child's last stderr line at error level, followed by the
  // failure record with the exit status.
  EXPECT_EXIT(
      {
        PyEngine engine(cmd, TestFile("failed.pgid"));
        engine.OnFailure([](int status) { ExitProcess(status); });
        (void)engine.Run({});
        _exit(0);  // not reached: the failure ends the process
      },
      ::testing::ExitedWithCode(255),
      "level=error msg=\"OSError: Address already in use\".*\n.*level=error msg=\"cmd\\.Run\\(\\) analysis "
      "failed with: exit status 3\"");
  // The pid file was written by the child that ran inside the death test, so it names the group
  // the exit had to end.
  pid_t pgid = ReadPid(pgid_file);
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(GroupGone(pgid));
  unlink(pgid_file.c_str());
}

TEST(PyEngine, FailureWithoutHandlerIsReturned) {
  // No failure handler is set, so Run hands the failure back to the caller.
  PyEngine engine("exit 4", TestFile("returned.pgid"));
  auto r = engine.Run({});
  ASSERT_FALSE(r.has_value());
  // The error text carries the shell's exit status.
  EXPECT_EQ(r.error().message(), "exit status 4");
}

TEST(PyEngine, StopRequestKillsTheGroupAndRunReturns) {
  const std::string pgid_file = TestFile("stop.pid");
  unlink(pgid_file.c_str());
  // The pid goes through a .tmp file and mv, so the polling loop never reads a half-written
  // number; the background and the foreground sleep give the group two live members for the stop
  // to kill.
  const std::string cmd =
      "echo $$ > " + pgid_file + ".tmp && mv " + pgid_file + ".tmp " + pgid_file + "; sleep 100 & sleep 100";
  PyEngine engine(cmd, TestFile("stop.pgid"));
  int reported = 0;
  // A stop is not a failure, so the handler must never run and reported stays 0.
  engine.OnFailure([&](int status) { reported = status; });
  // Starts as an error, so a Run that never assigned a result cannot pass.
  Result<> result = Err("not run");
  // The jthread hands its own stop token to Run, and request_stop below sets it off.
  std::jthread runner([&](std::stop_token stop) { result = engine.Run(stop); });
  // Waits up to 200 times 25 ms for the child to write its pid.
  for (int i = 0; i < 200 && ReadPid(pgid_file) <= 0; ++i) std::this_thread::sleep_for(milliseconds(25));
  pid_t pgid = ReadPid(pgid_file);
  ASSERT_GT(pgid, 0);
  runner.request_stop();
  runner.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(reported, 0);
  EXPECT_TRUE(GroupGone(pgid)) << "members left: " << LiveMembers(pgid).size();
  unlink(pgid_file.c_str());
}

// A group as a killed daemon leaves it: "sh -c COMMAND" leading its own group.
pid_t StartGroup(const std::string& command) {
  // Only a group of its own, no environment or output settings, which is all EndLeftoverGroup
  // looks at.
  SpawnOptions o;
  o.argv = {"sh", "-c", command};
  o.own_process_group = true;
  auto child = Spawn(o);
  EXPECT_TRUE(child.has_value());
  // Wait until sh runs (its cmdline is in place).
  for (int i = 0; i < 200; ++i) {
    std::ifstream in("/proc/" + std::to_string(child->pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Until the fork has run sh, the child's cmdline is still the test binary's, and
    // EndLeftoverGroup would not recognise it.
    if (text.rfind("sh", 0) == 0) break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return child->pid;
}

TEST(PyEngine, LeftoverGroupIsEndedOnlyWhenItIsOurs) {
  // The trailing "; true" keeps sleep from being the shell's last command, so sh stays the group's
  // leader with "sh -c <command>" as its cmdline.
  const std::string command = "sleep 101; true";
  const std::string file = TestFile("leftover.pgid");
  struct Case {
    const char* name;
    std::string recorded_command;  // what the group runs
    bool locked_by_live_daemon;
    bool ended;
  };
  // The group is ended only when no live daemon holds the lock and the group still runs the same
  // command; a different command means the id now belongs to someone else.
  const Case cases[] = {
      {"left by a dead daemon", command, false, true},
      {"another program reused the id", "sleep 102; true", false, false},
      {"its daemon still lives", command, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(file.c_str());
    pid_t pgid = StartGroup(c.recorded_command);
    {
      // The file holds the id followed by a newline, the form a daemon records.
      std::ofstream(file) << pgid << "\n";
    }
    int holder = -1;
    if (c.locked_by_live_daemon) {
      // An exclusive flock on a second descriptor stands in for the daemon that still lives.
      holder = open(file.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_EQ(flock(holder, LOCK_EX), 0);
    }
    auto fd = EndLeftoverGroup(file, command);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    // The returned descriptor is -1 exactly when the lock was held elsewhere.
    EXPECT_EQ(*fd < 0, c.locked_by_live_daemon);
    // Reap the test's own child so an ended group shows as gone.
    if (c.ended) {
      EXPECT_TRUE(Wait(pgid).has_value());
    }
    // Live members remain exactly in the cases where the group was not to be ended.
    EXPECT_EQ(!LiveMembers(pgid).empty(), !c.ended);
    if (!c.ended) {
      // Groups the call left alone are killed and reaped here so the next case starts clean.
      kill(-pgid, SIGKILL);
      (void)Wait(pgid);
    }
    // A descriptor the call returned still holds the lock and is closed before the next case
    // reopens the file.
    if (*fd >= 0) close(*fd);
    if (holder >= 0) close(holder);
  }
  unlink(file.c_str());
}

TEST(PyEngine, RecordsItsGroupWhileTheChildRuns) {
  const std::string file = TestFile("recorded.pgid");
  const std::string pid_file = TestFile("recorded.pid");
  unlink(file.c_str());
  unlink(pid_file.c_str());
  const std::string cmd = "echo $$ > " + pid_file + ".tmp && mv " + pid_file + ".tmp " + pid_file + "; sleep 100";
  PyEngine engine(cmd, file);
  std::jthread runner([&](std::stop_token stop) { (void)engine.Run(stop); });
  for (int i = 0; i < 200 && ReadPid(pid_file) <= 0; ++i) std::this_thread::sleep_for(milliseconds(25));
  pid_t pid = ReadPid(pid_file);
  ASSERT_GT(pid, 0);
  // While the child runs, the group file holds its pid, which is its group id.
  EXPECT_EQ(ReadPid(file), pid);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The group file is created with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second daemon finds the lock held and leaves the running group alone.
  auto second = EndLeftoverGroup(file, cmd);
  ASSERT_TRUE(second.has_value());
  // The running engine holds the lock, so a second caller gets -1 and must not touch the group.
  EXPECT_EQ(*second, -1);
  EXPECT_FALSE(LiveMembers(pid).empty());
  runner.request_stop();
  runner.join();
  // The stop request must end the whole group before Run returns.
  EXPECT_TRUE(GroupGone(pid));
  unlink(file.c_str());
  unlink(pid_file.c_str());
}

}  // namespace
}  // namespace orveld::pyservice
