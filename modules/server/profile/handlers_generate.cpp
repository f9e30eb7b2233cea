// Generate: samples the system once, lets the generator's rules pick
// parameters of the existing tuning projects, and writes them as a new
// project file named after the request.
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "common/expr/decode.h"
#include "common/log/log.h"
#include "common/profile/files.h"
#include "common/project/project.h"
#include "common/tuning/tuning_rules.h"
#include "common/base/path_name.h"
#include "modules/server/profile/handlers.h"
#include "modules/server/profile/profile_server.h"

namespace orveld::profilesvc {

Result<> HandleGenerate(ProfileServer& server, const ::profile::ProfileInfo& req, AckSink& sink,
                        const HandlerEnv& env) {
  // The name becomes the project file's name.
  if (auto ok = profile::CheckPathElement("project name", req.name()); !ok) return ok;

  progress::AckChannel ch;
  auto forward = Forward(ch, sink);
  auto send = [&sink](std::string text) { (void)sink.Send(progress::Make(std::move(text))); };

  send("1.Start to analysis the system bottleneck");
  Result<RespCollectorPost> collected;
  {
    // Only the reply's metrics are used; the data file goes with the turn.
    auto turn = server.TakeDataTurn(env.cancelled);
    if (!turn) return Err(std::move(turn.error()));
    collected = server.collection("", turn->file.path());
  }
  if (!collected) return Err(std::move(collected.error()));
  const expr::Json data = collected->Data;
  log::Infof("collect data response body is: {{Path:{} Data:{}}}", collected->Path, expr::ValueText(data));

  send("2.Finding potential tuning parameters");
  tuning::TuningData metrics;
  if (auto decoded = metrics.Decode(data); !decoded) return decoded;
  log::Infof("decode to structure is: {}", metrics.Text());

  auto engine = tuning::NewRuleEngine(env.rules_file);
  if (!engine) return Err("create rules engine failed");

  std::vector<project::YamlPrjSvr> loaded;
  project::YamlPrjSvr generated{.Project = req.name(), .Object = {}, .Maxiterations = 20, .Startworkload = {},
                                .Stopworkload = {}};
  tuning::TuningFile file(loaded, generated, &ch, env.tuning_dir);
  if (auto ok = file.Load(); !ok) return ok;
  if (auto ok = engine->AddContext("TuningData", metrics); !ok) return ok;
  if (auto ok = engine->AddContext("TuningFile", file); !ok) return ok;
  if (auto ok = engine->Execute(); !ok) return ok;

  if (generated.Object.empty()) {
    send("   No tuning parameters founed");
    return {};
  }
  const std::string path = JoinPath(env.tuning_dir, req.name() + ".yaml");
  if (auto ok = StillWanted(env, "tuning project not written"); !ok) return ok;
  log::Infof("generate tuning file: {}", path);
  if (auto ok = file.Save(path); !ok) return ok;
  send(fmt::format("3. Generate tuning project: {}\n    project name: {}", path, req.name()));
  return {};
}

}  // namespace orveld::profilesvc
