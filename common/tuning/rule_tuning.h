// Rule tuning after an analysis: each rule of a workload class queries the
// analysis service's monitor resource, evaluates its expression on the reply
// and applies its action (or its opposite action) to settings of the class's
// profile. Runs on the caller's thread; starts no task and takes no lock.
#pragma once

#include <functional>
#include <string_view>

#include "common/base/error.h"
#include "common/profile/check.h"
#include "common/profile/profile.h"

namespace orveld::tuning {

/// Where RuleTuned loads the class's profile and applies settings; the
/// defaults are the daemon's own.
struct RuleOptions {
  profile::LoadOptions load;
  profile::SettingOptions settings;
  /// True once the call that runs the rules was given up; empty: never.
  std::function<bool()> cancelled;
};

/// Runs the rules of class `cls` in order. Fails on a database error, a
/// failed monitor query, or a call given up before a rule's query or action
/// (the rules after it do not run).
Result<> RuleTuned(std::string_view cls, const RuleOptions& options = {});

}  // namespace orveld::tuning
