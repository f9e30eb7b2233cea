// ListWorkload and InfoProfile: read-only views of the profile tree.
#include "modules/server/profile/handlers.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/base/file.h"
#include "common/base/format.h"
#include "common/base/text.h"
#include "common/log/log.h"
#include "common/profile/index.h"
#include "common/sqlstore/sqlstore.h"
#include "common/base/path_name.h"

namespace orveld::profilesvc {
namespace {

// Whether a file found below `root` lies in (or is) an entry named "include".
bool BelowInclude(std::string_view root, std::string_view path) {
  std::string_view rel = BelowRoot(root, path);
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    if (rel.substr(0, slash) == "include") return true;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return false;
}

// The status message travels in a header that clients cap at 8 KiB, and
// percent-encoded: a byte outside printable ASCII takes three there.
constexpr std::size_t kStatusTextLimit = 2048;

}  // namespace

Result<std::string> ResolveActiveName(std::string id) {
  sqlstore::GetClass query;
  query.Class = id;
  if (auto r = sqlstore::GetClasses(query); !r) return Errf("inquery workload type table faild {}", r.error());
  if (!query.Result.empty()) return std::move(query.Result.front().ProfileType);
  return id;
}

grpc::Status ToStatus(const Result<>& result) {
  if (result) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::UNKNOWN, OutsideText(result.error().message(), kStatusTextLimit));
}

Result<> HandleListWorkload(const ::profile::ProfileInfo&, StreamSink<::profile::ListMessage>& sink,
                            const HandlerEnv& env) {
  log::Debug("Begin to inquire all workloads\n");
  auto logs = sqlstore::GetProfileLogs();
  if (!logs) return Err(logs.error());
  Result<std::string> active = std::string();
  if (!logs->empty() && !logs->front().ProfileID.empty()) active = ResolveActiveName(logs->front().ProfileID);
  if (!active) return Err(active.error());
  log::Debugf("active name is {}", *active);

  // A walk error (a missing root) only ends the listing.
  auto library = profile::IndexOf(env.profiles_root).Get();
  for (const profile::LibraryFile& file : library->files()) {
    if (!file.path.ends_with(".conf") || BelowInclude(env.profiles_root, file.path)) continue;
    ::profile::ListMessage item;
    item.set_profilenames(OutsideText(file.name));
    item.set_active(file.name == *active ? "true" : "false");
    sink.Send(item);
  }
  return {};
}

Result<> HandleInfoProfile(const ::profile::ProfileInfo& req, StreamSink<::profile::ProfileInfo>& sink,
                           const HandlerEnv& env) {
  const std::string& wanted = req.name();
  auto library = profile::IndexOf(env.profiles_root).Get();
  auto files = library->Find(wanted);
  if (files.empty()) {
    const std::string text = fmt::format("profile {} is not exist", Clip(wanted));
    log::Error(text);
    return Err(text);
  }
  for (const profile::LibraryFile* file : files) {
    auto content = ReadFile(file->path);
    if (!content) return Err(content.error());
    ::profile::ProfileInfo item;
    // The file is sent whole; only bytes a client could not decode are replaced.
    item.set_name(ValidUtf8("\n*** " + wanted + ":\n" + *content));
    sink.Send(item);
  }
  return {};
}

}  // namespace orveld::profilesvc
