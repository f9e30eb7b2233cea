// The daemon's own time for one search step of a Tuning conversation against
// N parameters: the client's benchmark answer in, the iteration logged and
// reported to an in-process optimizer, the proposed set of N items checked
// and applied, the next benchmark request out. The parameters are skipped, so
// no script runs: what is measured is the daemon's work without the scripts.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base/channel.h"
#include "common/config/settings_testing.h"
#include "common/log/log.h"
#include "common/tuning/optimizer_testing.h"
#include "modules/server/profile/handlers.h"
#include "modules/server/profile/profile_server.h"

namespace orveld::profilesvc {
namespace {

using ::profile::TuningMessage;

// Hands the benchmark's answers to the handler and tells the benchmark when
// the handler comes back for the next one, that is when a step is done.
class SteppedClient : public TuningReader {
 public:
  Result<std::optional<TuningMessage>> Read() override {
    if (started_) done.Put(1);
    started_ = true;
    return answers.Get();
  }
  Channel<TuningMessage> answers{0};
  Channel<int> done{1};

 private:
  bool started_ = false;
};

TuningMessage Message(TuningMessage::status state, std::string content = {}) {
  TuningMessage m;
  m.set_state(state);
  m.set_content(std::move(content));
  m.mutable_tuninglog()->set_sumeval("cost=10");
  return m;
}

void BM_SearchStep(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  tuning::testing::ProjectTree tree;
  std::string yaml = "project: bench\nmaxiterations: 1000000\nobject:\n";
  std::string set;
  for (int i = 0; i < n; ++i) {
    yaml += fmt::format("  - name: k{}\n    info:\n      get: echo 1\n      set: 'true'\n      skip: true\n", i);
    set += fmt::format("{}k{}={}", i == 0 ? "" : ",", i, i);
  }
  tree.AddProject("bench.yaml", yaml);
  tuning::testing::FakeOptimizer engine;
  engine.AddPutReply(200, nlohmann::json{{"param", set}, {"message", ""}, {"rank", ""}, {"finished", false}}.dump());
  config::testing::ScopedSettings settings;
  settings.PointAt(engine.port());
  log::SetOutputForTesting([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });

  ProfileServer server{ini::Document()};
  HandlerEnv env;
  env.tuning_paths = tree.Paths();
  SteppedClient client;
  TuningSink sink([](const TuningMessage&) { return true; });
  std::thread conversation([&] {
    TuningCaller caller{"unix:", {}};
    (void)HandleTuning(server, client, sink, caller, env);
  });
  TuningMessage init = Message(TuningMessage::JobInit, "1000000");
  init.set_name("bench");
  client.answers.Put(init);
  client.done.Get();
  client.answers.Put(Message(TuningMessage::JobCreate));
  client.done.Get();

  const TuningMessage answer = Message(TuningMessage::BenchMark, "cost=10");
  for (auto _ : state) {
    client.answers.Put(answer);
    client.done.Get();
  }
  client.answers.Close();
  conversation.join();
  log::ResetForTesting();
  state.SetComplexityN(n);
}
BENCHMARK(BM_SearchStep)->RangeMultiplier(4)->Range(1, 64)->Complexity()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orveld::profilesvc
