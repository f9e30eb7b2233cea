// Training resource "training" of the engine service: build a model from an
// uploaded archive. Stateless; callable from any thread.
#pragma once

#include <string>

#include "common/base/error.h"
#include "common/models/json.h"

namespace orveld::http {
struct Services;
}  // namespace orveld::http

namespace orveld::models {

/// Request {"datapath", "modelpath", "outputpath"}.
struct Training {
  std::string DataPath;
  std::string ModelPath;
  std::string OutputPath;

  /// POST of "training": success on status 200, "training data failed" on
  /// any other status. Only the status counts; the reply body is ignored.
  Result<> Post(const http::Services& services) const;
};

void to_json(Json& j, const Training& t);

}  // namespace orveld::models
