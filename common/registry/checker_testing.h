// Scripted checkers for tests of the code that prepares and runs checkers:
// each step is appended to a trace the test owns. Used from one test thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/registry/checker.h"

namespace orveld::registry::testing {

/// Traces "init NAME" and "check NAME"; a check reports {NAME, "SUCCESS"}
/// and then fails with check_error when that is set.
class TracingChecker : public CheckerInstance, public CheckService, public DisabledService {
 public:
  TracingChecker(std::string name, std::vector<std::string>& trace, bool disabled = false)
      : disabled(disabled), name_(std::move(name)), trace_(trace) {}
  Result<> Init() override {
    trace_.push_back("init " + name_);
    if (!init_error.empty()) return Err(init_error);
    return {};
  }
  Result<> Check(progress::AckChannel* ch) override {
    trace_.push_back("check " + name_);
    progress::Send(ch, name_, progress::kSuccess);
    if (!check_error.empty()) return Err(check_error);
    return {};
  }
  bool IsCheckDisabled() const override { return disabled; }

  std::string init_error;
  std::string check_error;
  bool disabled;

 private:
  std::string name_;
  std::vector<std::string>& trace_;
};

/// A checker with nothing to report: only "init NAME" is traced.
class InitOnlyChecker : public CheckerInstance {
 public:
  InitOnlyChecker(std::string name, std::vector<std::string>& trace) : name_(std::move(name)), trace_(trace) {}
  Result<> Init() override {
    trace_.push_back("init " + name_);
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string>& trace_;
};

}  // namespace orveld::registry::testing
