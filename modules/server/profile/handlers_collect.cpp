// Collection and Training: build labelled training data with the analysis
// service and have the engine train its workload models from it. Both answer
// only callers on this host.
#include <time.h>

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/base/format.h"
#include "common/config/config.h"
#include "common/log/log.h"
#include "common/models/training.h"
#include "common/profile/files.h"
#include "common/profile/profile.h"
#include "common/sqlstore/sqlstore.h"
#include "common/utils/compress.h"
#include "common/utils/path.h"
#include "common/utils/utils.h"
#include "modules/server/profile/engine.h"
#include "modules/server/profile/handlers.h"

namespace orveld::profilesvc {
namespace {

// Non-empty, and only ASCII letters, digits, "/", ".", "_" and "-".
bool ValidInput(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Most samples one collection takes: a day of one-second samples. The
// analysis service samples for as long as it is asked, and holds the call
// open all the while.
constexpr std::int64_t kMaxSamples = 86'400;

// The number of samples a collection takes. A sampling interval that is not
// positive, a negative length and a length shorter than one interval are
// refused, so no sample count is zero, negative or the result of a division
// that cannot be made; so is a count above kMaxSamples.
Result<std::int64_t> SampleCount(std::int64_t duration, std::int64_t interval) {
  if (interval <= 0) return Errf("input:interval {} is invalid, it must be greater than 0", interval);
  if (duration < 0) return Errf("input:duration {} is invalid, it must not be negative", duration);
  if (duration / interval == 0) {
    return Errf("input:duration {} is shorter than the interval {}, no sample would be taken", duration, interval);
  }
  if (duration / interval > kMaxSamples) return Errf("input:{} is invalid", duration);
  return duration / interval;
}

// The local time as YYYYMMDD-HHMMSS.
std::string TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::array<char, 32> text{};
  const size_t n = std::strftime(text.data(), text.size(), "%Y%m%d-%H%M%S", &local);
  return std::string(text.data(), n);
}

void SendText(AckSink& sink, std::string text) { (void)sink.Send(progress::Make(std::move(text))); }

}  // namespace

Result<> HandleCollection(std::string_view peer, const ::profile::CollectFlag& req, AckSink& sink,
                          const HandlerEnv& env) {
  if (auto r = RequireLocal(peer, env, "the collection command can not be remotely operated"); !r) return r;
  for (const std::string* value : {&req.workload(), &req.outputpath(), &req.type(), &req.block(), &req.network()}) {
    if (!ValidInput(*value)) return Errf("input:{} is invalid", *value);
  }
  // The workload names the data file inside OutputPath.
  if (auto r = profile::CheckPathElement("workload", req.workload()); !r) return r;
  auto samples = SampleCount(req.duration(), req.interval());
  if (!samples) return Err(std::move(samples.error()));

  sqlstore::GetClass classes{.Active = false, .Class = req.type(), .Result = {}};
  if (auto r = sqlstore::GetClasses(classes); !r) return r;
  if (classes.Result.empty()) return Errf("app type {} is not exist, use define command first", req.type());
  auto include = profile::GetProfileInclude(classes.Result.front().ProfileType, env.profiles_root);
  if (!include) return Err(std::move(include.error()));

  auto exists = utils::PathExist(req.outputpath());
  if (!exists) return Err(std::move(exists.error()));
  if (!*exists) return Errf("output_path {} is not exist", req.outputpath());
  if (auto r = utils::InterfaceByName(req.network()); !r) return r;
  if (auto r = utils::DiskByName(req.block(), env.proc_root); !r) return r;

  auto rows = sqlstore::GetCollections();
  if (!rows) {
    log::Errorf("inquery collection tables error: {}", rows.error());
    return Err(std::move(rows.error()));
  }
  const std::string interval = std::to_string(req.interval());
  auto value = [&](std::string_view name) -> Result<std::optional<std::string>> {
    if (name == "disk") return req.block();
    if (name == "network") return req.network();
    if (name == "interval") return interval;
    log::Warnf("{} is not recognized", name);
    return std::nullopt;
  };
  CollectorPost body;
  for (const sqlstore::Collection& row : *rows) {
    auto field = FillPlaceholders(row.Metrics, value);
    if (!field) return Err(std::move(field.error()));
    body.Monitors.push_back({row.Module, row.Purpose, std::move(*field)});
  }
  body.SampleNum = *samples;
  body.File = profile::CleanPath(fmt::format("{}/{}-{}.csv", req.outputpath(), req.workload(), TimeStamp()));
  body.DataType = fmt::format("{}:{}", include->empty() ? "default" : *include, req.type());

  if (auto r = StillWanted(env, "data not collected"); !r) return r;
  SendText(sink, "start to collect data");
  if (auto reply = body.Post(); !reply) {
    SendText(sink, reply.error().message());
    return Err(std::move(reply.error()));
  }
  SendText(sink, fmt::format("generate {} successfully", body.File));
  return {};
}

Result<> HandleTraining(std::string_view peer, const ::profile::TrainMessage& req, AckSink& sink,
                        const HandlerEnv& env) {
  if (auto r = RequireLocal(peer, env, "the train command can not be remotely operated"); !r) return r;

  // The archive is made in a private directory below archive_dir and removed
  // with it on every way out.
  auto archive = [&]() -> Result<std::string> {
    auto exists = utils::PathExist(env.archive_dir);
    if (!exists) return Err(std::move(exists.error()));
    if (!*exists) {
      if (auto r = utils::CreateDir(env.archive_dir, 0750); !r) return Err(std::move(r.error()));
    }
    return utils::CreateCompressFileIn(req.datapath(), env.archive_dir);
  }();
  if (!archive) {
    log::Debugf("Failed to compress {}: {}", Clip(req.datapath()), archive.error());
    SendText(sink, archive.error().message());
    return Err(std::move(archive.error()));
  }
  struct RemoveArchive {
    const std::string& path;
    ~RemoveArchive() { utils::RemoveCompressFile(path); }
  } remove{*archive};

  auto saved = Post("training", "file", *archive);
  if (!saved) {
    log::Debugf("Failed to transfer file: {}", saved.error());
    SendText(sink, saved.error().message());
    return Err(std::move(saved.error()));
  }
  models::Training training{*saved, std::string(kModelsDir), req.outputpath()};
  if (auto r = training.Post(config::Current().Rest); !r) return r;
  SendText(sink, "training the self collect data success");
  return {};
}

}  // namespace orveld::profilesvc
