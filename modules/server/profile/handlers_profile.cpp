// Profile: switches the system to the profiles a client names.
#include "modules/server/profile/handlers.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/base/format.h"
#include "common/base/text.h"
#include "common/profile/activate.h"
#include "common/profile/profile.h"
#include "common/progress/progress.h"

namespace orveld::profilesvc {
// Splits the request name on commas, loads those profiles, activates them with progress relayed to
// the client, then sleeps env.settle before answering.
Result<> HandleProfile(const ::profile::ProfileInfo& req, AckSink& sink, const HandlerEnv& env) {
  auto [loaded, ok] = profile::Load(Split(req.name(), ','), env.load);
  if (!ok) {
    // A load failure prints a line to standard output and returns before any record is sent; the
    // flush makes sure the line appears before the call ends.
    fmt::print(stdout, "Failure Load  {}\n", OutsideText(req.name()));
    std::fflush(stdout);
    return Errf("load profile {} Faild", Clip(req.name()));
  }
  {
    progress::AckChannel ch;
    auto forward = Forward(ch, sink);
    // The channel and its forwarder go out of scope before the sleep, and an activation error
    // returns at once, so a failed call never waits out the settle time.
    if (auto r = profile::RollbackActive(loaded, &ch, env.activation, env.cancelled); !r) return r;
  }
  std::this_thread::sleep_for(env.settle);
  return {};
}

}  // namespace orveld::profilesvc
