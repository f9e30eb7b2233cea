#include "cmd/orveld/lifetime.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace orveld::cmd {
namespace {

TEST(LifetimeTest, FirstRequestWins) {
  Lifetime life;
  std::thread a([&] { life.End(kExitStartFailed, "failed to listen\n"); });
  a.join();
  life.End(kExitStopSignal);
  ExitRequest r = life.Wait();
  EXPECT_EQ(r.status, kExitStartFailed);
  EXPECT_EQ(r.output, "failed to listen\n");
}

TEST(LifetimeTest, StopSignalsAskForStatus255) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          BlockStopSignals();
          Lifetime life;
          StartSignalThread(life);
          kill(getpid(), sig);
          _exit(life.Wait().status);
        },
        ::testing::ExitedWithCode(255), "")
        << strsignal(sig);
  }
}

}  // namespace
}  // namespace orveld::cmd
