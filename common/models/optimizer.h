// Optimizer resource "optimizer" of the engine service: start a parameter
// search (POST) and report each evaluation to its task (PUT of the task URL).
// Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/models/json.h"

namespace orveld::http {
struct Services;
}  // namespace orveld::http

namespace orveld::models {

/// One tunable parameter. Empty lists are written as null.
struct Knob {
  std::string Dtype;
  std::string Name;
  std::vector<std::string> Options;
  std::string Type;
  std::vector<float> Range;
  std::vector<float> Items;
  float Step = 0;
  std::string Ref;
};

void to_json(Json& j, const Knob& k);

/// Reply of a search start: "task_id", "status" ("OK" on success), "message", "iters".
struct RespPostBody {
  std::string TaskID;
  std::string Status;
  std::string Message;
  std::int64_t Iters = 0;

  static Result<RespPostBody> FromJson(std::string_view text);
};

/// Reply of an evaluation report: the next "param" set, "message", "rank"
/// and whether the search has "finished".
struct RespPutBody {
  std::string Param;
  std::string Message;
  std::string Rank;
  bool Finished = false;

  static Result<RespPutBody> FromJson(std::string_view text);
};

/// Search request. "knobs" is a list, empty when there are none; "x_ref" and
/// "y_ref" are left out when empty.
struct OptimizerPostBody {
  std::int32_t MaxEval = 0;
  std::vector<Knob> Knobs;
  std::string Engine;
  std::int32_t RandomStarts = 0;
  std::vector<std::vector<std::string>> Xref;
  std::vector<std::string> Yref;
  bool FeatureFilter = false;
  std::int32_t SplitCount = 0;
  double Noise = 0;
  bool SelFeature = false;
  std::string PrjName;

  /// POST of "optimizer". A status other than 200 fails with the whole reply
  /// body as the error text; a 200 reply is decoded.
  Result<RespPostBody> Post(const http::Services& services) const;
};

void to_json(Json& j, const OptimizerPostBody& b);

/// Evaluation report {"iterations", "value"}.
struct OptimizerPutBody {
  std::int64_t Iterations = 0;
  std::string Value;

  /// PUT of the task URL (optimizer URL, "/", task id). The reply is decoded
  /// first, whatever its status; then a status other than 200 fails with the
  /// decoded "message" as the error text.
  Result<RespPutBody> Put(const http::Services& services, std::string_view task_url) const;
};

void to_json(Json& j, const OptimizerPutBody& b);

}  // namespace orveld::models
