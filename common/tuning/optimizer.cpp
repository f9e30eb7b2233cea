#include "common/tuning/optimizer.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/base/format.h"
#include "common/base/number.h"
#include "common/base/text.h"
#include "common/config/config.h"
#include "common/http/http.h"
#include "common/log/log.h"
#include "common/tuning/sync.h"
#include "common/tuning/tuning_log.h"
#include "common/utils/utils.h"

namespace orveld::tuning {

namespace {

using ::profile::TuningMessage;

// Record forms of the optimizer bodies for the log lines.
std::string RecordText(const models::Knob& k) {
  return fmt::format("{{Dtype:{} Name:{} Options:{} Type:{} Range:{} Items:{} Step:{} Ref:{}}}", k.Dtype,
                     k.Name, ListText(k.Options), k.Type, ListText(k.Range), ListText(k.Items), k.Step,
                     k.Ref);
}

std::string RecordText(const models::OptimizerPostBody& b) {
  std::vector<std::string> knobs;
  for (const auto& k : b.Knobs) knobs.push_back(RecordText(k));
  std::vector<std::string> xref;
  for (const auto& x : b.Xref) xref.push_back(ListText(x));
  return fmt::format(
      "{{MaxEval:{} Knobs:{} Engine:{} RandomStarts:{} Xref:{} Yref:{} FeatureFilter:{} SplitCount:{} "
      "Noise:{} SelFeature:{} PrjName:{}}}",
      b.MaxEval, ListText(knobs), b.Engine, b.RandomStarts, ListText(xref), ListText(b.Yref),
      b.FeatureFilter, b.SplitCount, b.Noise, b.SelFeature, b.PrjName);
}

std::string RecordText(const models::RespPostBody& r) {
  return fmt::format("{{TaskID:{} Status:{} Message:{} Iters:{}}}", r.TaskID, r.Status, r.Message, r.Iters);
}

std::string RecordText(const models::OptimizerPutBody& b) {
  return fmt::format("{{Iterations:{} Value:{}}}", b.Iterations, b.Value);
}

std::string RecordText(const models::RespPutBody& r) {
  return fmt::format("{{Param:{} Message:{} Rank:{} Finished:{}}}", r.Param, r.Message, r.Rank, r.Finished);
}

std::string RecordText(const project::YamlPrjSvr& p) {
  std::vector<std::string> names;
  for (const auto& obj : p.Object) names.push_back(obj->Name);
  return fmt::format("{{Project:{} Object:{} Maxiterations:{} Startworkload:{} Stopworkload:{}}}", p.Project,
                     ListText(names), p.Maxiterations, p.Startworkload, p.Stopworkload);
}

// Every text the search sends holds the client's or the engine's bytes:
// valid UTF-8 and bounded, as the records carry them.
void Put(MessageQueue* msgs, TuningMessage::status state, std::string_view content = {}) {
  TuningMessage msg;
  msg.set_state(state);
  msg.set_content(OutsideText(content));
  Report(msgs, std::move(msg));
}

void Display(MessageQueue* msgs, std::string_view text) { Put(msgs, TuningMessage::Display, text); }

constexpr std::string_view kNothingEvaluated =
    "\n No parameter set was applied and evaluated: the parameters keep the values they had.\n";

// Number of name=value items of a parameter set.
std::size_t ParamCount(std::string_view set) {
  std::size_t n = 0;
  for (const std::string& item : Split(set, ',')) n += item.empty() ? 0 : 1;
  return n;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t pos = 0;;) {
    std::size_t hit = text.find(from, pos);
    out += text.substr(pos, hit - pos);
    if (hit == std::string_view::npos) return out;
    out += to;
    pos = hit + from.size();
  }
}

// Task URLs whose delete failed, deleted again at the next search start so
// that a task the engine did not free is not left open for hours. The oldest
// is dropped beyond kMaxPending: each retry may take the clean-up limit.
class PendingDeletes {
 public:
  static constexpr std::size_t kMaxPending = 8;

  void Add(std::string_view url) {
    std::lock_guard lock(mu_);
    if (std::find(urls_.begin(), urls_.end(), url) != urls_.end()) return;
    if (urls_.size() >= kMaxPending) urls_.erase(urls_.begin());
    urls_.emplace_back(url);
  }
  void Remove(std::string_view url) {
    std::lock_guard lock(mu_);
    std::erase(urls_, url);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(urls_, {});
  }
  std::vector<std::string> Urls() {
    std::lock_guard lock(mu_);
    return urls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> urls_;
};

PendingDeletes& Pending() {
  static PendingDeletes pending;
  return pending;
}

Result<> NoProject() { return Err("no tuning project has been loaded for this search"); }

// A task id goes into the task URL: it must stay one path segment of it.
bool IsPathSegment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (!unreserved) return false;
  }
  return true;
}

}  // namespace

Result<> CheckServerPrj(std::string_view names, Optimizer& o) {
  log::Infof("client ask project: {}", names);
  std::set<std::string, std::less<>> wanted;
  for (const std::string& name : Split(names, ',')) wanted.emplace(Trim(name));

  auto projects = project::LoadProjects(project::Loader::kSearch, o.paths.project_dir);
  if (!projects) return Err(std::move(projects.error()));
  for (project::YamlPrjSvr& prj : *projects) {
    if (!wanted.contains(prj.Project)) continue;
    log::Infof("find Project:{}", prj.Project);
    if (!o.Prj) {
      o.Prj = std::make_shared<project::YamlPrjSvr>(std::move(prj));
    } else {
      o.Prj->MergeProject(prj);
    }
  }
  if (!o.Prj) return Errf("project:{} not found", names);
  log::Debugf("optimizer objects: {}", RecordText(*o.Prj));
  o.Percentage = 0.6;
  return {};
}

Result<> Optimizer::InitTuned(MessageQueue* msgs, StopQueue* stop) {
  if (!Prj) return NoProject();
  FeatureFilter = false;
  auto count = ParseNumber<std::int32_t>(Content);
  if (!count) return Err(std::move(count.error()));
  log::Infof("begin to dynamic optimizer search, client ask iterations:{}", *count);

  MaxIter = static_cast<std::int32_t>(*count);
  if (MaxIter > Prj->Maxiterations) {
    MaxIter = Prj->Maxiterations;
    log::Infof("project:{} max iterations:{}", Prj->Project, Prj->Maxiterations);
    Display(msgs, fmt::format("server project {} max iterations {}\n", Prj->Project, Prj->Maxiterations));
  }
  if (auto ok = startLogAndBackup(msgs); !ok) return ok;
  if (auto ok = createOptimizerTask(msgs, MaxIter, Engine); !ok) return ok;
  Content.clear();
  return DynamicTuned(msgs, stop);
}

Result<> Optimizer::startLogAndBackup(MessageQueue* msgs) {
  if (auto ok = StartLog(); !ok) return ok;
  // Once per conversation, before anything is applied: a later cycle would
  // save the set an earlier one applied instead of the values from before.
  if (BackupFlag) return {};
  return Backup(msgs);
}

Result<> Optimizer::InitFeatureSel(MessageQueue* msgs, StopQueue* stop) {
  if (!Prj) return NoProject();
  FeatureFilter = true;
  FeatureFilterEnable = true;
  if (auto ok = startLogAndBackup(msgs); !ok) return ok;
  if (auto ok = createOptimizerTask(msgs, FeatureFilterIters, FeatureFilterEngine); !ok) return ok;
  Content.clear();
  return DynamicTuned(msgs, stop);
}

Result<> Optimizer::createOptimizerTask(MessageQueue* msgs, std::int32_t iters, std::string_view engine) {
  if (!Prj) return NoProject();
  // A client that starts a cycle while one is open (JobCreate twice, or
  // JobRestart mid-search) would otherwise leave the earlier task open in the
  // engine: only the newest is deleted when the conversation ends.
  if (auto ok = DeleteTask(); !ok) return ok;
  DeletePendingTasks();
  TaskKnobs.clear();
  TaskIters = iters;
  Answered = 0;
  Applied = false;
  ProposalOut = false;
  FinalSet.clear();
  FinalEval.clear();
  FinalValue.reset();
  models::OptimizerPostBody body;
  if (Restart || (FeatureFilterEnable && !FeatureFilter)) {
    if (auto ok = readTuningLog(body); !ok) return ok;
  }
  if (Restart && static_cast<std::size_t>(std::max(iters, 0)) <= body.Xref.size()) {
    return Err("create task failed for client ask iters less than tuning history");
  }
  // The engine counts from where the first report says the search stands.
  TaskStart = Iter;
  const config::Settings& settings = config::Current();
  body.MaxEval = iters;
  body.Engine = std::string(engine);
  body.RandomStarts = RandomStarts;
  body.FeatureFilter = FeatureFilter;
  body.SplitCount = SplitCount;
  body.SelFeature = settings.SelFeature;
  body.Noise = settings.Noise;
  body.PrjName = Prj->Project;
  for (const auto& obj : Prj->Object) {
    if (obj->Info.Skip) continue;
    const project::YamlObj& info = obj->Info;
    body.Knobs.push_back({info.Dtype, obj->Name, info.Options, info.Type, info.Scope, info.Items, info.Step,
                          info.Ref});
  }

  log::Infof("optimizer post body is: {}", RecordText(body));
  auto reply = body.Post(settings.Rest);
  if (!reply) return Err(std::move(reply.error()));
  log::Infof("create optimizer task response body is: {}", RecordText(*reply));
  const bool named = IsPathSegment(reply->TaskID);
  const std::string task_url = fmt::format("{}/{}", settings.Rest.GetURL("optimizer"), reply->TaskID);
  if (reply->Status != "OK") {
    // A task the engine named may be open although it refused the create.
    if (named) (void)deleteTask(task_url);
    Error err(fmt::format("create task failed: {}", reply->Status));
    log::Errorf("{}", err.message());
    return Err(std::move(err));
  }
  if (!named) {
    Error err(fmt::format("create task failed: task id \"{}\" is not a single URL path segment", Clip(reply->TaskID)));
    log::Errorf("{}", err.message());
    return Err(std::move(err));
  }
  for (const models::Knob& knob : body.Knobs) TaskKnobs.push_back(knob.Name);

  TuningMessage msg;
  msg.set_state(TuningMessage::JobInit);
  msg.set_content(std::to_string(reply->Iters));
  msg.set_featurefilter(FeatureFilter);
  ::profile::TuningHistory* history = msg.mutable_tuninglog();
  history->set_baseeval(OutsideText(EvalBase));
  history->set_mineval(OutsideText(EvalMinArray));
  history->set_sumeval(OutsideText(fmt::format("{:.2f}", MinEvalSum)));
  history->set_totaltime(static_cast<std::int64_t>(TotalTime));
  history->set_starts(static_cast<std::int32_t>(Iter + 1));
  Report(msgs, std::move(msg));

  OptimizerPutURL = task_url;
  log::Infof("optimizer put url is: {}", OptimizerPutURL);
  return {};
}

Result<> Optimizer::DynamicTuned(MessageQueue* msgs, StopQueue* stop) {
  if (!Prj) return NoProject();
  if (ProposalOut) ++Answered;
  ProposalOut = false;
  auto value = evalParsing();
  if (!value) return Err(std::move(value.error()));
  // The project's scripts see the iteration in their own environment only.
  const project::CommandEnv env = {fmt::format("ITERATION={}", Iter)};

  models::OptimizerPutBody body{Iter, std::move(*value)};
  log::Infof("optimizer put body is: {}", RecordText(body));
  auto reply = body.Put(config::Current().Rest, OptimizerPutURL);
  if (!reply) {
    RespPutIns.reset();
    log::Errorf("get setting parameter error: {}", reply.error().message());
    return Err(std::move(reply.error()));
  }
  RespPutIns = std::move(*reply);
  log::Infof("optimizer put response body: {}", RecordText(*RespPutIns));
  models::RespPutBody& resp = *RespPutIns;
  // The client's count ends the search whatever the engine says.
  const bool finished = resp.Finished || TaskStart + Answered >= TaskIters;

  if (!finished) {
    // From here on the proposal is the text the check gives: the one set
    // that is applied, sent to the client and written to the log.
    auto checked = Prj->CheckProposal(resp.Param, TaskKnobs);
    if (!checked) return Err(std::move(checked.error()));
    resp.Param = std::move(*checked);
    if (!Prj->MatchRelations(resp.Param)) {
      Applied = false;
      ProposalOut = true;
      Put(msgs, TuningMessage::Threshold);
      return {};
    }
    if (auto ok = applySet(resp.Param, env); !ok) return ok;
    Applied = true;
    ++Iter;
    log::Info("send back to client to start benchmark");
    TuningMessage msg;
    msg.set_state(TuningMessage::BenchMark);
    msg.set_content(OutsideText(resp.Param));
    msg.set_featurefilter(FeatureFilter);
    ProposalOut = true;
    Report(msgs, std::move(msg));
    return {};
  }

  // The search ends with the best set it applied and had evaluated, not
  // with whatever the engine names: that may be one a relation refused, or
  // one of an earlier search that was never evaluated here.
  if (FinalValue) {
    if (auto ok = applySet(FinalSet, env); !ok) return ok;
  }
  // Answers to refused sets are the client's stand-ins, not measurements: a
  // ranking made from them alone says nothing of the parameters, and no
  // parameter is dropped for it.
  const bool nothing_measured = Answered > 0 && !FinalValue;
  std::string kept;
  if (!nothing_measured) {
    auto ranked = filterParams();
    if (!ranked) return Err(std::move(ranked.error()));
    kept = std::move(*ranked);
  }
  if (FeatureFilter && !nothing_measured) {
    std::size_t kept_count = kept.empty() ? 0 : Split(kept, ',').size();
    Display(msgs, fmt::format("\n Parameters reduced from {} to {}.", ParamCount(resp.Param), kept_count));
    Display(msgs, fmt::format("The selected most important parameters is:\n {}\n", kept));
  } else if (!FinalValue) {
    log::Info(Trim(kNothingEvaluated));
    Display(msgs, kNothingEvaluated);
  } else {
    std::string text = ReplaceAll(
        fmt::format("\n The final optimization result is: {}\n The final evaluation value is: {}\n", FinalSet,
                    FinalEval),
        "=-", "=");
    log::Infof("{}", text);
    Display(msgs, std::move(text));
  }
  Report(stop, 1);
  Iter = 0;
  return deleteTask(OptimizerPutURL);
}

Result<> Optimizer::stillRunning() const {
  if (callEnded()) {
    return Err("the tuning call was cancelled or its deadline passed: nothing more is applied");
  }
  return {};
}

Result<> Optimizer::applySet(std::string_view set, const project::CommandEnv& env) {
  // One step: its commands here, then the same commands on the other nodes.
  auto step = [this](auto run, log::TextAt done) -> Result<> {
    if (auto ok = stillRunning(); !ok) return ok;
    Result<std::string> ran = run();
    if (!ran) {
      log::Errorf("{}", ran.error().message());
      return Err(std::move(ran.error()));
    }
    log::Info(done);
    if (auto ok = stillRunning(); !ok) return ok;
    return syncConfigToOthers(*ran);
  };
  auto ended = [this] { return callEnded(); };
  if (auto ok = step([&] { return Prj->RunSet(set, env, ended); }, "set the parameter success"); !ok) return ok;
  if (auto ok = step([&] { return Prj->RestartProject(env); }, "restart project success"); !ok) return ok;
  StartIterTime = FormatLogTime(std::time(nullptr));
  return {};
}

Result<std::string> Optimizer::filterParams() {
  const std::string rank = RespPutIns ? RespPutIns->Rank : std::string();
  log::Infof("params importance weight is: {}", rank);
  if (Trim(rank).empty()) return std::string();

  utils::SortedPair sorted;
  for (const std::string& item : Split(rank, ',')) {
    std::vector<std::string> parts = Split(item, ':');
    if (parts.size() != 2) continue;
    auto weight = ParseNumber<double>(Trim(parts[1]));
    if (!weight) return Err(std::move(weight.error()));
    sorted.pairs.push_back({std::string(Trim(parts[0])), *weight});
  }
  sorted.Sort();
  log::Infof("sorted params: {}", ListText(sorted.pairs));

  std::size_t n = sorted.Len();
  std::size_t keep = n <= 10 ? n : static_cast<std::size_t>(static_cast<double>(n) * Percentage);
  std::set<std::string, std::less<>> dropped;
  for (std::size_t i = keep; i < n; ++i) dropped.insert(sorted.pairs[i].Name);
  if (Prj) {
    for (const auto& obj : Prj->Object) {
      if (dropped.contains(obj->Name)) obj->Info.Skip = true;
    }
  }
  std::vector<std::string> items;
  for (std::size_t i = 0; i < keep; ++i) {
    items.push_back(fmt::format("{}:{:.2f}", sorted.pairs[i].Name, sorted.pairs[i].Score));
  }
  return Join(items, ",");
}

Result<> deleteTask(std::string_view url) {
  // The engine frees the task also for a conversation whose client has gone.
  http::CleanupScope cleanup;
  auto reply = http::Delete(config::Current().Rest, url);
  // Only a 2xx answer deleted the task; 404 says the engine holds no task of
  // that id (one deleted before), so there is nothing left to delete again.
  if (reply && reply->status / 100 != 2 && reply->status != 404) {
    reply = Err(fmt::format("DELETE \"{}\": the engine answered HTTP {}: {}", url, reply->status,
                            Clip(Trim(reply->body))));
  }
  if (!reply) {
    log::Errorf("delete task failed:{}", reply.error().message());
    Pending().Add(url);
    return Err(std::move(reply.error()));
  }
  Pending().Remove(url);
  return {};
}

// Stops at the first delete that fails: an engine that does not answer one
// answers none, and each try may take the clean-up limit. The untried ones
// are kept for the next start.
void DeletePendingTasks() {
  const std::vector<std::string> urls = Pending().Take();
  for (auto it = urls.begin(); it != urls.end(); ++it) {
    if (!deleteTask(*it)) {
      for (++it; it != urls.end(); ++it) Pending().Add(*it);
      return;
    }
    log::Infof("delete task {} success!", *it);
  }
}

std::vector<std::string> PendingTaskDeletes() { return Pending().Urls(); }

void ForgetPendingTaskDeletes() { (void)Pending().Take(); }

Result<> Optimizer::DeleteTask() {
  if (OptimizerPutURL.empty()) return {};
  if (auto ok = deleteTask(OptimizerPutURL); !ok) return ok;
  log::Infof("delete task {} success!", OptimizerPutURL);
  OptimizerPutURL.clear();
  return {};
}

}  // namespace orveld::tuning
