#include "common/service/monitor/monitor.h"

#include "common/config/config.h"
#include "common/log/log.h"
#include "common/utils/path.h"

namespace orveld::monitors {

std::vector<std::string> ModuleItems(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = item.find_first_not_of(" \t\r\n");
    size_t e = item.find_last_not_of(" \t\r\n");
    items.push_back(b == std::string::npos ? std::string() : item.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

Result<> Monitor::Run() {
  if (auto r = utils::WaitForPyservice(); !r) {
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
  if (list.empty()) {
    log::Error("module conf is empty string");
    return {};
  }
  // Collection of the description files and the re-activation of the
  // recorded profile come with the profile library.
  return {};
}

std::unique_ptr<registry::DaemonInstance> NewMonitor() { return std::make_unique<Monitor>(); }

}  // namespace orveld::monitors
