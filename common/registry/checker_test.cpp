/*
 * Tests the checker registry. IsCheckDisabled is expected to be true only for an instance that
 * offers DisabledService and answers true. CheckerList is expected to keep registration order and
 * duplicate names, and to give concurrent readers an ordered prefix whose records never move.
 * InitAndRunCheckers is expected to initialise every checker before it runs the selection that
 * belongs to each pass. The scripted checkers append "init NAME" and "check NAME" to a trace that
 * each test owns, so the order of steps can be compared directly.
 */
#include "common/log/log_capture_testing.h"
#include "common/registry/checker.h"
#include "common/registry/checker_testing.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log/log.h"

namespace orveld::registry {
namespace {

// Offers CheckService but not DisabledService, so a disabled check has nothing to ask and the test
// expects false.
class PlainChecker : public CheckerInstance, public CheckService {
 public:
  Result<> Init() override { return {}; }
  Result<> Check(progress::AckChannel*) override { return {}; }
};

// Adds DisabledService with an answer fixed at construction, so both answers can be tested against
// an otherwise plain checker.
class SwitchableChecker : public PlainChecker, public DisabledService {
 public:
  explicit SwitchableChecker(bool disabled) : disabled_(disabled) {}
  bool IsCheckDisabled() const override { return disabled_; }

 private:
  bool disabled_;
};

TEST(CheckerRegistry, DisabledOnlyWhenTheInstanceSaysSo) {
  EXPECT_FALSE(IsCheckDisabled(PlainChecker()));
  EXPECT_FALSE(IsCheckDisabled(SwitchableChecker(false)));
  EXPECT_TRUE(IsCheckDisabled(SwitchableChecker(true)));
}

TEST(CheckerRegistry, KeepsRegistrationOrderAndDuplicateNames) {
  CheckerList list;
  // The raw pointer is kept so the test can check that Services() hands back this same instance
  // object.
  auto* first = new PlainChecker;
  list.Register("a", std::unique_ptr<CheckerInstance>(first));
  list.Register("b", std::make_unique<SwitchableChecker>(true));
  // A second "a" is accepted and kept as a third record rather than replacing the first.
  list.Register("a", std::make_unique<PlainChecker>());
  auto services = list.Services();
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services[0]->Name, "a");
  EXPECT_EQ(services[1]->Name, "b");
  EXPECT_EQ(services[2]->Name, "a");
  EXPECT_EQ(services[0]->Instance.get(), first);
  EXPECT_NE(dynamic_cast<CheckService*>(services[0]->Instance.get()), nullptr);
  EXPECT_TRUE(IsCheckDisabled(*services[1]->Instance));
}

TEST(CheckerRegistry, ReadersSeeAConsistentPrefixWhileOthersRegister) {
  CheckerList list;
  constexpr int kCount = 2000;
  std::atomic<bool> done{false};
  // Registers the names "0" to "1999" in order while the main thread keeps taking snapshots.
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) list.Register(std::to_string(i), std::make_unique<PlainChecker>());
    done = true;
  });
  const CheckerService* first = nullptr;
  while (!done) {
    auto services = list.Services();
    for (size_t i = 0; i < services.size(); ++i) {
      // Every snapshot must be an ordered prefix: the element at index i is named i, whatever the
      // snapshot's length.
      ASSERT_EQ(services[i]->Name, std::to_string(i));
    }
    if (!services.empty()) {
      // The pointer seen in the first non-empty snapshot becomes the reference for all later
      // snapshots.
      if (first == nullptr) first = services[0];
      ASSERT_EQ(services[0], first);  // records never move
    }
  }
  writer.join();
  EXPECT_EQ(list.Services().size(), static_cast<size_t>(kCount));
}

using testing::InitOnlyChecker;
using testing::TracingChecker;

// The expected traces show the split: kEnvironment checks cpu and net, which are not disabled, and
// both profile passes check only mem, which is disabled. "plain" has only Init, so it is
// initialised in every pass and never checked.
TEST(CheckerRegistry, EveryPassInitialisesAllAndRunsItsOwnSelection) {
  struct Case {
    CheckerPass pass;
    std::vector<std::string> trace;
    std::string init_line;
  } cases[] = {
      {CheckerPass::kEnvironment,
       {"init cpu", "init plain", "init mem", "init net", "check cpu", "check net"},
       "initializing checker service: plain"},
      {CheckerPass::kProfileSection,
       {"init cpu", "init plain", "init mem", "init net", "check mem"},
       "initializing checker service: plain"},
      {CheckerPass::kProfileCheck,
       {"init cpu", "init plain", "init mem", "init net", "check mem"},
       "initializing checker service in profile check: plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.pass));
    std::vector<std::string> trace;
    CheckerList list;
    list.Register("cpu", std::make_unique<TracingChecker>("cpu", trace));
    list.Register("plain", std::make_unique<InitOnlyChecker>("plain", trace));
    auto mem = std::make_unique<TracingChecker>("mem", trace, true);
    mem->check_error = "no file";
    list.Register("mem", std::move(mem));
    auto net = std::make_unique<TracingChecker>("net", trace);
    net->check_error = "no file";
    list.Register("net", std::move(net));
    log::LogCapture logs;
    logs.Start();
    progress::AckChannel ch(16);
    // The pass is expected to succeed even though the selected checker's Check returns "no file".
    ASSERT_TRUE(InitAndRunCheckers(list, &ch, c.pass));
    EXPECT_EQ(trace, c.trace);
    EXPECT_TRUE(logs.Logged(c.init_line));
    // A failing check is logged and the pass goes on.
    const std::string failed = c.pass == CheckerPass::kEnvironment ? "net" : "mem";
    EXPECT_TRUE(logs.Logged("service " + failed + " running failed, reason: no file"));
    // Closing the channel lets Get drain what was sent and then stop. Each checked TracingChecker
    // sends one record even when its check fails, so the count equals the number of checkers
    // checked.
    ch.Close();
    std::size_t records = 0;
    while (ch.Get()) ++records;
    EXPECT_EQ(records, c.pass == CheckerPass::kEnvironment ? 2u : 1u);
  }

  // The first failing Init ends every pass before anything is checked.
  std::vector<std::string> trace;
  CheckerList list;
  list.Register("cpu", std::make_unique<TracingChecker>("cpu", trace));
  auto mem = std::make_unique<TracingChecker>("mem", trace, true);
  mem->init_error = "boom";
  list.Register("mem", std::move(mem));
  list.Register("net", std::make_unique<TracingChecker>("net", trace));
  for (CheckerPass pass : {CheckerPass::kEnvironment, CheckerPass::kProfileSection, CheckerPass::kProfileCheck}) {
    trace.clear();
    // A null channel is enough here, because no check is reached.
    auto r = InitAndRunCheckers(list, nullptr, pass);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "service init failed: boom");
    // net is never initialised, and the init error reaches the caller wrapped as "service init
    // failed: ".
    EXPECT_EQ(trace, (std::vector<std::string>{"init cpu", "init mem"}));
  }
}

}  // namespace
}  // namespace orveld::registry
