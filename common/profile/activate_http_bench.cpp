// A profile activation of N settings (a backup and a setting request each)
// against an in-process keep-alive service, with and without a
// ConnectionScope. The fake service sends each reply in one write: a reply
// written in two pieces without TCP_NODELAY waits for the client's delayed
// acknowledgement, about 40 ms per request on a kept-alive connection.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/config/settings_testing.h"
#include "common/http/http.h"
#include "common/http/test_server.h"
#include "common/log/log.h"
#include "common/profile/activate.h"
#include "common/progress/progress.h"
#include "common/schedule/scheduler.h"

namespace orveld::profile {
namespace {

// Backup and Active of one [sysctl] section of N settings through the
// scheduler; the history table is a no-op. Argument 2: 1 when the activation
// runs inside a ConnectionScope, as the daemon's activations do.
void BM_ActivateSettings(benchmark::State& state) {
  // Without a scope every request has its own connection, which the service
  // closes after the reply.
  std::optional<http::testing::TestServer> service;
  if (state.range(1)) {
    service.emplace(http::testing::TestServer::KeepAlive{});
  } else {
    service.emplace();
  }
  service->SetReply(200, R"({"status":"OK","value":"60"})");
  config::testing::ScopedSettings settings;
  settings.PointAt(service->port());
  std::string text = "[sysctl]\n";
  for (int i = 0; i < state.range(0); ++i) text += fmt::format("kernel.key{} = {}\n", i, i);
  auto doc = std::make_shared<ini::Document>(*ini::Document::Parse(text));
  char root[] = "/tmp/activate_http_bench.XXXXXX";
  if (::mkdtemp(root) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  ActivationEnv env;
  env.backup_root = root;
  env.insert_log = [](const sqlstore::ProfileLog&) -> Result<> { return {}; };
  env.property_item = [](std::string_view) -> Result<std::string> { return std::string("SYSCTL"); };
  schedule::Scheduler scheduler(
      [](const models::ConfigPutBody& b) { return b.Put(config::Current().Rest); }, nullptr,
      nullptr);
  env.apply = [&](progress::AckChannel* ch, const std::vector<std::string>& groups,
                  const std::map<std::string, ini::Document>& docs) {
    return scheduler.Active(ch, groups, docs);
  };
  log::SetOutputForTesting([](std::string_view) {});
  for (auto _ : state) {
    std::optional<http::ConnectionScope> scope;
    if (state.range(1)) scope.emplace();
    auto p = Profile::Create("bench", "bench", doc);
    auto plan = PlanActivation(p, env);
    if (!plan || !Backup(p, *plan, env)) {
      state.SkipWithError("backup failed");
      break;
    }
    if (!Active(p, *plan, nullptr, env)) state.SkipWithError("active failed");
  }
  log::ResetForTesting();
  std::filesystem::remove_all(root);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ActivateSettings)
    ->ArgsProduct({{40, 400, 4000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace orveld::profile
