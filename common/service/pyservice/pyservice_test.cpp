#include "common/service/pyservice/pyservice.h"

#include <dirent.h>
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
#include "common/log/log.h"

namespace orveld::pyservice {
namespace {

using std::chrono::milliseconds;

// Captures log records for the life of the object, at debug level.
class CapturedLog {
 public:
  CapturedLog() {
    log::SetOutputForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    EXPECT_TRUE(log::Logger().SetLevel("debug").has_value());
  }
  ~CapturedLog() {
    (void)log::Logger().SetLevel("info");
    log::SetOutputForTesting(nullptr);
  }
  // Messages of the debug records, in order; unquoted messages only.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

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
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (sscanf(text.c_str() + close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') out.push_back(pid);
  }
  closedir(proc);
  return out;
}

// Waits a little for SIGKILL to take effect.
bool GroupGone(pid_t pgid) {
  for (int i = 0; i < 100; ++i) {
    if (LiveMembers(pgid).empty()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

pid_t ReadPid(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

std::string TestFile(const std::string& name) {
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
  PyEngine engine("printf 'out one\\nout two\\r\\n'; printf 'err only\\n' >&2; printf 'no newline'",
                  false);
  auto r = engine.Run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto lines = log.Lines();
  for (const char* msg : {"\"out one\"", "\"out two\"", "\"err only\"", "\"no newline\""}) {
    EXPECT_TRUE(HasRecord(lines, "debug", msg)) << msg << " missing in " << lines.size() << " records";
  }
  EXPECT_EQ(lines.size(), 4u);
  // The group is empty now; a later exit must not signal whoever reuses its id.
  EXPECT_EQ(ChildProcessGroup(), 0);
}

TEST(PyEngine, LongLinesAreLoggedInPiecesWithoutStallingTheChild) {
  CapturedLog log;
  PyEngine engine("head -c 200000 /dev/zero | tr '\\0' a; echo; echo tail", false);
  ASSERT_TRUE(engine.Run().has_value());
  size_t total = 0;
  bool saw_tail = false;
  for (const auto& l : log.Lines()) {
    auto at = l.find(" msg=");
    ASSERT_NE(at, std::string::npos);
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

TEST(PyEngine, FailedChildEndsDaemonAndItsGroup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string pgid_file = TestFile("failed.pgid");
  unlink(pgid_file.c_str());
  // The background sleep keeps the pipes open: the supervisor must not wait for it.
  const std::string cmd = "echo $$ > " + pgid_file + "; echo last words; sleep 100 & exit 3";
  EXPECT_EXIT(
      {
        (void)log::Logger().SetLevel("debug");
        PyEngine engine(cmd, false);
        (void)engine.Run();
      },
      ::testing::ExitedWithCode(255),
      "last words.*level=error msg=\"cmd\\.Run\\(\\) analysis failed with: exit status 3\"");
  pid_t pgid = ReadPid(pgid_file);
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(GroupGone(pgid));
  unlink(pgid_file.c_str());
}

TEST(PyEngine, SigtermKillsTheChildGroupAndExits255) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string pgid_file = TestFile("sigterm.pgid");
  unlink(pgid_file.c_str());
  const std::string cmd =
      "echo $$ > " + pgid_file + ".tmp && mv " + pgid_file + ".tmp " + pgid_file + "; sleep 100 & sleep 100";
  EXPECT_EXIT(
      {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([cmd] { (void)PyEngine(cmd).Run(); }).detach();
        for (int i = 0; i < 200 && ReadPid(pgid_file) <= 0; ++i) {
          std::this_thread::sleep_for(milliseconds(25));
        }
        kill(getpid(), SIGTERM);
        for (;;) pause();
      },
      ::testing::ExitedWithCode(255), "");
  pid_t pgid = ReadPid(pgid_file);
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(GroupGone(pgid)) << "members left: " << LiveMembers(pgid).size();
  unlink(pgid_file.c_str());
}

}  // namespace
}  // namespace orveld::pyservice
