/*
 * Runs real programs through Spawn, Wait and RunCombined: exit and signal texts, signals reset in
 * the child, environment entries, process groups, the three output modes, closing of other
 * descriptors, failure messages and output larger than a pipe. Most cases go through Sh, which
 * runs a script with sh -c and combined output.
 */
#include "common/base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace orveld {
namespace {

// Reads until end of file or a read error, then closes the descriptor, which the caller owns after
// Spawn.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

CommandOutput Sh(const std::string& script, const std::vector<std::string>& env = {}) {
  auto r = RunCombined({"sh", "-c", script}, env);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  // A failed run has already marked the test failed; the empty CommandOutput only lets the checks
  // go on.
  return r.value_or(CommandOutput{});
}

// "kill $$" makes the shell signal itself, so the status comes from the signal branch of Wait and
// its text from SignalText.
TEST(Spawn, ExitStatusTexts) {
  struct Case {
    const char* script;
    bool success;
    const char* text;
  } cases[] = {
      {"exit 0", true, ""},
      {"exit 3", false, "exit status 3"},
      {"exit 255", false, "exit status 255"},
      {"kill -KILL $$", false, "signal: killed"},
      {"kill -TERM $$", false, "signal: terminated"},
      {"kill -INT $$", false, "signal: interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    CommandOutput out = Sh(c.script);
    EXPECT_EQ(out.status.Success(), c.success);
    EXPECT_EQ(out.status.Text(), c.text);
    auto r = out.status.AsResult();
    EXPECT_EQ(r.has_value(), c.success);
    if (!r) {
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
}

TEST(Spawn, ChildSignalsAreResetEvenWhenTheDaemonBlocksOrIgnoresThem) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // If Spawn passed these on, the child's SIGTERM would stay blocked and SIGPIPE ignored, so the
  // shell would sleep and exit instead of ending by the signal.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);

  CommandOutput term = Sh("kill -TERM $$; sleep 5");
  CommandOutput pipe = Sh("kill -PIPE $$; sleep 5");

  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(term.status.Text(), "signal: terminated");
  EXPECT_EQ(pipe.status.Text(), "signal: broken pipe");
}

TEST(Spawn, EnvironmentGoesToTheChildOnly) {
  ASSERT_EQ(getenv("ORVELD_SPAWN_TEST"), nullptr);
  ASSERT_NE(getenv("PATH"), nullptr);
  CommandOutput out = Sh("echo \"$ORVELD_SPAWN_TEST\"; env | grep -c '^HOME='; echo \"$HOME\"",
                         {"ORVELD_SPAWN_TEST=it=works", "HOME=/elsewhere"});
  // The count 1 shows the given HOME replaced the inherited one instead of being added beside it.
  EXPECT_EQ(out.output, "it=works\n1\n/elsewhere\n");
  // The daemon's own environment must be left as it was.
  EXPECT_EQ(getenv("ORVELD_SPAWN_TEST"), nullptr);
  EXPECT_NE(std::string(getenv("HOME") ? getenv("HOME") : ""), "/elsewhere");
}

// Prints "<pid> <pgid>" of the shell itself.
constexpr const char* kPrintGroup = "read -r pid comm state ppid pgrp rest < /proc/$$/stat; echo $pid $pgrp";

TEST(Spawn, OwnProcessGroupWhenAsked) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own);
    SpawnOptions opts;
    opts.argv = {"sh", "-c", kPrintGroup};
    opts.own_process_group = own;
    opts.output = ChildOutput::kCombined;
    auto child = Spawn(opts);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    std::string out = ReadAll(child->out_fd);
    ASSERT_TRUE(Wait(child->pid).has_value());
    pid_t pid = 0, pgrp = 0;
    ASSERT_EQ(sscanf(out.c_str(), "%d %d", &pid, &pgrp), 2) << out;
    EXPECT_EQ(pid, child->pid);
    // Without a group of its own the child stays in the test process's group.
    EXPECT_EQ(pgrp, own ? child->pid : getpgrp());
  }
}

TEST(Spawn, OutputModes) {
  const char* script = "echo out; echo err >&2; cat; echo after-stdin";
  {
    // Aggregate order: argv, env, own_process_group, output.
    SpawnOptions opts{{"sh", "-c", script}, {}, false, ChildOutput::kSeparate};
    auto child = Spawn(opts);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    ASSERT_GE(child->err_fd, 0);
    for (int fd : {child->out_fd, child->err_fd}) {
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "parent end inheritable";
    }
    // Both outputs are a few bytes and fit in their pipes, so reading stderr to its end first
    // cannot stall the child.
    std::string err = ReadAll(child->err_fd);
    std::string out = ReadAll(child->out_fd);
    EXPECT_EQ(out, "out\nafter-stdin\n");  // stdin is /dev/null: cat ends at once
    EXPECT_EQ(err, "err\n");
    EXPECT_TRUE(Wait(child->pid)->Success());
  }
  {
    CommandOutput combined = Sh(script);
    EXPECT_EQ(combined.output, "out\nerr\nafter-stdin\n");
  }
  {
    // With kInherit no pipe is opened and both descriptors come back as -1.
    SpawnOptions opts{{"true"}, {}, false, ChildOutput::kInherit};
    auto child = Spawn(opts);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->out_fd, -1);
    EXPECT_EQ(child->err_fd, -1);
    EXPECT_TRUE(Wait(child->pid)->Success());
  }
}

TEST(Spawn, ChildGetsNoOtherDescriptorOfTheDaemon) {
  // Deliberately without close-on-exec, and far above what ls itself opens.
  int leaked = fcntl(STDIN_FILENO, F_DUPFD, 60);
  ASSERT_GE(leaked, 60);
  CommandOutput out = Sh("ls /proc/self/fd");
  close(leaked);
  EXPECT_EQ(out.output.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << out.output;
  // ls may open a descriptor of its own for the directory, so only the leading 0, 1, 2 and the
  // absence of the leaked one are checked.
  EXPECT_EQ(out.output.rfind("0\n1\n2\n", 0), 0u) << out.output;
}

TEST(Spawn, Failures) {
  auto missing = Spawn({{"orveld-no-such-program"}, {}, false, ChildOutput::kCombined});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "exec orveld-no-such-program: no such file or directory");

  // An empty argv fails before any pipe is made.
  EXPECT_FALSE(Spawn(SpawnOptions{}).has_value());

  // Pid 1 is not a child of the test, so waitpid fails with ECHILD.
  auto not_ours = Wait(1);
  ASSERT_FALSE(not_ours.has_value());
  EXPECT_EQ(not_ours.error().message(), "wait: no child processes");
}

TEST(Spawn, RunCombinedCollectsLargeOutput) {
  // More than a pipe holds: the reader must drain while the child writes.
  CommandOutput out = Sh("head -c 300000 /dev/zero | tr '\\0' x; exit 4");
  EXPECT_EQ(out.output.size(), 300000u);
  EXPECT_EQ(out.output.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(out.status.code, 4);
}

}  // namespace
}  // namespace orveld
