// Project generator support: the sampled metrics and the project under
// construction as facts of the generator's rules, and the rule engine built
// from the rule file. Everything runs on the task of the call that generates;
// each call has its own facts and engine, so nothing here locks.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/expr/decode.h"
#include "common/project/project.h"
#include "common/progress/progress.h"
#include "common/rules/rules.h"

namespace orveld::tuning {

/// Firings after which a run of the generator's rules fails.
inline constexpr int kMaxRuleCycles = 5000;

/// The metrics of one sample, as the fact "TuningData"; a field is read by
/// its name (TuningData.Cutil). Missing metrics are 0.
struct TuningData final : rules::Fact {
  double CacheMissRatio = 0, DtlbLoadMissRatio = 0, Ipc = 0, ItlbLoadMissRatio = 0, Migrations = 0,
         MemoryBound = 0, Mpki = 0, Sbpc = 0, Sbpi = 0, StorageUtil = 0, TotalUtil = 0, AquSz = 0, Cswchs = 0,
         Cutil = 0, Errs = 0, Ifutil = 0, IoBi = 0, IoBo = 0, Iowait = 0, Irq = 0, Ldavg1 = 0, Ldavg5 = 0,
         MemorySwpt = 0, Nice = 0, PlistSz = 0, Procs = 0, ProcsB = 0, ProcsR = 0, RMbs = 0, WMbs = 0, RAwait = 0,
         WAwait = 0, RareqSz = 0, WareqSz = 0, Rrqm = 0, Wrqm = 0, Rs = 0, Ws = 0, RunqSz = 0, RxKbs = 0,
         RxPcks = 0, TxKbs = 0, TxPcks = 0, Soft = 0, Steal = 0, Sys = 0, SystemCs = 0, SystemIn = 0, User = 0,
         Util = 0, UtilCpu = 0, UtilSwap = 0;

  /// One field with the sample key it is decoded from.
  struct Metric {
    std::string_view field;
    std::string_view key;
    double TuningData::*member;
  };
  /// The fields in their order.
  static std::span<const Metric> Metrics();

  /// Fills the fields from a collection's data: each field takes the value of
  /// its key (matched exactly, else without regard to case); other keys are
  /// ignored; a value that is not a number fails.
  Result<> Decode(const expr::Json& data);

  /// "{CacheMissRatio:0 DtlbLoadMissRatio:0.5 ...}", as log lines show it.
  std::string Text() const;

  std::optional<expr::Value> Field(std::string_view name) const override;
  /// TuningData has no method.
  Result<> Call(std::string_view name, std::span<const expr::Value> args) override;
};

/// The loaded projects and the project under construction, as the fact
/// "TuningFile"; the rules call AppendObject("name").
class TuningFile final : public rules::Fact {
 public:
  /// `prjs` receives the loaded projects; `ch` (may be null) carries the
  /// progress records. All three must outlive the TuningFile.
  TuningFile(std::vector<project::YamlPrjSvr>& prjs, project::YamlPrjSvr& prj_srv, progress::AckChannel* ch,
             std::string project_dir = std::string(project::kProjectDir))
      : prjs(prjs), PrjSrv(prj_srv), ch(ch), project_dir_(std::move(project_dir)) {}

  std::vector<project::YamlPrjSvr>& prjs;
  project::YamlPrjSvr& PrjSrv;
  progress::AckChannel* ch;

  /// Appends every project of the project directory to prjs, or fails with
  /// "load %s faild, err: %v" for the first file that cannot be loaded.
  Result<> Load();

  /// Appends to PrjSrv the first object of that name in load order (the
  /// record is shared with its project) and reports it, or reports that no
  /// project has it. Each report waits until the channel's receiver takes it.
  void AppendObject(std::string_view name);

  /// Writes PrjSrv as YAML to `path` (created with mode 0600, or replaced).
  Result<> Save(const std::string& path) const;

  /// TuningFile has no field for the rules.
  std::optional<expr::Value> Field(std::string_view name) const override;
  /// AppendObject with one text argument.
  Result<> Call(std::string_view name, std::span<const expr::Value> args) override;

 private:
  std::string project_dir_;
};

/// The facts, the runner and the rules of one generation.
struct RuleEngine {
  rules::DataContext DataContext;
  std::optional<rules::Runner> Runner;
  rules::KnowledgeBase KnowledgeBase;

  /// Adds a fact under `name`; the fact must outlive the engine.
  Result<> AddContext(std::string name, rules::Fact& fact);
  /// Runs the rules over the facts.
  Result<> Execute();
};

/// The engine of the rule file at `path`; nothing when the file is missing or
/// its rules cannot be built (the cause goes to the log only).
std::optional<RuleEngine> NewRuleEngine(const std::string& path);

}  // namespace orveld::tuning
