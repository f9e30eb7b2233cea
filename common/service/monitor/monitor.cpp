/*
 * Implements the start-up monitor. Run waits for the analysis service and makes sure the checker
 * directory exists. For each item of the [monitor] module setting, it asks the service to write
 * "<item>.xml" into that directory, then re-applies the recorded active profile through
 * ActiveProfile. A malformed item or a failed collection is logged and skipped. Failures while
 * waiting, creating the directory or applying the profile are returned. The stop token is checked
 * before each item and before the profile step.
 */
#include "common/service/monitor/monitor.h"

#include "common/base/text.h"
#include "common/config/config.h"
#include "common/log/log.h"
#include "common/models/monitor.h"
#include "common/profile/activate.h"
#include "common/profile/profile.h"
#include "common/sqlstore/sqlstore.h"
#include "common/utils/path.h"

namespace orveld::monitors {

std::vector<std::string> ModuleItems(const std::string& list) {
  std::vector<std::string> items = Split(list, ',');
  // Blanks are trimmed, so "cpu_topo, mem_topo" yields "cpu_topo" and "mem_topo". An empty item
  // stays and is later rejected by SplitModuleItem.
  for (std::string& item : items) item = std::string(Trim(item, " \t\r\n"));
  return items;
}

Result<> Monitor::Run(std::stop_token stop) {
  if (auto r = utils::WaitForPyservice(config::Current().Rest.analysis.host,
                                       config::Current().Rest.analysis.port); !r) {
    log::Errorf("waiting for pyservice failed: {}", r.error());
    return r;
  }
  auto exists = utils::PathExist(kCheckerDir);
  if (!exists) return Err(exists.error());
  if (!*exists) {
    if (auto r = utils::CreateDir(kCheckerDir, 0750); !r) return r;
  }
  std::string list;
  if (cfg_ != nullptr) {
    if (const ini::Section* s = cfg_->Raw.Find("monitor")) list = s->Value("module");
  }
  // A missing section or key also leaves the list empty. Run then succeeds without re-applying the
  // profile.
  if (list.empty()) {
    log::Error("module conf is empty string");
    return {};
  }
  for (const std::string& item : ModuleItems(list)) {
    if (stop.stop_requested()) return {};
    auto parts = SplitModuleItem(item);
    if (!parts) {
      log::Errorf("module format {} is not corrent!", item);
      continue;
    }
    // kCheckerDir already ends with a slash, so plain concatenation gives "<dir>cpu_topo.xml".
    std::string path = std::string(kCheckerDir) + item + ".xml";
    if (auto r = models::MonitorGet(config::Current().Rest, parts->first, parts->second, "xml",
                                    path, "");
        !r) {
      log::Errorf("collect module {} failed, error: {}", item, r.error());
    }
  }
  if (stop.stop_requested()) return {};
  return ActiveProfile();
}

Result<> ActiveProfile() {
  auto logs = sqlstore::GetProfileLogs();
  if (!logs) return Err(logs.error());
  // Zero entries and several entries are both treated as nothing to restore, not as errors.
  if (logs->size() != 1) {
    log::Warnln("no active profile or more than 1 active profile");
    return {};
  }
  // The merged profile is applied even when part of it no longer loads.
  auto loaded = profile::LoadFromProfile(logs->front().ProfileID);
  return profile::RollbackActive(loaded.first, nullptr);
}

std::optional<std::pair<std::string, std::string>> SplitModuleItem(const std::string& item) {
  size_t us = item.find('_');
  // Exactly one underscore is needed. "a_b_c", "cpu" and "" give nullopt, while "_x" passes with
  // an empty first part.
  if (item.empty() || us == std::string::npos || item.find('_', us + 1) != std::string::npos) {
    return std::nullopt;
  }
  return std::make_pair(item.substr(0, us), item.substr(us + 1));
}

std::unique_ptr<registry::DaemonInstance> NewMonitor() { return std::make_unique<Monitor>(); }

}  // namespace orveld::monitors
