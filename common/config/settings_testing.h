// Test helper: installs settings for the length of a scope and puts the
// previous ones back at its end. For tests only; one test thread uses it.
#pragma once

#include <string>
#include <utility>

#include "common/config/config.h"

namespace orveld::config::testing {

class ScopedSettings {
 public:
  ScopedSettings() : saved_(Current()) {}
  ~ScopedSettings() { config::Install(std::move(saved_)); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

  void Install(Settings settings) { config::Install(std::move(settings)); }

  // The analysis service at 127.0.0.1:<rest_port> and the engine service at
  // 127.0.0.1:<engine_port> (the same port when empty), both plain HTTP.
  void PointAt(const std::string& rest_port, const std::string& engine_port = {}) {
    Settings s = Current();
    s.Rest.analysis = {"127.0.0.1", rest_port, false, {}, {}, {}};
    s.Rest.engine = {"127.0.0.1", engine_port.empty() ? rest_port : engine_port, false, {}, {}, {}};
    config::Install(std::move(s));
  }

 private:
  Settings saved_;
};

}  // namespace orveld::config::testing
