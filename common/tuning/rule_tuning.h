// Rule tuning after an analysis: each rule of a workload class queries the
// analysis service's monitor resource, evaluates its expression on the reply
// and applies its action (or its opposite action) to settings of the class's
// profile. Runs on the caller's thread; starts no task and takes no lock.
#pragma once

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
};

/// Runs the rules of class `cls` in order. Fails only on a database error or
/// a failed monitor query (the rules after it do not run).
Result<> RuleTuned(std::string_view cls, const RuleOptions& options = {});

}  // namespace orveld::tuning
