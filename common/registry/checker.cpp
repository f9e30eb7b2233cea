#include "common/registry/checker.h"

#include <utility>

namespace orveld::registry {

CheckerInstance::~CheckerInstance() = default;
CheckService::~CheckService() = default;
DisabledService::~DisabledService() = default;

void CheckerList::Register(std::string name, std::unique_ptr<CheckerInstance> instance) {
  std::lock_guard lock(mu_);
  services_.push_back(CheckerService{std::move(name), std::move(instance)});
}

std::vector<const CheckerService*> CheckerList::Services() const {
  std::lock_guard lock(mu_);
  std::vector<const CheckerService*> out;
  out.reserve(services_.size());
  for (const CheckerService& s : services_) out.push_back(&s);
  return out;
}

CheckerList& checkerServices() {
  // A function-local object, so registrations from static initialisers of
  // other translation units never find it unconstructed.
  static CheckerList list;
  return list;
}

void RegisterCheckerService(std::string name, std::unique_ptr<CheckerInstance> instance) {
  checkerServices().Register(std::move(name), std::move(instance));
}

std::vector<const CheckerService*> CheckerServices() { return checkerServices().Services(); }

bool IsCheckDisabled(const CheckerInstance& instance) {
  const auto* disabled = dynamic_cast<const DisabledService*>(&instance);
  return disabled != nullptr && disabled->IsCheckDisabled();
}

}  // namespace orveld::registry
