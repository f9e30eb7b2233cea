// Round trip of one small JSON request to a local HTTP server: through the
// REST client, and through the curl command-line tool doing the same request;
// and a profile activation of N settings (a backup and a setting request each)
// against an in-process keep-alive service, with and without a ConnectionScope.
// The fake service sends each reply in one write: a reply written in two
// pieces without TCP_NODELAY waits for the client's delayed acknowledgement,
// about 40 ms per request on a kept-alive connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/config/settings_testing.h"
#include "common/http/http.h"
#include "common/http/test_server.h"
#include "common/log/log.h"
#include "common/profile/activate.h"
#include "common/progress/progress.h"
#include "common/schedule/scheduler.h"

extern char** environ;

namespace orveld::http {
namespace {

// Answers every request with a short JSON reply and closes the connection.
class Responder {
 public:
  Responder() {
    fd_ = testing::ListenOnLoopback(64, &port_);
    (void)!::pipe(stop_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Responder() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string Url(const char* host = "127.0.0.1") const {
    return std::string("http://") + host + ":" + std::to_string(port_) + "/v1/setting";
  }
  Services Rest(const char* host = "127.0.0.1") const {
    Services s;
    s.analysis = {host, std::to_string(port_), false, {}, {}, {}};
    s.engine = s.analysis;
    return s;
  }

 private:
  void Loop() {
    static constexpr std::string_view kReply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: 28\r\n\r\n{\"status\":\"OK\",\"value\":\"60\"}";
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string data;
      char buf[4096];
      size_t end;
      while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, n);
      }
      if (end != std::string::npos) {
        size_t length = 0;
        if (auto p = data.find("Content-Length: "); p != std::string::npos)
          length = std::stoul(data.substr(p + 16));
        while (data.size() < end + 4 + length) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          data.append(buf, n);
        }
        (void)!::send(c, kReply.data(), kReply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

constexpr const char* kBody = R"({"section":"sysctl","key":"vm.swappiness","value":""})";

// Argument 1: the host is "localhost" (the default setting), resolved per request.
void BM_ClientGetSmallJson(benchmark::State& state) {
  Responder server;
  const char* host = state.range(0) ? "localhost" : "127.0.0.1";
  const std::string url = server.Url(host);
  const Services services = server.Rest(host);
  for (auto _ : state) {
    auto reply = Get(services, url, kBody);
    if (!reply || reply->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ClientGetSmallJson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CurlCliGetSmallJson(benchmark::State& state) {
  Responder server;
  const std::string url = server.Url();
  const char* argv[] = {"curl", "-s", "-o", "/dev/null", "-X", "GET",
                        "-H", "Content-Type: application/json", "-d", kBody,
                        url.c_str(), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("cannot run curl");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (status != 0) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_CurlCliGetSmallJson)->Unit(benchmark::kMicrosecond);

// Backup and Active of one [sysctl] section of N settings through the
// scheduler; the history table is a no-op. Argument 2: 1 when the activation
// runs inside a ConnectionScope, as the daemon's activations do.
void BM_ActivateSettings(benchmark::State& state) {
  // Without a scope every request has its own connection, which the service
  // closes after the reply.
  std::optional<testing::TestServer> service;
  if (state.range(1)) {
    service.emplace(testing::TestServer::KeepAlive{});
  } else {
    service.emplace();
  }
  service->SetReply(200, R"({"status":"OK","value":"60"})");
  config::testing::ScopedSettings settings;
  settings.PointAt(service->port());
  std::string text = "[sysctl]\n";
  for (int i = 0; i < state.range(0); ++i) text += fmt::format("kernel.key{} = {}\n", i, i);
  auto doc = std::make_shared<ini::Document>(*ini::Document::Parse(text));
  char root[] = "/tmp/http_bench_backup.XXXXXX";
  if (::mkdtemp(root) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  profile::ActivationEnv env;
  env.backup_root = root;
  env.insert_log = [](const sqlstore::ProfileLog&) -> Result<> { return {}; };
  env.property_item = [](std::string_view) -> Result<std::string> { return std::string("SYSCTL"); };
  schedule::Scheduler scheduler(
      [](const models::ConfigPutBody& b) { return b.Put(config::Current().Rest); }, nullptr,
      nullptr);
  env.apply = [&](progress::AckChannel* ch, const std::vector<std::string>& groups,
                  const std::map<std::string, ini::Document>& docs) {
    return scheduler.Active(ch, groups, docs);
  };
  log::SetOutputForTesting([](std::string_view) {});
  for (auto _ : state) {
    std::optional<ConnectionScope> scope;
    if (state.range(1)) scope.emplace();
    auto p = profile::Profile::Create("bench", "bench", doc);
    auto plan = profile::PlanActivation(p, env);
    if (!plan || !profile::Backup(p, *plan, env)) {
      state.SkipWithError("backup failed");
      break;
    }
    if (!profile::Active(p, *plan, nullptr, env)) state.SkipWithError("active failed");
  }
  log::ResetForTesting();
  std::filesystem::remove_all(root);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ActivateSettings)
    ->ArgsProduct({{40, 400, 4000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace orveld::http
