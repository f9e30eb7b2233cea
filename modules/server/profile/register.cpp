// The plug-in's initialiser: registers the hardware checkers, then declares
// the profile service "opt.profile" in the daemon's service table, while the
// daemon opens the plug-in. The service's start-up, before the daemon serves,
// first removes what an earlier daemon's calls left when it was killed.
#include <cstdio>

#include "common/checker/checker.h"
#include "common/log/log.h"
#include "common/service/service.h"
#include "common/utils/compress.h"
#include "common/utils/path.h"
#include "common/utils/utils.h"
#include "modules/server/profile/handlers.h"
#include "modules/server/profile/profile_server.h"

namespace {

// Analysis' named pipes, Training's archive directories and the collections'
// data directories, by the names the daemon gives them; nothing else.
void RemoveLeftovers() {
  const orveld::profilesvc::HandlerEnv env;
  std::vector<std::string> removed = orveld::utils::RemoveNamedPipes(env.pipe_dir);
  for (auto more : {orveld::utils::RemovePrivateDirs(env.archive_dir, orveld::utils::kArchiveDirPrefix),
                    orveld::utils::RemovePrivateDirs(std::string(orveld::profilesvc::kDataDir), orveld::profilesvc::kDataDirPrefix)}) {
    removed.insert(removed.end(), more.begin(), more.end());
  }
  for (const std::string& path : removed) orveld::log::Infof("removed {}, left by an earlier run", path);
}

const bool kDeclared = [] {
  orveld::checker::RegisterCheckers();
  orveld::module::ProfileService decl;
  decl.Name = "opt.profile";
  decl.Desc = "opt profile module";
  decl.NewInst = [](const orveld::module::Context& ctx, const std::vector<std::any>& args) {
    RemoveLeftovers();
    return orveld::profilesvc::NewProfileServer(ctx, args);
  };
  if (auto r = orveld::module::AddService(std::move(decl)); !r) {
    std::printf("Failed to load service project : %s\n", r.error().message().c_str());
    std::fflush(stdout);
    return false;
  }
  orveld::log::Info("load profile service successfully\n");
  return true;
}();
}  // namespace
