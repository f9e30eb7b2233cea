/*
 * Maps the 52 sampled metric keys onto TuningData's double fields through one table, kMetrics,
 * which Metrics, Decode, Text and Field all walk, so field order and key spelling are kept in one
 * place. TuningFile loads the generator's projects into the caller's vector, appends matching
 * object records to the caller's PrjSrv when the rules call AppendObject, and writes PrjSrv out as
 * YAML. RuleEngine holds the named facts, a runner limited to kMaxRuleCycles firings, and the
 * rules that NewRuleEngine loads from a file. Load has to run before the rules fire, or
 * AppendObject finds nothing, and every fact has to be added before Execute.
 */
#include "common/tuning/tuning_rules.h"

#include <fcntl.h>

#include <array>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/utils/utils.h"

namespace orveld::tuning {
namespace {

using M = TuningData::Metric;
// Each entry ties a field name (what rules and Field use) to a sample key (what Decode matches)
// and to the member it fills. The order of the entries sets the order of Text. A new field needs
// an entry here and a new count in the static_assert.
constexpr std::array kMetrics = {
    M{"CacheMissRatio", "PERF.STAT.CACHE-MISS-RATIO", &TuningData::CacheMissRatio},
    M{"DtlbLoadMissRatio", "PERF.STAT.DTLB-LOAD-MISS-RATIO", &TuningData::DtlbLoadMissRatio},
    M{"Ipc", "PERF.STAT.IPC", &TuningData::Ipc},
    M{"ItlbLoadMissRatio", "PERF.STAT.ITLB-LOAD-MISS-RATIO", &TuningData::ItlbLoadMissRatio},
    M{"Migrations", "PERF.STAT.migrations", &TuningData::Migrations},
    M{"MemoryBound", "MEMORY-BOUND", &TuningData::MemoryBound},
    M{"Mpki", "PERF.STAT.MPKI", &TuningData::Mpki},
    M{"Sbpc", "PERF.STAT.SBPC", &TuningData::Sbpc},
    M{"Sbpi", "PERF.STAT.SBPI", &TuningData::Sbpi},
    M{"StorageUtil", "STORAGE.STAT.util", &TuningData::StorageUtil},
    M{"TotalUtil", "MEM.BANDWIDTH.Total_Util", &TuningData::TotalUtil},
    M{"AquSz", "STORAGE.STAT.aqu-sz", &TuningData::AquSz},
    M{"Cswchs", "SYS.TASKS.cswchs", &TuningData::Cswchs},
    M{"Cutil", "CPU.STAT.cutil", &TuningData::Cutil},
    M{"Errs", "NET.STAT.errs", &TuningData::Errs},
    M{"Ifutil", "NET.STAT.ifutil", &TuningData::Ifutil},
    M{"IoBi", "MEM.VMSTAT.io.bi", &TuningData::IoBi},
    M{"IoBo", "MEM.VMSTAT.io.bo", &TuningData::IoBo},
    M{"Iowait", "CPU.STAT.iowait", &TuningData::Iowait},
    M{"Irq", "CPU.STAT.irq", &TuningData::Irq},
    M{"Ldavg1", "SYS.LDAVG.ldavg-1", &TuningData::Ldavg1},
    M{"Ldavg5", "SYS.LDAVG.ldavg-5", &TuningData::Ldavg5},
    M{"MemorySwpt", "MEM.VMSTAT.memory.swpt", &TuningData::MemorySwpt},
    M{"Nice", "CPU.STAT.nice", &TuningData::Nice},
    M{"PlistSz", "SYS.LDAVG.plist-sz", &TuningData::PlistSz},
    M{"Procs", "SYS.TASKS.procs", &TuningData::Procs},
    M{"ProcsB", "MEM.VMSTAT.procs.b", &TuningData::ProcsB},
    M{"ProcsR", "MEM.STAT.procs.r", &TuningData::ProcsR},
    M{"RMbs", "STORAGE.STAT.rMBs", &TuningData::RMbs},
    M{"WMbs", "STORAGE.STAT.wMBs", &TuningData::WMbs},
    M{"RAwait", "STORAGE.STAT.r_await", &TuningData::RAwait},
    M{"WAwait", "STORAGE.STAT.w_await", &TuningData::WAwait},
    M{"RareqSz", "STORAGE.STAT.rareq-sz", &TuningData::RareqSz},
    M{"WareqSz", "STORAGE.STAT.wareq-sz", &TuningData::WareqSz},
    M{"Rrqm", "STORAGE.STAT.rrqm", &TuningData::Rrqm},
    M{"Wrqm", "STORAGE.STAT.wrqm", &TuningData::Wrqm},
    M{"Rs", "STORAGE.STAT.rs", &TuningData::Rs},
    M{"Ws", "STORAGE.STAT.ws", &TuningData::Ws},
    M{"RunqSz", "SYS.LDAVG.runq-sz", &TuningData::RunqSz},
    M{"RxKbs", "NET.STAT.rxkBs", &TuningData::RxKbs},
    M{"RxPcks", "NET.STAT.rxpcks", &TuningData::RxPcks},
    M{"TxKbs", "NET.STAT.txkBs", &TuningData::TxKbs},
    M{"TxPcks", "NET.STAT.txpcks", &TuningData::TxPcks},
    M{"Soft", "CPU.STAT.soft", &TuningData::Soft},
    M{"Steal", "CPU.STAT.steal", &TuningData::Steal},
    M{"Sys", "CPU.STAT.sys", &TuningData::Sys},
    M{"SystemCs", "MEM.VMSTAT.system.cs", &TuningData::SystemCs},
    M{"SystemIn", "MEM.VMSTAT.system.in", &TuningData::SystemIn},
    M{"User", "CPU.STAT.usr", &TuningData::User},
    M{"Util", "CPU.STAT.util", &TuningData::Util},
    M{"UtilCpu", "MEM.VMSTAT.util.cpu", &TuningData::UtilCpu},
    M{"UtilSwap", "MEM.VMSTAT.util.swap", &TuningData::UtilSwap},
};
// Fails the build when an entry is added or dropped without the count being changed.
static_assert(kMetrics.size() == 52);

}  // namespace

// A view of the static table, so it stays valid for the whole program.
std::span<const TuningData::Metric> TuningData::Metrics() { return kMetrics; }

Result<> TuningData::Decode(const expr::Json& data) {
  // Pairs each key with a pointer into this object; the pointers are used only for the length of
  // this call.
  std::array<expr::Member, kMetrics.size()> members;
  for (std::size_t i = 0; i < kMetrics.size(); ++i) members[i] = {kMetrics[i].key, &(this->*kMetrics[i].member)};
  // The "TuningData" name is the prefix of field paths in error messages, as in
  // "TuningData.CPU.STAT.cutil".
  return expr::Decode(data, "TuningData", members);
}

std::string TuningData::Text() const {
  std::string out = "{";
  for (const Metric& m : kMetrics) {
    // out holds only "{" until the first entry is written, so a space goes before every entry but
    // the first, e.g. "{CacheMissRatio:0.25 DtlbLoadMissRatio:0 ...}".
    if (out.size() > 1) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}:{}", m.field, this->*m.member);
  }
  out += '}';
  return out;
}

// A linear scan that compares field names exactly, with case; unknown names give nullopt.
std::optional<expr::Value> TuningData::Field(std::string_view name) const {
  for (const Metric& m : kMetrics) {
    if (m.field == name) return expr::Value::Number(this->*m.member);
  }
  return std::nullopt;
}

// Fails for every name and ignores the arguments.
Result<> TuningData::Call(std::string_view name, std::span<const expr::Value>) {
  return Errf("TuningData has no method {}", name);
}

// On failure the loader's error is returned unchanged and nothing is added to prjs. On success
// each project is moved to the end, so earlier entries stay and load order is kept.
Result<> TuningFile::Load() {
  auto loaded = project::LoadProjects(project::Loader::kGenerator, project_dir_);
  if (!loaded) return Err(std::move(loaded.error()));
  for (project::YamlPrjSvr& p : *loaded) prjs.push_back(std::move(p));
  return {};
}

// Returns after the first match, so later projects holding the same name are ignored. Calling it
// again with a name already in PrjSrv appends that record once more.
void TuningFile::AppendObject(std::string_view name) {
  log::Infof("append {} object to dest tuning file", name);
  for (const project::YamlPrjSvr& p : prjs) {
    for (const auto& obj : p.Object) {
      if (obj->Name != name) continue;
      PrjSrv.Object.push_back(obj);
      log::Infof("find object: {}", name);
      progress::Send(ch, fmt::format("   appending parameter: {}", name));
      return;
    }
  }
  // Reached only when no loaded project has the name; PrjSrv is left as it was.
  progress::Send(ch, fmt::format("   appending parameter: {}, but not founded", name));
}

Result<> TuningFile::Save(const std::string& path) const {
  // An encoding error returns before the file is touched.
  auto text = project::EncodeYaml(PrjSrv);
  if (!text) return Err(std::move(text.error()));
  log::Debugf("data content: {}", *text);
  // O_TRUNC replaces longer old content whole. As with open, 0600 applies only when the file is
  // created.
  if (auto written = utils::WriteFile(path, *text, 0600, O_WRONLY | O_CREAT | O_TRUNC); !written) {
    log::Errorf("{}", written.error());
    return written;
  }
  return {};
}

std::optional<expr::Value> TuningFile::Field(std::string_view) const { return std::nullopt; }

// Succeeds even when the name is not found; that case is only reported on the channel.
Result<> TuningFile::Call(std::string_view name, std::span<const expr::Value> args) {
  if (name != "AppendObject") return Errf("TuningFile has no method {}", name);
  // The argument must be exactly one text value, so a number or a second argument fails before
  // anything is appended.
  if (args.size() != 1 || args[0].kind != expr::Value::Kind::kText) {
    return Err("AppendObject takes one text argument, the parameter name");
  }
  AppendObject(args[0].text);
  return {};
}

Result<> RuleEngine::AddContext(std::string name, rules::Fact& fact) {
  return DataContext.Add(std::move(name), fact);
}

Result<> RuleEngine::Execute() {
  // A default-constructed RuleEngine has no runner, so Execute fails instead of dereferencing an
  // empty optional.
  if (!Runner) return Err("the rule engine is missing");
  return Runner->Run(DataContext, KnowledgeBase);
}

std::optional<RuleEngine> NewRuleEngine(const std::string& path) {
  // A load failure is logged and then dropped, so callers only see nullopt.
  auto knowledge = rules::KnowledgeBase::LoadFile(path);
  if (!knowledge) {
    log::Errorf("cannot build the rules: {}", knowledge.error());
    return std::nullopt;
  }
  // The data context starts empty; facts are added afterwards with AddContext.
  RuleEngine engine{{}, rules::Runner(kMaxRuleCycles), std::move(*knowledge)};
  return engine;
}

}  // namespace orveld::tuning
