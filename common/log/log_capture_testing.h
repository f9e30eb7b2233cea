// Captures the records the logger writes, for tests that check a log line.
// Start() redirects the output, the destructor puts it back. The capture may
// be written from any thread; read it from the test thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"

namespace orveld::log {

class LogCapture {
 public:
  LogCapture() = default;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    if (started_) ResetForTesting();
  }

  void Start() {
    started_ = true;
    SetOutputForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }

  // True when a captured record holds `text`.
  bool Logged(std::string_view text) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  bool started_ = false;
};

}  // namespace orveld::log
