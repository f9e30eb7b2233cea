// Round trip of one small JSON request to a local HTTP server: through the
// REST client, and through the curl command-line tool doing the same request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/base/number.h"
#include "common/http/http.h"
#include "common/http/test_server.h"

// Passed to posix_spawnp so that curl runs with this process's environment.
extern char** environ;

namespace orveld::http {
namespace {

// Answers every request with a short JSON reply and closes the connection.
class Responder {
 public:
  // The port is known before the thread starts, and the thread starts last, so Loop never sees fd_
  // or stop_ unset.
  Responder() {
    fd_ = testing::ListenOnLoopback(64, &port_);
    (void)!::pipe(stop_);
    thread_ = std::thread([this] { Loop(); });
  }
  // One byte on the pipe makes Loop's poll return with the stop entry set, so the thread ends and
  // join returns; the descriptors are closed only after that, so Loop never polls a closed one.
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
    // Both services point at this responder without TLS, so every resource is answered here.
    s.analysis = {host, std::to_string(port_), false, {}, {}, {}};
    s.engine = s.analysis;
    return s;
  }

 private:
  void Loop() {
    // The header's 28 is the byte count of the JSON body that follows it.
    static constexpr std::string_view kReply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: 28\r\n\r\n{\"status\":\"OK\",\"value\":\"60\"}";
    for (;;) {
      // Waits with no timeout on both the listener and the stop pipe.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      // Stop is checked before accept, so a connection still pending at shutdown gets no reply.
      if (fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string data;
      char buf[4096];
      size_t end;
      // Reads until the blank line ending the headers; if the peer closes first, end stays npos
      // and the connection is closed without a reply.
      while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, n);
      }
      if (end != std::string::npos) {
        size_t length = 0;
        if (auto p = data.find("Content-Length: "); p != std::string::npos) {
          p += 16;
          // Skips the 16 characters of "Content-Length: "; the match is case-sensitive, and a
          // value that does not parse counts as 0, so no body is waited for.
          length = ToNumber<size_t>(std::string_view(data).substr(p, data.find("\r\n", p) - p)).value_or(0);
        }
        // The request is drained before replying: with the headers ending at 100 and a length of
        // 54, it waits until 158 bytes are in.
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
  // Argument 1 uses "localhost", so name resolution is part of each timed request.
  const char* host = state.range(0) ? "localhost" : "127.0.0.1";
  const std::string url = server.Url(host);
  const Services services = server.Rest(host);
  for (auto _ : state) {
    auto reply = Get(services, url, kBody);
    // A transport error or any status other than 200 marks the run as failed.
    if (!reply || reply->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ClientGetSmallJson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CurlCliGetSmallJson(benchmark::State& state) {
  Responder server;
  const std::string url = server.Url();
  // curl sends the same GET with a JSON body and throws the reply away; the array ends in nullptr
  // because posix_spawnp needs that.
  const char* argv[] = {"curl", "-s", "-o", "/dev/null", "-X", "GET",
                        "-H", "Content-Type: application/json", "-d", kBody,
                        url.c_str(), nullptr};
  for (auto _ : state) {
    pid_t pid;
    // One process per iteration, so process start-up is part of the measured time; if the spawn
    // fails the loop stops.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("cannot run curl");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A nonzero wait status covers both a nonzero exit and death by a signal.
    if (status != 0) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_CurlCliGetSmallJson)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orveld::http
