/*
 * Implements Scheduler. Active walks each named group's document section by section: "tip" keys
 * become suggestion records, "schedule" keys go to Schedule, "check" goes to RunChecks and any
 * other section goes to ApplySettings. ApplySettings sends each key through the injected put
 * function and folds the replies into one record per section. Schedule gets the manager from the
 * injected function, creates a run, and starts it only when Submit accepts it. GetScheduler builds
 * one default instance, wired to the configured REST settings, the process-wide manager and the
 * registered checkers.
 */
#include "common/schedule/scheduler.h"

#include <algorithm>
#include <utility>

#include "common/base/text.h"
#include "common/config/config.h"
#include "common/http/http.h"
#include "common/log/log.h"
#include "common/schedule/manager.h"
#include "common/utils/utils.h"

namespace orveld::schedule {

namespace {

// Record status of a section's folded setting status (the service's words).
std::string_view RecordStatus(const std::string& status) {
  const std::string upper = AsciiUpper(status);
  // The match ignores case, so "warning" maps to kSuggest. Any other text, including a transport
  // error message, maps to kFailed.
  if (upper == "OK") return progress::kSuccess;
  if (upper == "WARNING") return progress::kSuggest;
  return progress::kFailed;
}

}  // namespace

Scheduler::Scheduler()
    : Scheduler([](const ConfigPutBody& body) { return body.Put(config::Current().Rest); },
                &GetScheduleManager, &registry::checkerServices()) {}

Scheduler::Scheduler(PutFn put, ManagerFn manager, registry::CheckerList* checkers)
    : put_(std::move(put)), manager_(std::move(manager)), checkers_(checkers) {}

Result<> Scheduler::Init() {
  schedule_ = sqlstore::GetSchedule();
  return {};
}

Result<> Scheduler::Schedule(std::string pids, std::string_view strategy, bool save,
                             progress::AckChannel* ch) {
  (void)save;
  auto manager = manager_();
  if (!manager) return Err(std::move(manager.error()));
  auto s = (*manager)->New(strategy, std::move(pids), {WithChannel(ch)});
  if (!s) return Err(std::move(s.error()));
  // When Submit does not accept the run, nothing is started and Schedule still returns success.
  if ((*manager)->Submit(*s)) return (*manager)->Start(*s);
  return {};
}

Result<> Scheduler::Active(progress::AckChannel* ch, const std::vector<std::string>& groups,
                           const std::map<std::string, ini::Document>& documents) {
  for (const auto& group : groups) {
    auto doc = documents.find(group);
    if (doc == documents.end()) continue;
    for (const auto& section : doc->second.sections()) {
      const std::string& name = section.name();
      // Keys before the first header land in the default section, so a line such as "top = 1" is
      // never put.
      if (name == "main" || name == ini::kDefaultSection) continue;
      if (name == "tip") {
        for (const auto& key : section.keys()) {
          // Each tip is its own record, named by the value, with the key name as the description.
          progress::Send(ch, key.value, progress::kSuggest, key.name);
          log::Infof("tip key name: {}, key value: {}", key.name, key.value);
        }
      } else if (name == "schedule") {
        // A run that cannot start is reported; the rest of the profile still applies.
        for (const auto& key : section.keys()) {
          // The key name is the pid list and the value is the strategy, e.g. "41,42 = powersave".
          if (auto ok = Schedule(key.name, key.value, false, ch); !ok) {
            log::Errorf("schedule {} with {} failed: {}", key.name, key.value, ok.error());
            progress::Send(ch, group, progress::kFailed, ok.error().message());
          }
        }
      } else if (name == "check") {
        // Only a checker failure stops the walk; later sections and groups are then not applied.
        if (auto ok = RunChecks(ch, group, section); !ok) return ok;
      } else {
        ApplySettings(ch, group, section);
      }
    }
  }
  return {};
}

void Scheduler::ApplySettings(progress::AckChannel* ch, const std::string& group,
                              const ini::Section& section) {
  std::string status = "OK";
  std::vector<std::string> results;
  for (const auto& key : section.keys()) {
    auto reply = put_(ConfigPutBody{section.name(), key.name, key.value});
    if (!reply) {
      // A transport failure sets status to its message, which maps to failed, and adds nothing to
      // results. A later reply can still replace that status.
      status = reply.error().message();
      continue;
    }
    log::Infof("active parameter, key: {}, value: {}, status:{}", key.name, key.value,
               reply->Status);
    if (reply->Status == "OK") {
      results.push_back(key.name);
      continue;
    }
    results.push_back(reply->Value);
    // Once the status is ERROR, a later reply cannot replace it: ERROR then WARNING stays ERROR.
    // Otherwise the latest non-OK status wins.
    if (status != "ERROR") status = reply->Status;
  }
  // Duplicates are dropped and order is kept, so two WARNING replies with value "v" give the
  // description "v".
  progress::Send(ch, group, RecordStatus(status), Join(utils::RemoveDuplicateElement(results), ","));
}

Result<> Scheduler::RunChecks(progress::AckChannel* ch, const std::string& group,
                              const ini::Section& section) {
  const ini::Key* key = section.FindKey("check_environment");
  // The value must be exactly "on", so "On" runs nothing. A missing key or checker list also
  // returns success.
  if (key == nullptr || key->value != "on" || checkers_ == nullptr) return {};
  auto ok = registry::InitAndRunCheckers(*checkers_, ch, registry::CheckerPass::kProfileSection);
  // The failure is recorded for the group and also returned, which ends Active.
  if (!ok) progress::Send(ch, group, progress::kFailed, ok.error().message());
  return ok;
}

Scheduler& GetScheduler() {
  // The function-local static is initialised once, even with concurrent callers. The instance
  // lives for the rest of the process, and Init's result is ignored.
  static Scheduler* instance = [] {
    auto* s = new Scheduler();
    (void)s->Init();
    return s;
  }();
  return *instance;
}

}  // namespace orveld::schedule
