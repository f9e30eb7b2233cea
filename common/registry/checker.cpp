/*
 * Implements the process-wide checker registry and the two-step run of its checkers. Records sit
 * in a deque under a mutex, and Services copies out pointers to them under the lock. A deque keeps
 * its existing elements in place when appended at the end, so those pointers stay valid after
 * later registrations. InitAndRunCheckers takes one snapshot, initialises every record in it, then
 * runs the checks its pass selects.
 */
#include "common/registry/checker.h"

#include <utility>

#include "common/log/log.h"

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
  // A checker offers DisabledService by also deriving from it, so a cross-cast from the
  // CheckerInstance finds it; any other checker gives null.
  const auto* disabled = dynamic_cast<const DisabledService*>(&instance);
  return disabled != nullptr && disabled->IsCheckDisabled();
}

Result<> InitAndRunCheckers(const CheckerList& list, progress::AckChannel* ch, CheckerPass pass) {
  const auto services = list.Services();
  for (const CheckerService* s : services) {
    if (pass == CheckerPass::kProfileCheck) {
      log::Infof("initializing checker service in profile check: {}", s->Name);
    } else {
      log::Infof("initializing checker service: {}", s->Name);
    }
    if (auto ok = s->Instance->Init(); !ok) return Errf("service init failed: {}", ok.error());
  }
  // The environment pass runs the checkers that are not disabled, and both profile passes run only
  // the disabled ones; a checker whose disabled state differs from run_disabled is skipped below.
  const bool run_disabled = pass != CheckerPass::kEnvironment;
  for (const CheckerService* s : services) {
    auto* checker = dynamic_cast<CheckService*>(s->Instance.get());
    if (checker == nullptr || IsCheckDisabled(*s->Instance) != run_disabled) continue;
    // A failed check is only logged; the remaining checkers still run, and the function returns
    // success.
    if (auto ok = checker->Check(ch); !ok) {
      log::Errorf("service {} running failed, reason: {}", s->Name, ok.error());
    }
  }
  return {};
}

}  // namespace orveld::registry
