/*
 * Builds and sends the profile service's requests to the REST services and runs the workload
 * detection that chains them. Getworkload first takes the data-file turn, a held data_file_mu
 * together with a fresh DataFile. collection() then turns the collection table rows into a
 * CollectorPost, filling their placeholders from the system and server sections, and posts it.
 * classify() uploads the collected file through Post and asks for a classification of the copy the
 * engine reported. The to_json functions give the JSON bodies, DecodeObject reads the replies, and
 * the turn lives until Getworkload returns, so the next caller waits for the whole chain.
 */
#include "modules/server/profile/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/base/fd.h"
#include "common/base/file.h"
#include "common/base/format.h"
#include "common/base/number.h"
#include "common/base/path_name.h"
#include "common/config/config.h"
#include "common/http/http.h"
#include "common/http/multipart.h"
#include "common/log/log.h"
#include "common/models/json.h"
#include "common/sqlstore/sqlstore.h"
#include "common/utils/path.h"
#include "common/utils/utils.h"
#include "modules/server/profile/profile_server.h"

namespace orveld::profilesvc {

// Keys are lower case and always present, even when empty.
void to_json(models::Json& j, const Monitor& m) {
  j = models::Json::object();
  j["module"] = m.Module;
  j["purpose"] = m.Purpose;
  j["field"] = m.Field;
}

void to_json(models::Json& j, const CollectorPost& b) {
  j = models::Json::object();
  models::Json monitors = models::Json::array();
  // Each monitor goes through the Monitor overload above.
  for (const Monitor& m : b.Monitors) monitors.push_back(models::ToJson(m));
  j["monitors"] = std::move(monitors);
  j["sample_num"] = b.SampleNum;
  j["pipe"] = b.Pipe;
  j["file"] = b.File;
  j["data_type"] = b.DataType;
}

void to_json(models::Json& j, const ClassifyPostBody& b) {
  j = models::Json::object();
  j["data"] = b.Data;
  // Empty model fields are left out rather than sent as empty strings.
  if (!b.ModelPath.empty()) j["modelpath"] = b.ModelPath;
  if (!b.Model.empty()) j["model"] = b.Model;
}

namespace {

// Posts a JSON body to `resource`; a status other than 200 fails with
// `refusal` and the reply is not looked at.
template <class Body>
Result<std::string> PostJson(std::string_view resource, const Body& body, std::string_view refusal) {
  const http::Services& services = config::Current().Rest;
  auto reply = http::Post(services, services.GetURL(resource), body);
  // A transport error is passed on unchanged, with its own text.
  if (!reply) return Err(std::move(reply.error()));
  // The reply body is not decoded on a refusal, so a non-JSON error page still gives the plain
  // refusal text.
  if (reply->status != 200) return Err(std::string(refusal));
  return std::move(reply->body);
}

// The body as the collection's log line shows it:
// {[{CPU STAT --interval=1;usr} {MEM STAT util}] 20 <pipe> <data file> <data type>}
std::string BodyText(const CollectorPost& b) {
  std::string monitors;
  for (const Monitor& m : b.Monitors) {
    if (!monitors.empty()) monitors += ' ';
    // Doubled braces are literal braces in fmt; each monitor prints as {module purpose field},
    // joined by single spaces.
    fmt::format_to(std::back_inserter(monitors), "{{{} {} {}}}", m.Module, m.Purpose, m.Field);
  }
  // Empty fields leave their spaces in place: an empty pipe and data type give "{[] 20  /run/f.csv
  // }".
  return fmt::format("{{[{}] {} {} {} {}}}", monitors, b.SampleNum, b.Pipe, b.File, b.DataType);
}

}  // namespace

Result<RespCollectorPost> CollectorPost::Post() const {
  auto text = PostJson("collector", *this, "collect data failed");
  if (!text) return Err(std::move(text.error()));
  RespCollectorPost r;
  models::Json data;
  // data is decoded into a generic value first so its type can be checked before it is kept.
  if (auto ok = models::DecodeObject(*text, "RespCollectorPost", {{"path", &r.Path}, {"data", &data}}); !ok) {
    return Err(std::move(ok.error()));
  }
  // A missing or null data keeps RespCollectorPost's default empty object; any other type fails,
  // naming that type.
  if (data.is_object()) {
    r.Data = nlohmann::json(data);
  } else if (!data.is_null()) {
    return Errf("json: cannot unmarshal {} into field RespCollectorPost.data of type object", data.type_name());
  }
  return r;
}

Result<RespClassify> ClassifyPostBody::Post() const {
  auto text = PostJson("classification", *this, "online learning failed");
  if (!text) return Err(std::move(text.error()));
  RespClassify r;
  // A member of the wrong JSON type fails the whole decode with DecodeObject's error.
  if (auto ok = models::DecodeObject(*text, "RespClassify",
                                     {{"resource_limit", &r.ResourceLimit},
                                      {"workload_type", &r.WorkloadType},
                                      {"percentage", &r.Percentage}});
      !ok) {
    return Err(std::move(ok.error()));
  }
  return r;
}

std::string SavePath(std::string_view service, std::string_view path, std::string_view root) {
  // For example, service "training", path "/x/y/data-2024.tar.gz" and root "/r" give
  // "/r/training/data-2024.tar.gz".
  return fmt::format("{}/{}/{}", root, service, PathTail(path));
}

Result<std::string> Post(std::string_view service, std::string_view field, const std::string& path,
                         std::string_view root) {
  const http::Services& services = config::Current().Rest;
  const std::string url = services.GetURL("transfer");

  // The file is opened before any request is built, so a missing file fails as "Path Error"
  // without contacting the service.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Err("Path Error");

  http::MultipartForm form;
  form.BeginFile(field, PathTail(path));
  // Reading fails here rather than at open when the path is a directory, which gives "copy error".
  if (!form.AppendFrom(file.get())) return Err("copy error");
  form.AddField("service", service);
  form.AddField("savepath", SavePath(service, path, root));
  // The content type carries the form's boundary and has to be taken before Finish consumes the
  // form.
  const std::string content_type = form.ContentType();

  auto request = http::detail::MakeRequest("POST", url, std::move(form).Finish());
  if (!request) return Err("newRequest failed");
  // This replaces any headers MakeRequest set.
  request->headers = {"Content-Type: " + content_type};

  auto client = http::NewhttpClient(services, url);
  if (!client) return Err(std::move(client.error()));
  auto reply = client->Do(*request);
  // A transport failure is reported only as "do request error"; its details are dropped.
  if (!reply) return Err("do request error");

  // The reply is the saved path as a JSON string and a line end; anything
  // else names no file, and its cut-off text must not be taken for a path.
  if (reply->status != 200) return Errf("upload failed: status {}: {}", reply->status, Clip(reply->body));
  // Parsing without exceptions turns malformed text into a discarded value, which is not a string.
  // "\"/srv/x\"\n" gives /srv/x, while "42\n", "\"\"\n" and an unterminated string all fail below.
  const nlohmann::json saved = nlohmann::json::parse(reply->body, nullptr, false);
  if (!saved.is_string() || saved.get_ref<const std::string&>().empty()) {
    return Errf("upload failed: reply \"{}\" holds no path", Clip(reply->body));
  }
  return saved.get<std::string>();
}

Result<std::string> FillPlaceholders(std::string_view text, const PlaceholderValue& value) {
  // One pass: a value put in is never searched for placeholders again.
  std::unordered_map<std::string_view, std::string> known;
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t open = text.find('{'); open != std::string_view::npos;) {
    const size_t close = text.find('}', open + 1);
    // An unclosed '{' ends the scan, and the rest is copied as it stands: in "a{}b{c" nothing is
    // replaced.
    if (close == std::string_view::npos) break;
    // "{}" names nothing; the search resumes just after its '{'.
    if (close == open + 1) {
      open = text.find('{', open + 1);
      continue;
    }
    // The name runs to the first '}', so it may hold a '{': "{a{b}" asks for the name "a{b".
    const std::string_view name = text.substr(open + 1, close - open - 1);
    // By default the placeholder is copied back as it was.
    std::string_view put = text.substr(open, close + 1 - open);
    if (auto it = known.find(name); it != known.end()) {
      put = it->second;
    } else {
      auto v = value(name);
      if (!v) return Err(std::move(v.error()));
      // Only names that got a value are cached; a nullopt is asked again at the next occurrence.
      // "{b}-{a}-{b}-{x}" asks b, a and x, then gives "b1-a1-b1-{x}".
      if (*v) put = known.emplace(name, std::move(**v)).first->second;
    }
    out.append(text.substr(done, open - done));
    out.append(put);
    done = close + 1;
    // Scanning goes on in the input after the closing brace, so text that was put in is never
    // scanned.
    open = text.find('{', done);
  }
  out.append(text.substr(done));
  return out;
}

Result<DataFile> DataFile::Make(const std::string& parent) {
  if (auto made = utils::MkdirAll(parent, 0750); !made) return Err(std::move(made.error()));
  auto dir = utils::MakePrivateDir(parent, kDataDirPrefix);
  if (!dir) return Err(std::move(dir.error()));
  // The file takes the directory's random suffix: ".orveld-data-a1B2c3" gives "test-a1B2c3.csv".
  DataFile file(*dir, JoinPath(*dir, fmt::format("test-{}.csv", PathTail(*dir).substr(kDataDirPrefix.size()))));
  // `file` already owns the directory, so a failure here removes the directory as `file` goes out
  // of scope.
  if (auto created = utils::CreateNewFile(file.path_, 0600); !created) return Err(std::move(created.error()));
  return file;
}

// The moved-from object is left with an empty dir_, so its destructor removes nothing.
DataFile::DataFile(DataFile&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), path_(std::exchange(other.path_, {})) {}

DataFile::~DataFile() {
  // The whole directory goes, including any file a late writer created in it.
  if (!dir_.empty()) utils::RemovePrivateDir(dir_);
}

Result<RespCollectorPost> ProfileServer::collection(std::string_view pipe, const std::string& file) {
  auto rows = sqlstore::GetCollections();
  if (!rows) {
    log::Errorf("inquery collection tables error: {}", rows.error());
    return Err(std::move(rows.error()));
  }

  // Either section may be missing; a missing one is skipped.
  const ini::Section* system = Raw.Find("system");
  const ini::Section* server = Raw.Find("server");
  auto lookup = [&](std::string_view name) -> Result<std::optional<std::string>> {
    for (const ini::Section* section : {system, server}) {
      // The system section is searched first, and a key it holds wins even with an empty value.
      if (section != nullptr && section->HasKey(name)) return section->Value(name);
    }
    return Errf("{} is not exist in the system or server section", name);
  };

  CollectorPost body;
  for (const sqlstore::Collection& row : *rows) {
    // A single failing row fails the collection before anything is posted.
    auto field = FillPlaceholders(row.Metrics, lookup);
    if (!field) return Err(std::move(field.error()));
    body.Monitors.push_back({row.Module, row.Purpose, std::move(*field)});
  }
  body.SampleNum = 20;
  if (server != nullptr) {
    // Only the server section is read; a missing, empty or non-numeric value keeps 20.
    if (auto n = ToNumber<std::int64_t>(server->Value("sample_num"))) body.SampleNum = *n;
  }
  // DataType is left empty and is sent as "".
  body.File = file;
  body.Pipe = std::string(pipe);

  log::Infof("tuning collector body is {}", BodyText(body));
  return body.Post();
}

Result<std::pair<std::string, std::string>> ProfileServer::classify(const std::string& data,
                                                                   const std::string& model) {
  auto saved = Post("classification", "file", data, transfer_root);
  if (!saved) {
    log::Errorf("Failed transfer file to server: {}", saved.error());
    return Err(std::move(saved.error()));
  }
  // Only the copy this call asked for is removed: the path in the reply is
  // the engine's word and could name any file on this host.
  RemoveOnExit remove(SavePath("classification", data, transfer_root));

  // The classification is asked about the path the engine returned, not the one this host
  // requested.
  ClassifyPostBody body{*saved, std::string(kModelsDir), model};
  auto reply = body.Post();
  if (!reply) return Err(std::move(reply.error()));
  log::Infof("workload: {}, cluster result resource limit: {}", reply->WorkloadType, reply->ResourceLimit);
  return std::pair{std::move(reply->WorkloadType), std::move(reply->ResourceLimit)};
}

Result<ProfileServer::DataTurn> ProfileServer::TakeDataTurn(const http::CancelFn& cancelled) {
  auto lock = utils::LockUnlessCancelled(
      data_file_mu, [&cancelled] { return (cancelled && cancelled()) || http::CallScope::Cancelled(); });
  // A lock that does not own the mutex means cancellation won the wait.
  if (!lock.owns_lock()) return Errf("gave up waiting for another call's collection to finish: {}", http::kCallGivenUp);
  // The data file is made only while the mutex is held, and it is removed before the lock is
  // released, because the DataTurn holds both.
  auto file = DataFile::Make(data_dir);
  if (!file) return Err(std::move(file.error()));
  return DataTurn{std::move(lock), std::move(*file)};
}

Result<std::string> ProfileServer::Getworkload() {
  auto turn = TakeDataTurn();
  if (!turn) return Err(std::move(turn.error()));
  // An empty pipe; the collector is told to write into this call's own data file.
  auto collected = collection("", turn->file.path());
  if (!collected) return Err(std::move(collected.error()));
  // The path the collector reported is the one uploaded and classified.
  auto verdict = classify(collected->Path, "");
  if (!verdict) return Err(std::move(verdict.error()));
  // A classification that names no workload counts as a failure.
  if (verdict->first.empty()) return Err("workload is empty");
  return std::move(verdict->first);
}

}  // namespace orveld::profilesvc
