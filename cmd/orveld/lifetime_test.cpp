/*
 * Tests the end request in three ways. The first of two requests wins. A loop handed over from
 * another thread runs on the waiting thread until End stops it. A real SIGTERM or SIGINT makes a
 * death-test child exit with status 255.
 */
#include "cmd/orveld/lifetime.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace orveld::cmd {
namespace {

TEST(LifetimeTest, FirstRequestWins) {
  Lifetime life;
  std::thread a([&] { life.End(kExitStartFailed, "failed to listen\n"); });
  // Joined first so the order of the two requests is fixed.
  a.join();
  life.End(kExitStopSignal);
  ExitRequest r = life.Wait();
  EXPECT_EQ(r.status, kExitStartFailed);
  EXPECT_EQ(r.output, "failed to listen\n");
}

TEST(LifetimeTest, HandedOverLoopRunsOnTheWaitingThreadUntilTheEnd) {
  Lifetime life;
  std::thread::id ran_on;
  bool stopped = false;
  std::thread startup([&] {
    life.Serve([&](std::stop_token stop) {
      ran_on = std::this_thread::get_id();
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
  });
  std::thread signal_like([&] {
    // The delay usually lets Wait start the loop first; if End comes earlier, the loop sees the
    // stop at once and still sets stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    life.End(kExitStopSignal);
  });
  ExitRequest r = life.Wait();
  startup.join();
  signal_like.join();
  EXPECT_EQ(r.status, kExitStopSignal);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(stopped);
}

TEST(LifetimeTest, StopSignalsAskForStatus255) {
  // The threadsafe style runs the body in a newly started child, so BlockStopSignals can come
  // before every other thread there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT}) {
    // The body blocks the signals before the signal thread starts and then signals itself; _exit
    // passes the returned status to the parent without running destructors.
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
