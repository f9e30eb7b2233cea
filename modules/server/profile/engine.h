// Requests of the profile service to the two REST services when a handler
// needs system data or a workload verdict: the data collection ("collector"),
// the file upload ("transfer") and the classification ("classification").
// Every function runs on the calling thread and keeps no state; the one
// shared resource, the data file of `collection`, is guarded by the caller
// holding ProfileServer::data_file_mu (see there).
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

/// The models directory named in classification and training requests.
inline constexpr std::string_view kModelsDir = "/usr/libexec/orveld/analysis/models";

}  // namespace orveld::profilesvc
