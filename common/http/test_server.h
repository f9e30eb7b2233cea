// Test helpers of the REST client: an in-process HTTP(S) server that records
// every request, certificates made with the openssl CLI, and the services
// value that points at test servers. For tests only; one test thread drives them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "common/base/number.h"
#include "common/base/text.h"
#include "common/http/http.h"

namespace orveld::http::testing {

// A TCP socket listening on 127.0.0.1 at a port the system picks; throws when
// it cannot be made.
inline int ListenOnLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("test server cannot listen");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

struct Recorded {
  std::string method;
  std::string path;
  std::string version;
  std::string body;
  std::vector<std::string> content_types;  // in arrival order
  std::string content_length;
  httplib::MultipartFormDataMap files;     // parsed forms (httplib servers only)
};

// Records each request and answers it with the reply set last (200 "{}" at
// first). The default server reads requests itself, so it sees every header
// line in order and the body of any method, GET included.
class TestServer {
 public:
  struct Httplib {};
  struct KeepAlive {};

  TestServer() { StartRaw(); }
  // The raw server answering every request of a connection until the client
  // closes it.
  explicit TestServer(KeepAlive) : keep_alive_(true) { StartRaw(); }
  // Plain HTTP through httplib, which parses multipart forms.
  explicit TestServer(Httplib) : server_(std::make_unique<httplib::Server>()) { StartHttplib(); }
  // HTTPS that requires a client certificate issued by `client_ca`.
  TestServer(const std::string& cert, const std::string& key, const std::string& client_ca)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str(),
                                                     client_ca.c_str())) {
    if (!server_->is_valid()) throw std::runtime_error("TLS test server is not valid");
    StartHttplib();
  }
  ~TestServer() { Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string port() const { return std::to_string(port_); }

  void SetReply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  // Answers each request of the raw server with what `respond` gives for it,
  // in place of the reply set last. Called with the server's lock held.
  using Responder = std::function<std::pair<int, std::string>(const Recorded&)>;
  void SetResponder(Responder respond) {
    std::lock_guard lock(mu_);
    respond_ = std::move(respond);
  }

  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Connections accepted so far (raw server only).
  int Connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

  // Stops answering; later connections are refused.
  void Stop() {
    if (!thread_.joinable()) return;
    if (server_) {
      server_->stop();
    } else {
      char c = 0;
      (void)!::write(stop_[1], &c, 1);
    }
    thread_.join();
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int fd : open_) ::close(fd);
    if (!server_) {
      ::close(listen_fd_);
      ::close(stop_[0]);
      ::close(stop_[1]);
    }
  }

 private:
  void StartHttplib() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Recorded r{req.method, req.path, req.version, req.body, {}, {}, req.files};
      auto range = req.headers.equal_range("Content-Type");
      for (auto it = range.first; it != range.second; ++it) r.content_types.push_back(it->second);
      r.content_length = req.get_header_value("Content-Length");
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void StartRaw() {
    listen_fd_ = ListenOnLoopback(16, &port_);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("test server cannot listen");
    thread_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        {
          std::lock_guard lock(mu_);
          ++connections_;
        }
        if (!keep_alive_) {
          std::string data;
          ServeRaw(conn, data);
          ::close(conn);
          continue;
        }
        // Kept-alive connections are served side by side.
        std::lock_guard lock(mu_);
        open_.push_back(conn);
        workers_.emplace_back([this, conn] {
          std::string data;
          while (ServeRaw(conn, data)) {
          }
        });
      }
    });
  }

  // Answers the next request read from `conn` (`data` holds what was read
  // ahead); false when the connection ended. Without keep-alive the reply
  // closes the connection.
  bool ServeRaw(int conn, std::string& data) {
    char buf[65536];
    auto more = [&] {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      return true;
    };
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return false;
    }
    Recorded r;
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < head_end;) {
      size_t eol = data.find("\r\n", pos);
      lines.push_back(data.substr(pos, eol - pos));
      pos = eol + 2;
    }
    {
      const std::string& first = lines.at(0);
      size_t a = first.find(' ');
      size_t b = first.rfind(' ');
      r.method = first.substr(0, a);
      r.path = first.substr(a + 1, b - a - 1);
      r.version = first.substr(b + 1);
    }
    size_t body_length = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t colon = lines[i].find(':');
      std::string name = lines[i].substr(0, colon);
      std::string value = lines[i].substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      name = AsciiLower(name);
      if (name == "content-type") r.content_types.push_back(value);
      if (name == "content-length") {
        r.content_length = value;
        body_length = ToNumber<size_t>(Trim(value)).value_or(0);
      }
    }
    while (data.size() < head_end + 4 + body_length) {
      if (!more()) return false;
    }
    r.body = data.substr(head_end + 4, body_length);
    data.erase(0, head_end + 4 + body_length);

    std::string reply;
    {
      std::lock_guard lock(mu_);
      auto [status, body] = respond_ ? respond_(r) : std::pair(status_, body_);
      requests_.push_back(std::move(r));
      reply = "HTTP/1.1 " + std::to_string(status) +
              " Reply\r\nContent-Type: application/json\r\n" +
              (keep_alive_ ? "" : "Connection: close\r\n") +
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    for (size_t sent = 0; sent < reply.size();) {
      ssize_t n = ::send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  std::unique_ptr<httplib::Server> server_;  // null for the raw server
  bool keep_alive_ = false;
  int connections_ = 0;
  std::vector<int> open_;             // kept-alive connections
  std::vector<std::thread> workers_;  // one per kept-alive connection
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  Responder respond_;
  std::vector<Recorded> requests_;
};

// Two certificate authorities, "rest" and "engine", each with a server
// certificate for 127.0.0.1 and a client certificate, in a fresh directory.
class TestCerts {
 public:
  TestCerts() {
    char tmpl[] = "/tmp/orveld-http-certs-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    Run("printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext");
    for (const char* ca : {"rest", "engine"}) {
      Run(std::string("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes") +
          " -days 2 -subj /CN=" + ca + "-ca -keyout " + ca + "-ca.key -out " + ca + "-ca.pem");
      Issue(ca, std::string(ca) + "-server", true);
      Issue(ca, std::string(ca) + "-client", false);
    }
    Run("printf 'no certificate in here\\n' > empty-ca.pem");
  }
  ~TestCerts() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string File(const std::string& name) const { return dir_ + "/" + name; }

 private:
  void Issue(const std::string& ca, const std::string& name, bool server) {
    Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
        name + " -keyout " + name + ".key -out " + name + ".csr");
    Run("openssl x509 -req -days 2 -in " + name + ".csr -CA " + ca + "-ca.pem -CAkey " + ca +
        "-ca.key -CAcreateserial -out " + name + ".pem" + (server ? " -extfile san.ext" : ""));
  }
  void Run(const std::string& command) const {
    std::string line = "cd '" + dir_ + "' && ( " + command + " ) >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::string dir_;
};

// Both services answered by plain servers on 127.0.0.1, with the default limits.
inline Services PointAt(const TestServer& rest, const TestServer& engine) {
  Services s;
  s.analysis = {"127.0.0.1", rest.port(), false, {}, {}, {}};
  s.engine = {"127.0.0.1", engine.port(), false, {}, {}, {}};
  return s;
}

}  // namespace orveld::http::testing
