// Test helpers of the parameter search: a receiver of a search's messages,
// tiny shell-script projects in a temporary tree, and a scripted fake of the
// engine's optimizer resource. For tests only; one test thread drives them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "common/base/temp_dir_testing.h"
#include "common/tuning/optimizer.h"

namespace orveld::tuning::testing {

/// Takes every message a search puts, as the conversation's forwarding task
/// would, and keeps them in order.
class MessageLog {
 public:
  MessageLog() : thread_([this] { queue.ForEach([this](::profile::TuningMessage m) { Keep(std::move(m)); }); }) {}
  ~MessageLog() {
    queue.Close();
    thread_.join();
  }

  std::vector<::profile::TuningMessage> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  /// Contents of the Display messages.
  std::vector<std::string> Displays() {
    std::vector<std::string> out;
    for (const auto& m : Messages()) {
      if (m.state() == ::profile::TuningMessage::Display) out.push_back(m.content());
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    messages_.clear();
  }

  MessageQueue queue{0};

 private:
  void Keep(::profile::TuningMessage m) {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(m));
  }

  std::mutex mu_;
  std::vector<::profile::TuningMessage> messages_;
  std::thread thread_;
};

/// A temporary tree with a project directory, a tuning directory and a state
/// directory that the projects' scripts read and write. In project texts
/// "@" stands for the state directory.
class ProjectTree {
 public:
  std::string project_dir() const { return dir_.Path("tuning"); }
  std::string tuning_dir() const { return dir_.Path("var"); }
  std::string state(std::string_view name = {}) const {
    return name.empty() ? dir_.Path("state") : dir_.Path("state/" + std::string(name));
  }

  ProjectTree() { dir_.Write("state/.keep", ""); }

  void AddProject(std::string_view file, std::string_view yaml) {
    std::string text(yaml);
    for (std::size_t pos = 0; (pos = text.find('@', pos)) != std::string::npos;) {
      text.replace(pos, 1, state());
      pos += state().size();
    }
    dir_.Write("tuning/" + std::string(file), text);
  }
  /// Replaces a file of the tuning directory.
  void WriteTuningFile(std::string_view name, std::string_view text) { dir_.Write("var/" + std::string(name), text); }
  /// Sets a state file (a parameter's current value).
  void SetState(std::string_view name, std::string_view value) { dir_.Write("state/" + std::string(name), value); }
  std::string State(std::string_view name) const { return ReadText(state(name)); }
  /// A file of the tuning directory; empty when it is missing.
  std::string TuningFileText(std::string_view file) const {
    return ReadText(tuning_dir() + "/" + std::string(file));
  }

  OptimizerPaths Paths() const { return {project_dir(), tuning_dir()}; }

  /// An optimizer holding the named projects of this tree.
  Optimizer Load(std::string_view names) const {
    Optimizer o;
    o.paths = Paths();
    if (auto ok = CheckServerPrj(names, o); !ok) throw std::runtime_error(ok.error().message());
    return o;
  }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  testutil::TempDir dir_{"orveld-tuning"};
};

/// One request the fake optimizer received.
struct OptimizerRequest {
  std::string method;
  std::string path;
  std::string body;
};

/// The engine's "optimizer" resource: POST answers with the post reply, each
/// PUT with the next scripted reply (the last one repeats), DELETE with the
/// delete reply, 200 unless set (or, while deletes are held, only once they
/// are let go).
class FakeOptimizer {
 public:
  FakeOptimizer() {
    auto record = [this](const httplib::Request& req) {
      requests_.push_back({req.method, req.path, req.body});
    };
    server_.Post("/v1/optimizer", [this, record](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      record(req);
      res.status = post_.first;
      res.set_content(post_.second, "application/json");
    });
    server_.Put(R"(/v1/optimizer/.*)", [this, record](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      record(req);
      std::pair<int, std::string> reply{200, "{}"};
      if (!puts_.empty()) {
        reply = puts_.front();
        if (puts_.size() > 1) puts_.pop_front();
      }
      res.status = reply.first;
      res.set_content(reply.second, "application/json");
    });
    server_.Delete(R"(/v1/optimizer/.*)", [this, record](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      record(req);
      // Bounded, so a test that never lets go still ends.
      released_.wait_for(lock, std::chrono::seconds(120), [this] { return !hold_deletes_; });
      res.status = delete_.first;
      res.set_content(delete_.second, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake optimizer cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeOptimizer() {
    LetDeletesGo();
    server_.stop();
    thread_.join();
  }

  std::string port() const { return std::to_string(port_); }
  void SetPostReply(int status, std::string body) {
    std::lock_guard lock(mu_);
    post_ = {status, std::move(body)};
  }
  /// Replies of the next PUTs, in order; the last one answers every later PUT.
  void AddPutReply(int status, std::string body) {
    std::lock_guard lock(mu_);
    puts_.emplace_back(status, std::move(body));
  }
  void SetDeleteReply(int status, std::string body) {
    std::lock_guard lock(mu_);
    delete_ = {status, std::move(body)};
  }
  /// DELETE requests are answered only after LetDeletesGo.
  void HoldDeletes() {
    std::lock_guard lock(mu_);
    hold_deletes_ = true;
  }
  void LetDeletesGo() {
    {
      std::lock_guard lock(mu_);
      hold_deletes_ = false;
    }
    released_.notify_all();
  }
  std::vector<OptimizerRequest> Requests(std::string_view method = {}) {
    std::lock_guard lock(mu_);
    std::vector<OptimizerRequest> out;
    for (const auto& r : requests_) {
      if (method.empty() || r.method == method) out.push_back(r);
    }
    return out;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable released_;
  bool hold_deletes_ = false;
  std::pair<int, std::string> post_{200, R"({"task_id":"t1","status":"OK","iters":0})"};
  std::pair<int, std::string> delete_{200, "{}"};
  std::deque<std::pair<int, std::string>> puts_;
  std::vector<OptimizerRequest> requests_;
};

}  // namespace orveld::tuning::testing
