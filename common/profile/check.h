// Per-setting work on a merged Profile against the analysis service's
// "setting" resource: comparing every setting with the system (Check) and
// applying new values to chosen settings (ActiveTuned). Both run on the
// caller's thread, take no lock and keep no state; any thread may call them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/models/json.h"
#include "common/models/setting.h"
#include "common/profile/profile.h"
#include "common/progress/progress.h"
#include "common/registry/checker.h"

namespace orveld::profile {

using RespPut = models::RespPut;
using ConfigPutBody = models::ConfigPutBody;

/// Where Check and ActiveTuned send their requests; an empty member uses the
/// daemon's own (the settings resource, the process-wide checker list).
struct SettingOptions {
  std::function<Result<RespPut>(const ConfigPutBody&)> post;
  std::function<Result<RespPut>(const ConfigPutBody&)> put;
  registry::CheckerList* checkers = nullptr;
  std::string scripts_dir = std::string(kScriptsDir);
};

/// Compares each setting of `p` with the system, one record per key. A [check]
/// section with check_environment exactly "on" initialises every checker and
/// runs those flagged as disabled for the initial check. Ends early only on a
/// placeholder error or a failing checker Init ("service init failed: %v").
/// A [script] key outside the scripts directory gives a "FAILED" record.
Result<> Check(const Profile& p, progress::AckChannel* ch, const SettingOptions& options = {});

/// Applies the values of `params` ("key=value,..."; pieces that are not
/// exactly one pair are ignored, the last pair of a key wins) to the settings
/// of `p` that carry those names, once per section holding them. Placeholders
/// are not replaced. Failures are reported per key; never fails.
Result<> ActiveTuned(const Profile& p, progress::AckChannel* ch, std::string_view params,
                     const SettingOptions& options = {});

}  // namespace orveld::profile
