// Test helper of the engine requests: one in-process HTTP server that stands
// for both REST services, answers each resource with the reply set for it and
// records every request with its parsed form. For tests only; the server
// answers on its own thread, the test thread sets replies and reads records.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace orveld::profilesvc::testing {

/// The names of the entries of directory `dir`, in the order it lists them.
inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class FakeServices {
 public:
  struct Seen {
    std::string path;  // "/v1/<resource>"
    std::string content_type;
    std::string body;
    httplib::MultipartFormDataMap form;
  };

  FakeServices() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.path, req.get_header_value("Content-Type"), req.body, req.files});
      if (on_request_) on_request_(seen_.back());
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake services cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeServices() {
    server_.stop();
    thread_.join();
  }
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  std::string port() const { return std::to_string(port_); }

  /// The reply of "/v1/<resource>"; a resource without one answers 404.
  void Reply(const std::string& resource, int status, std::string body) {
    std::lock_guard lock(mu_);
    replies_["/v1/" + resource] = {status, std::move(body)};
  }

  /// Called on the server's thread with each request before it is answered.
  void OnRequest(std::function<void(const Seen&)> hook) {
    std::lock_guard lock(mu_);
    on_request_ = std::move(hook);
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  /// The requests of one resource, in arrival order.
  std::vector<Seen> Requests(const std::string& resource) const {
    std::vector<Seen> out;
    for (auto& s : Requests()) {
      if (s.path == "/v1/" + resource) out.push_back(std::move(s));
    }
    return out;
  }

  /// The value of a form field (text or file content) of a recorded request.
  static std::string Field(const Seen& seen, const std::string& name) {
    auto it = seen.form.find(name);
    return it == seen.form.end() ? std::string("<missing>") : it->second.content;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<Seen> seen_;
  std::function<void(const Seen&)> on_request_;
};

}  // namespace orveld::profilesvc::testing
