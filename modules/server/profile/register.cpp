// The plug-in's initialiser: registers the hardware checkers, then declares
// the profile service "opt.profile" in the daemon's service table, while the
// daemon opens the plug-in.
#include <cstdio>

#include "common/checker/checker.h"
#include "common/log/log.h"
#include "common/service/service.h"
#include "modules/server/profile/profile_server.h"

namespace {
const bool kDeclared = [] {
  orveld::checker::RegisterCheckers();
  orveld::module::ProfileService decl;
  decl.Name = "opt.profile";
  decl.Desc = "opt profile module";
  decl.NewInst = orveld::profilesvc::NewProfileServer;
  if (auto r = orveld::module::AddService(std::move(decl)); !r) {
    std::printf("Failed to load service project : %s\n", r.error().message().c_str());
    std::fflush(stdout);
    return false;
  }
  orveld::log::Info("load profile service successfully\n");
  return true;
}();
}  // namespace
