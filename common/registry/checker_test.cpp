#include "common/registry/checker.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orveld::registry {
namespace {

class PlainChecker : public CheckerInstance, public CheckService {
 public:
  Result<> Init() override { return {}; }
  Result<> Check(Channel<profile::AckCheck>*) override { return {}; }
};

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
  auto* first = new PlainChecker;
  list.Register("a", std::unique_ptr<CheckerInstance>(first));
  list.Register("b", std::make_unique<SwitchableChecker>(true));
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
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) list.Register(std::to_string(i), std::make_unique<PlainChecker>());
    done = true;
  });
  const CheckerService* first = nullptr;
  while (!done) {
    auto services = list.Services();
    for (size_t i = 0; i < services.size(); ++i) {
      ASSERT_EQ(services[i]->Name, std::to_string(i));
    }
    if (!services.empty()) {
      if (first == nullptr) first = services[0];
      ASSERT_EQ(services[0], first);  // records never move
    }
  }
  writer.join();
  EXPECT_EQ(list.Services().size(), static_cast<size_t>(kCount));
}

}  // namespace
}  // namespace orveld::registry
