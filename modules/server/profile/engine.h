// Requests of the profile service to the two REST services when a handler
// needs system data or a workload verdict: the data collection ("collector"),
// the file upload ("transfer") and the classification ("classification").
// Every function runs on the calling thread and keeps no state; each
// collection writes a DataFile of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/error.h"

namespace orveld::profilesvc {

/// One column group of a collection: a collection row with its metrics text
/// after placeholder replacement.
struct Monitor {
  std::string Module;
  std::string Purpose;
  std::string Field;
};

struct RespCollectorPost {
  std::string Path;
  nlohmann::json Data = nlohmann::json::object();
};

/// The request of the "collector" resource; every key is always written.
struct CollectorPost {
  std::vector<Monitor> Monitors;
  std::int64_t SampleNum = 0;
  std::string Pipe;
  std::string File;
  std::string DataType;

  /// Posts the body; "collect data failed" for a status other than 200.
  Result<RespCollectorPost> Post() const;
};

struct RespClassify {
  std::string ResourceLimit;
  std::string WorkloadType;
  float Percentage = 0;
};

/// The request of the "classification" resource; empty ModelPath and Model
/// are left out.
struct ClassifyPostBody {
  std::string Data;
  std::string ModelPath;
  std::string Model;

  /// Posts the body; "online learning failed" for a status other than 200.
  Result<RespClassify> Post() const;
};

/// Uploads the file at `path` to the engine's "transfer" resource as the
/// multipart form field `field`, with the text fields "service" and
/// "savepath" (SavePath below `root`); returns the path where the engine saved
/// it. A reply other than 200, or one too short to hold a quoted path, fails
/// with "upload failed: ...".
Result<std::string> Post(std::string_view service, std::string_view field, const std::string& path,
                         std::string_view root = "/etc/orveld");

/// "/etc/orveld/<service>/<base name of path>": where an upload asks the
/// engine to keep its copy (`root` replaces /etc/orveld in tests).
std::string SavePath(std::string_view service, std::string_view path, std::string_view root = "/etc/orveld");

/// What a placeholder of a metrics text stands for: its value, nullopt to
/// leave the placeholder as it is, or an error that fails the whole text.
using PlaceholderValue = std::function<Result<std::optional<std::string>>(std::string_view name)>;

/// Replaces the placeholders of a metrics text: "{", one or more characters
/// other than "}", "}". Each name that has a value is looked up once, in
/// order of first appearance, and every occurrence of it is replaced by its
/// value; a name left as it is is looked up again at each place, so `value`
/// hears of every occurrence. Values put in are not searched again.
Result<std::string> FillPlaceholders(std::string_view text, const PlaceholderValue& value);

/// Name prefix of the private directories that hold collections' data files.
inline constexpr std::string_view kDataDirPrefix = ".orveld-data-";

/// The data file of one collection: "test-XXXXXX.csv", created empty with
/// mode 0600 in a private directory ".orveld-data-XXXXXX" of its own, removed
/// with it when the owner goes. A collection that its call gave up may go on
/// writing after that: it writes into its own unlinked file, or, when it had
/// not opened the file yet, finds no directory to create it in, so it neither
/// reaches another call's file nor leaves one behind. The name is unique, so
/// the engine's uploaded copy is the call's own as well. One owner, one thread.
class DataFile {
 public:
  /// Makes the directory below `parent` (created, mode 0750, when missing).
  static Result<DataFile> Make(const std::string& parent);
  DataFile(DataFile&& other) noexcept;
  DataFile& operator=(DataFile&&) = delete;
  DataFile(const DataFile&) = delete;
  ~DataFile();

  const std::string& path() const { return path_; }

 private:
  DataFile(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  std::string dir_;
  std::string path_;
};

/// The models directory named in classification and training requests.
inline constexpr std::string_view kModelsDir = "/usr/libexec/orveld/analysis/models";

}  // namespace orveld::profilesvc
