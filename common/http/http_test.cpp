/*
 * Exercises the REST client's Get, Post, Put and Delete, NewhttpClient, the multipart form and the
 * connection, call and cleanup scopes against recording TestServer instances and a few raw
 * listeners. Services made by PointAt send analysis resources to one server and engine resources
 * to another, and each test checks what that server recorded alongside the returned Reply or error
 * text. The TLS tests share one certificate set for the whole suite, and the owner-check tests
 * swap in a fake socket source through FakeSockets for a single test. ConnectionScope and
 * CallScope only affect the thread that opens them, and a nested one joins the outer one.
 */
#include "common/http/http.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/spawn.h"
#include "common/http/multipart.h"
#include "common/http/test_server.h"

namespace orveld::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestCerts;
using testing::TestServer;

// Every JSON request is expected to carry both of these Content-Type headers, in this order.
const std::vector<std::string> kBothContentTypes = {"application/x-www-form-urlencoded",
                                                     "application/json"};

// A single server plays both services here, so every resource's URL reaches server_.
class HttpClient : public ::testing::Test {
 protected:
  std::string Url(const std::string& resource) { return services_.GetURL(resource); }

  TestServer server_;
  Services services_ = testing::PointAt(server_, server_);
};

TEST_F(HttpClient, EveryMethodSendsItsBodyWithBothContentTypes) {
  struct Case {
    const char* name;
    // Takes the URL and makes one request with the method under test.
    std::function<Result<Reply>(const std::string&)> call;
    const char* method;
    std::string body;
  };
  // The NUL and 0xff bytes show binary data going out unchanged; the expected string is built with
  // length 4 because of the embedded NUL.
  const std::vector<std::uint8_t> bytes = {0x00, 0xff, '"', 'x'};
  const std::vector<Case> cases = {
      {"GET with a JSON body",
       [&](const std::string& u) {
         // std::map iterates in key order, so the expected JSON lists "a" before "b" even though
         // "b" is written first.
         return Get(services_, u, std::map<std::string, int>{{"b", 2}, {"a", 1}});
       },
       "GET", R"({"a":1,"b":2})"},
      {"POST of a text, unquoted",
       [&](const std::string& u) { return Post(services_, u, "plain text"); }, "POST",
       "plain text"},
      {"PUT of bytes, unchanged", [&](const std::string& u) { return Put(services_, u, bytes); },
       "PUT", std::string("\0\xff\"x", 4)},
      {"DELETE sends null", [&](const std::string& u) { return Delete(services_, u); }, "DELETE",
       "null"},
  };
  // A 500 reply lets every case also check that a failing status still comes back as a Reply.
  server_.SetReply(500, "boom");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the call so that each case inspects only its own request.
    auto before = server_.Requests().size();
    auto reply = c.call(Url("setting"));
    ASSERT_TRUE(reply) << reply.error().message();
    // A failing status is a reply, not an error.
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "boom");

    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, "/v1/setting");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.body, c.body);
    // The header is compared as text: "plain text" gives "10", and DELETE's "null" gives "4".
    EXPECT_EQ(r.content_length, std::to_string(c.body.size()));
    EXPECT_EQ(r.content_types, kBothContentTypes);
  }
}

TEST_F(HttpClient, BadUrlsFailBeforeAnythingIsSent) {
  // Ends at "/v1", with no resource after it.
  const std::string base = "http://127.0.0.1:" + server_.port() + "/v1";
  auto short_url = Post(services_, base, "x");
  ASSERT_FALSE(short_url);
  // The message is matched exactly, spelling included.
  EXPECT_EQ(short_url.error().message(), "url: " + base + " is not corrent");
  // NewhttpClient applies the same check: the base URL fails, and with "/setting" added it
  // succeeds.
  EXPECT_FALSE(NewhttpClient(services_, base));
  EXPECT_TRUE(NewhttpClient(services_, base + "/setting"));

  // Five parts, but not a URL.
  auto unparsable = Post(services_, base + "/set ting", "x");
  ASSERT_FALSE(unparsable);
  EXPECT_THAT(unparsable.error().message(), StartsWith("parse \""));
  // Neither bad URL caused a request to reach the server.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpClient, TransportFailureNamesMethodAndUrl) {
  // With the server stopped the connection fails, and the error starts with the method and the
  // quoted URL.
  server_.Stop();
  auto reply = Get(services_, Url("monitor"), "{}");
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message(), StartsWith("Get \"" + Url("monitor") + "\": "));
}

TEST_F(HttpClient, MultipartUploadArrivesAsAForm) {
  // This server parses multipart forms; only the engine port is moved because "transfer" is an
  // engine resource.
  TestServer forms{TestServer::Httplib{}};
  services_.engine.port = forms.port();
  // Content that looks like form syntax and holds every byte value.
  std::string content = "a,b\r\n--x\r\n\"quoted\"\r\n";
  // Adds all 256 byte values, NUL and CR/LF included.
  for (int i = 0; i < 256; ++i) content += static_cast<char>(i);
  char path[] = "/tmp/orveld-http-upload-XXXXXX";
  // mkstemp rewrites the XXXXXX in place, which is why path is a writable array.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // After the write the offset is at the end; rewinding lets AppendFrom read from the start.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

  MultipartForm form;
  // A boundary is 60 characters and differs from one form to the next.
  EXPECT_EQ(form.Boundary().size(), 60u);
  EXPECT_NE(MultipartForm().Boundary(), form.Boundary());
  form.BeginFile("file", "test.csv");
  // The file is closed and removed right after this, so the upload only matches if AppendFrom has
  // already taken its bytes.
  ASSERT_TRUE(form.AppendFrom(fd));
  ::close(fd);
  ::unlink(path);
  form.AddField("service", "classification");
  form.AddField("savepath", "/etc/orveld/classification/test.csv");
  // Read before Finish, which takes the form as an rvalue.
  std::string content_type = form.ContentType();
  Request request{"POST", Url("transfer"), std::move(form).Finish(),
                  {"Content-Type: " + content_type}};

  auto client = NewhttpClient(services_, request.url);
  ASSERT_TRUE(client);
  auto reply = client->Do(request);
  ASSERT_TRUE(reply) << reply.error().message();

  auto requests = forms.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  // A multipart request carries exactly one Content-Type, the form's, unlike the JSON calls that
  // send two.
  EXPECT_THAT(r.content_types, ElementsAre(content_type));
  ASSERT_EQ(r.files.count("file"), 1u);
  const auto& file = r.files.find("file")->second;
  EXPECT_EQ(file.filename, "test.csv");
  // The file part arrives as application/octet-stream even though its name ends in .csv.
  EXPECT_EQ(file.content_type, "application/octet-stream");
  EXPECT_EQ(file.content, content);
  ASSERT_EQ(r.files.count("service"), 1u);
  EXPECT_EQ(r.files.find("service")->second.content, "classification");
  ASSERT_EQ(r.files.count("savepath"), 1u);
  EXPECT_EQ(r.files.find("savepath")->second.content, "/etc/orveld/classification/test.csv");
}

// Sets where the owner check looks sockets up, for one test.
class FakeSockets {
 public:
  // The source stays installed for this object's lifetime; copying is deleted so the reset in the
  // destructor happens exactly once.
  explicit FakeSockets(utils::SockSource source) { detail::SetSocketSource(std::move(source)); }
  ~FakeSockets() { detail::SetSocketSource({}); }
  FakeSockets(const FakeSockets&) = delete;
  FakeSockets& operator=(const FakeSockets&) = delete;
};

// A kernel that shows the listener at the service's address owned by
// `listener_uid` and the connection's server side owned by `conn_uid`, held
// by the file `conn_inode` (0: still in the accept queue).
utils::SockSource Sockets(uid_t listener_uid, uid_t conn_uid, std::uint64_t conn_inode) {
  // Listener queries get one listening entry at the queried address owned by listener_uid; every
  // other query gets one established entry for the queried pair owned by conn_uid.
  return [=](const utils::SockQuery& q) -> Result<std::vector<utils::SockEntry>> {
    if (q.kind == utils::SockQuery::Kind::kListeners)
      return std::vector<utils::SockEntry>{{q.local, {}, utils::kTcpListen, listener_uid, 4711, false}};
    return std::vector<utils::SockEntry>{{q.local, q.remote, utils::kTcpEstablished, conn_uid, conn_inode, false}};
  };
}

// Each service has its own CA: its server certificate comes from it and it
// accepts only client certificates issued by it, so a request succeeds only
// with the files configured for its resource.
class HttpTls : public ::testing::Test {
 protected:
  // Certificates are made once for the suite and shared by every test; TearDownTestSuite deletes
  // them.
  static void SetUpTestSuite() { certs_ = new TestCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    const TestCerts& c = *certs_;
    // Server certificate, its key, and the CA that client certificates must come from.
    rest_ = std::make_unique<TestServer>(c.File("rest-server.pem"), c.File("rest-server.key"),
                                         c.File("rest-ca.pem"));
    engine_ = std::make_unique<TestServer>(c.File("engine-server.pem"),
                                           c.File("engine-server.key"), c.File("engine-ca.pem"));
    // Both services switch to TLS, each with its own CA and its own client certificate and key.
    services_ = testing::PointAt(*rest_, *engine_);
    services_.analysis.tls = true;
    services_.engine.tls = true;
    services_.analysis.ca_file = c.File("rest-ca.pem");
    services_.analysis.cert_file = c.File("rest-client.pem");
    services_.analysis.key_file = c.File("rest-client.key");
    services_.engine.ca_file = c.File("engine-ca.pem");
    services_.engine.cert_file = c.File("engine-client.pem");
    services_.engine.key_file = c.File("engine-client.key");
  }

  static TestCerts* certs_;
  Services services_;
  std::unique_ptr<TestServer> rest_;
  std::unique_ptr<TestServer> engine_;
};
// Definition of the static pointer the suite set-up fills.
TestCerts* HttpTls::certs_ = nullptr;

TEST_F(HttpTls, EachResourceUsesItsServiceFiles) {
  struct Case {
    std::string url;
    bool engine;
  };
  // Mixed-case names and a task path after "optimizer" still go to the engine; a request sent to
  // the wrong server fails its handshake, since the two use different CAs.
  const std::vector<Case> cases = {
      {services_.GetURL("setting"), false},  {services_.GetURL("monitor"), false},
      {services_.GetURL("optimizer"), true}, {services_.GetURL("Optimizer"), true},
      {services_.GetURL("TRAINING"), true},  {services_.GetURL("classification"), true},
      {services_.GetURL("transfer"), true},  {services_.GetURL("optimizer") + "/task-7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // GetURL uses https whenever the owning service has TLS on.
    EXPECT_THAT(c.url, StartsWith("https://"));
    TestServer& expected = c.engine ? *engine_ : *rest_;
    auto before = expected.Requests().size();
    auto reply = Post(services_, c.url, R"({"k":1})");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    auto requests = expected.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().version, "HTTP/1.1");
    EXPECT_EQ(requests.back().body, R"({"k":1})");
    EXPECT_EQ(requests.back().content_types, kBothContentTypes);
  }
}

TEST_F(HttpTls, EngineTlsAloneLeavesAnalysisRequestsPlain) {
  TestServer plain;
  // Only the analysis side is turned plain and moved to another server; the engine keeps TLS.
  services_.analysis.tls = false;
  services_.analysis.port = plain.port();
  // Unreadable analysis-side files do not matter with its switch off.
  services_.analysis.ca_file = "/nonexistent/ca.pem";

  auto setting = Get(services_, services_.GetURL("setting"), "{}");
  ASSERT_TRUE(setting) << setting.error().message();
  EXPECT_EQ(plain.Requests().size(), 1u);
  auto optimizer = Get(services_, services_.GetURL("optimizer"), "{}");
  ASSERT_TRUE(optimizer) << optimizer.error().message();
  EXPECT_EQ(engine_->Requests().size(), 1u);
}

// Over TLS the certificate authenticates the service: a local one of
// another account is talked to; the same service without TLS is not.
TEST_F(HttpTls, CertificateNotSocketOwnerDecides) {
  // Both the listener and the connection appear owned by uid 65534, yet the TLS request still goes
  // through.
  FakeSockets foreign(Sockets(65534, 65534, 99));
  auto reply = Post(services_, services_.GetURL("setting"), "{}");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(rest_->Requests().size(), 1u);

  TestServer plain;
  // The same faked owner with TLS off makes the owner check refuse, and nothing reaches the plain
  // server.
  services_.analysis.tls = false;
  services_.analysis.port = plain.port();
  auto refused = Post(services_, services_.GetURL("setting"), "{}");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("belongs to uid 65534, not root"));
  EXPECT_EQ(plain.Requests().size(), 0u);
}

TEST_F(HttpTls, UnusableFilesFailAtCreationOrHandshake) {
  const TestCerts& c = *certs_;
  struct Case {
    const char* name;
    std::string* setting;
    std::string value;
    bool creation_fails;  // else the client is made and the request fails
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"missing CA file", &services_.engine.ca_file, "/nonexistent/ca.pem", true,
       "open /nonexistent/ca.pem: no such file or directory"},
      {"missing certificate", &services_.engine.cert_file, "/nonexistent/c.pem", true,
       "open /nonexistent/c.pem"},
      {"missing key", &services_.engine.key_file, "/nonexistent/c.key", true,
       "open /nonexistent/c.key"},
      {"key file holding no key", &services_.engine.key_file, c.File("engine-client.pem"), true,
       "tls: failed to find any PEM data in key input"},
      {"certificate file holding no certificate", &services_.engine.cert_file,
       c.File("engine-client.key"), true, "tls: failed to find any PEM data in certificate input"},
      {"CA file without certificates", &services_.engine.ca_file, c.File("empty-ca.pem"), false,
       "Post \""},
      {"server not issued by the configured CA", &services_.engine.ca_file, c.File("rest-ca.pem"),
       false, "Post \""},
      {"certificate that does not belong to the key", &services_.engine.cert_file,
       c.File("rest-client.pem"), true, "tls: private key does not match public key"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Saved and restored so that one case's bad file does not carry over into the next.
    const std::string saved = *k.setting;
    *k.setting = k.value;
    const std::string url = services_.GetURL("optimizer");
    auto client = NewhttpClient(services_, url);
    // Files that cannot be read, parsed or paired fail at creation; a CA that loads but verifies
    // nothing fails only at the request.
    EXPECT_EQ(!client, k.creation_fails);
    if (!client) {
      EXPECT_THAT(client.error().message(), HasSubstr(k.error_part));
    }
    // Post fails in every case, from the same cause as creation or from the handshake.
    auto reply = Post(services_, url, "{}");
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message(), HasSubstr(k.error_part));
    *k.setting = saved;
  }
  // No case sent anything to the engine server.
  EXPECT_TRUE(engine_->Requests().empty());
  // The same files work again once restored.
  EXPECT_TRUE(Post(services_, services_.GetURL("optimizer"), "{}"));
}

TEST_F(HttpTls, ScopeReadsTheFilesOnce) {
  const TestCerts& c = *certs_;
  const std::string ca = c.File("engine-ca-copy.pem");
  // The copy can be deleted without touching the CA file the suite shares.
  ASSERT_EQ(std::system(("cp '" + c.File("engine-ca.pem") + "' '" + ca + "'").c_str()), 0);
  services_.engine.ca_file = ca;
  const std::string url = services_.GetURL("optimizer");
  {
    // Inside the scope the CA file is read once, so the second Post succeeds after the file is
    // gone.
    ConnectionScope scope;
    ASSERT_TRUE(Post(services_, url, "{}"));
    ASSERT_EQ(::unlink(ca.c_str()), 0);
    auto again = Post(services_, url, "{}");
    EXPECT_TRUE(again) << again.error().message();
  }
  // Outside a scope every request reads them again.
  auto outside = Post(services_, url, "{}");
  // Outside the scope the file is read again and opening it fails.
  ASSERT_FALSE(outside);
  EXPECT_THAT(outside.error().message(), HasSubstr("open " + ca));
}

// A listening socket whose connections are never taken: the kernel completes
// the handshake, so the client connects, sends, and waits for a reply.
class SilentService {
 public:
  // Backlog 16; nothing ever accepts, so connections complete in the kernel and then sit.
  SilentService() {
    int port = 0;
    fd_ = testing::ListenOnLoopback(16, &port);
    port_ = std::to_string(port);
  }
  ~SilentService() { ::close(fd_); }
  const std::string& port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

TEST(HttpLimits, SilentServiceFailsWithinTheResourceLimit) {
  using std::chrono::milliseconds;
  SilentService silent;
  Services services;
  services.analysis = {"127.0.0.1", silent.port(), false, {}, {}, {}};
  services.engine = services.analysis;
  // With a 2000 ms connect limit that is never reached, the cases expect 200 ms for ordinary
  // resources and 600 ms for the long-running ones.
  services.limits = {milliseconds(2000), milliseconds(200), milliseconds(600)};
  struct Case {
    const char* resource;
    milliseconds limit;
  };
  const Case cases[] = {
      {"setting", milliseconds(200)},   {"profile", milliseconds(200)},
      {"monitor", milliseconds(200)},   {"collector", milliseconds(600)},
      {"optimizer", milliseconds(600)}, {"Training", milliseconds(600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    const std::string url = services.GetURL(c.resource);
    const auto start = std::chrono::steady_clock::now();
    auto reply = Put(services, url, "{}");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message(), StartsWith("Put \"" + url + "\": "));
    EXPECT_THAT(reply.error().message(), HasSubstr("timed out"));
    // libcurl measures the limit on its own clock in whole milliseconds, so
    // it may end a hair before steady_clock says the limit has passed.
    EXPECT_GE(took, c.limit - milliseconds(5));
    // Allows up to a second past the limit before counting it too slow.
    EXPECT_LT(took, c.limit + milliseconds(1000));
  }
}

// The requests of a call that was given up: none starts, one in flight ends
// soon after (libcurl asks at least once a second; the bound leaves a loaded
// machine many seconds, far below the resource's hours), a clean-up request
// still goes out, and other threads are not concerned.
TEST(HttpCallScope, RequestsEndWithTheCall) {
  using std::chrono::milliseconds;
  TestServer live;
  SilentService silent;
  Services services = testing::PointAt(live, live);
  Services stalled = services;
  stalled.analysis.port = silent.port();
  // The flag the CallScope below polls to learn the call was given up.
  std::atomic<bool> gone{false};
  auto given_up = [&](const Result<Reply>& r, const std::string& url, const char* method) {
    ASSERT_FALSE(r);
    // Expected form: method, quoted URL, then kCallGivenUp.
    EXPECT_EQ(r.error().message(), fmt::format("{} \"{}\": {}", method, url, kCallGivenUp));
  };

  CallScope call([&] { return gone.load(); });
  // Before the call is given up, requests go through as usual.
  ASSERT_TRUE(Post(services, services.GetURL("setting"), "{}"));
  for (bool kept_alive : {false, true}) {
    SCOPED_TRACE(kept_alive ? "inside a connection scope" : "own connection");
    // optional lets the connection scope exist only in the kept-alive pass.
    std::optional<ConnectionScope> connections;
    if (kept_alive) connections.emplace();
    gone = false;
    // "collector" may take hours; the silent service never answers.
    const std::string url = stalled.GetURL("collector");
    // The clock starts before the call is given up, so the request cannot
    // seem to end before that.
    const auto start = std::chrono::steady_clock::now();
    // Sets the flag after 300 ms while Post is still blocked on the silent service.
    std::thread giving_up([&] {
      std::this_thread::sleep_for(milliseconds(300));
      gone = true;
    });
    auto r = Post(stalled, url, "{}");
    const auto took = std::chrono::steady_clock::now() - start;
    giving_up.join();
    given_up(r, url, "Post");
    // The request cannot end before the flag is set, so at least 300 ms have passed.
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(20));
  }

  // gone is still true from the loop, so from here on ordinary requests fail without being sent.
  const size_t before = live.Requests().size();
  given_up(Put(services, services.GetURL("setting"), "{}"), services.GetURL("setting"), "Put");
  {
    // The inner scope's predicate always returns false, yet the Get is still refused because of
    // the outer scope.
    CallScope inner([] { return false; });  // nested: the outer call still counts
    given_up(Get(services, services.GetURL("monitor"), "{}"), services.GetURL("monitor"), "Get");
  }
  EXPECT_EQ(live.Requests().size(), before) << "a request went out for a call given up";
  {
    // A cleanup scope lets the Delete go out even though the call was given up.
    CleanupScope cleanup;
    EXPECT_TRUE(Delete(services, services.GetURL("optimizer") + "/task-1"));
  }
  // Another thread is unaffected by this thread's given-up call.
  std::thread([&] { EXPECT_TRUE(Post(services, services.GetURL("setting"), "{}")); }).join();
  // The two added requests are the Delete and the other thread's Post.
  EXPECT_EQ(live.Requests().size(), before + 2);
}

// A REST service on this host that another account runs: it listens on
// 127.0.0.1, answers every request with 200, and prints "request" for each
// one that reaches it.
class ForeignService {
 public:
  ForeignService() {
    // Binds port 0, prints the chosen port as its first line, then prints "request" for each
    // connection that sends data.
    static constexpr const char* kScript =
        "import socket\n"
        "s = socket.socket()\n"
        "s.bind(('127.0.0.1', 0))\n"
        "s.listen(8)\n"
        "print(s.getsockname()[1], flush=True)\n"
        "while True:\n"
        "    c, _ = s.accept()\n"
        "    if c.recv(65536):\n"
        "        print('request', flush=True)\n"
        "        c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\nConnection: close\\r\\n\\r\\n{}')\n"
        "    c.close()\n";
    SpawnOptions options;
    // setpriv runs python as uid and gid 65534 with no supplementary groups.
    options.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", kScript};
    options.output = ChildOutput::kSeparate;
    auto child = Spawn(options);
    if (!child) throw std::runtime_error(child.error().message());
    child_ = *child;
    port_ = ReadLine();
    // An empty line means the child ended before printing its port.
    if (port_.empty()) throw std::runtime_error("the foreign service did not start");
  }
  ~ForeignService() {
    Stop();
    ::close(child_.out_fd);
    ::close(child_.err_fd);
  }
  const std::string& port() const { return port_; }
  // Ends the service; what it printed after its port.
  std::string Stop() {
    // stopped_ keeps the destructor from killing the child again after an explicit Stop.
    if (!stopped_) {
      ::kill(child_.pid, SIGKILL);
      (void)Wait(child_.pid);
      stopped_ = true;
    }
    std::string rest;
    char buf[256];
    // Collects whatever is left on the child's output until read returns 0 or fails.
    for (ssize_t n; (n = ::read(child_.out_fd, buf, sizeof buf)) > 0;) rest.append(buf, n);
    return rest;
  }

 private:
  // Reads one byte at a time so nothing past the newline is taken; end of output also ends the
  // line.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(child_.out_fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  SpawnedChild child_;
  std::string port_;
  bool stopped_ = false;
};

// While a service is down any account may listen on its port: a service on
// this host is talked to only when root's socket serves the connection, and
// the refused request sends nothing.
TEST(HttpServiceOwner, ServiceOfAnotherAccountOnThisHostGetsNothing) {
  // Running a process as another account through setpriv needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a service as another account";
  ForeignService foreign;
  struct Case {
    const char* name;
    const char* host;
    const char* resource;
    bool kept_alive;
  };
  const Case cases[] = {
      {"analysis service", "127.0.0.1", "setting", false},
      {"engine by host name", "localhost", "training", false},
      {"engine inside a connection scope", "127.0.0.1", "optimizer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Services services;
    services.analysis = {c.host, foreign.port(), false, {}, {}, {}};
    services.engine = services.analysis;
    std::optional<ConnectionScope> scope;
    if (c.kept_alive) scope.emplace();
    const std::string url = services.GetURL(c.resource);
    auto reply = Post(services, url, "{}");
    ASSERT_FALSE(reply) << "status " << reply->status;
    EXPECT_EQ(reply.error().message(),
              fmt::format("Post \"{}\": refused to talk to 127.0.0.1:{}: the socket listening there belongs to uid "
                          "65534, not root",
                          url, foreign.port()));
  }
  // Empty output means the service never printed "request".
  EXPECT_EQ(foreign.Stop(), "") << "a request reached the service";

  // The same exchange with root's service goes through.
  TestServer root_service;
  Services services;
  // A root-owned service reached through "localhost" is accepted.
  services.analysis = {"localhost", root_service.port(), false, {}, {}, {}};
  services.engine = services.analysis;
  auto reply = Post(services, services.GetURL("training"), "{}");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(root_service.Requests().size(), 1u);
}

// A connection waiting in the accept queue of another account's listener
// shows uid 0 on older kernels: the listener decides, and once accepted the
// connection's server side too.
TEST(HttpServiceOwner, TheListenerReachedDecidesNotTheQueuedEntry) {
  TestServer service;
  const Services services = testing::PointAt(service, service);
  const std::string url = services.GetURL("setting");
  // An inode of 0 marks a connection still in the accept queue; refused holds the uid the error
  // should name, or nothing when the request must pass.
  const struct {
    const char* name;
    uid_t listener_uid, conn_uid;
    std::uint64_t conn_inode;
    std::optional<uid_t> refused;  // the uid the refusal names
  } cases[] = {
      {"queued at another account's listener", 65534, 0, 0, 65534},
      {"accepted by another account", 0, 65534, 99, 65534},
      {"queued at root's listener", 0, 0, 0, std::nullopt},
      {"accepted by root", 0, 0, 99, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSockets fake(Sockets(c.listener_uid, c.conn_uid, c.conn_inode));
    const std::size_t before = service.Requests().size();
    auto reply = Post(services, url, "{}");
    if (c.refused) {
      ASSERT_FALSE(reply) << "status " << reply->status;
      EXPECT_EQ(reply.error().message(),
                fmt::format("Post \"{}\": refused to talk to 127.0.0.1:{}: the socket listening there belongs to uid "
                            "{}, not root",
                            url, service.port(), *c.refused));
      EXPECT_EQ(service.Requests().size(), before) << "the request reached the service";
    } else {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(service.Requests().size(), before + 1);
    }
  }
}

// A kept-alive connection is judged once; each new socket anew.
TEST(HttpServiceOwner, AJudgedConnectionIsNotJudgedAgain) {
  // Counts listener lookups, one per connection judged; the real kernel sockets answer every
  // query.
  std::atomic<int> judged{0};
  FakeSockets counting([&](const utils::SockQuery& q) {
    if (q.kind == utils::SockQuery::Kind::kListeners) ++judged;
    return utils::KernelSockets(q);
  });
  TestServer keep{TestServer::KeepAlive{}};
  TestServer closing;  // closes after every reply
  auto send = [](const TestServer& to, int times) {
    const Services services = testing::PointAt(to, to);
    for (int i = 0; i < times; ++i) {
      auto reply = Post(services, services.GetURL("setting"), "{}");
      ASSERT_TRUE(reply) << reply.error().message();
    }
  };
  // Without a scope each of the 3 requests opens and judges its own connection.
  send(keep, 3);  // outside a scope: a connection each
  EXPECT_EQ(judged.exchange(0), 3);
  {
    ConnectionScope scope;
    // 40 requests over one kept-alive connection are judged once.
    send(keep, 40);
    EXPECT_EQ(judged.exchange(0), 1);
    // The closing server forces a new socket for each request, so each one is judged.
    send(closing, 3);
    EXPECT_EQ(judged.exchange(0), 3);
  }
  // 3 connections before the scope and 1 inside it.
  EXPECT_EQ(keep.Connections(), 4);
}

// The daemon names libcurl among the libraries it needs, so packaging tools
// see the dependency and a missing library stops the start instead of every
// REST call.
TEST(HttpLinking, DaemonNeedsLibcurl) {
  // The whole binary is read into memory.
  std::ifstream in(std::string(ORVELD_BINARY_DIR) + "/orveld", std::ios::binary);
  ASSERT_TRUE(in) << "the daemon is not built";
  const std::string elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(elf.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  // Magic and 64-bit class are checked before the data is read as 64-bit headers.
  ASSERT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
  ASSERT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    // Section header i sits at e_shoff plus i times e_shentsize.
    std::memcpy(&sh, elf.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
    return sh;
  };
  std::vector<std::string> needed;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    // sh_link of the dynamic section indexes its string table.
    const Elf64_Shdr strings = section(dynamic.sh_link);
    // Walks the dynamic entries in fixed-size steps.
    for (size_t off = 0; off + sizeof(Elf64_Dyn) <= dynamic.sh_size; off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d;
      std::memcpy(&d, elf.data() + dynamic.sh_offset + off, sizeof d);
      // For DT_NEEDED, d_val is an offset into that string table.
      if (d.d_tag == DT_NEEDED) needed.emplace_back(elf.data() + strings.sh_offset + d.d_un.d_val);
    }
  }
  // Any soname starting with "libcurl.so." counts.
  EXPECT_THAT(needed, ::testing::Contains(StartsWith("libcurl.so.")));
}

TEST(HttpLimits, DefaultsLetARealServiceWork) {
  const Limits limits;
  EXPECT_EQ(limits.connect, std::chrono::seconds(5));
  EXPECT_EQ(limits.total, std::chrono::seconds(60));
  // Only a lower bound is checked for the long limit.
  EXPECT_GE(limits.long_total, std::chrono::hours(1));
}

TEST(HttpServices, URLRoutesByResourceNameAndKeepsCase) {
  Services services;
  // Distinct hosts and ports show which service a resource is sent to.
  services.analysis = {"127.0.0.1", "8383", false, {}, {}, {}};
  services.engine = {"engine.local", "3838", false, {}, {}, {}};
  struct Case {
    const char* resource;
    bool rest_tls, engine_tls;
    const char* url;
  };
  const Case cases[] = {
      {"setting", false, true, "http://127.0.0.1:8383/v1/setting"},
      {"setting", true, false, "https://127.0.0.1:8383/v1/setting"},
      {"OPTImizer", false, false, "http://engine.local:3838/v1/OPTImizer"},
      {"training", false, true, "https://engine.local:3838/v1/training"},
      {"Classification", true, false, "http://engine.local:3838/v1/Classification"},
      {"transfer", false, false, "http://engine.local:3838/v1/transfer"},
      {"optimizer/task-1", false, false, "http://127.0.0.1:8383/v1/optimizer/task-1"},
  };
  for (const auto& c : cases) {
    services.analysis.tls = c.rest_tls;
    services.engine.tls = c.engine_tls;
    EXPECT_EQ(services.GetURL(c.resource), c.url) << c.resource;
  }
  // Names must match exactly: "optimizers" is not an engine resource.
  EXPECT_FALSE(IsEnginePort("collector"));
  EXPECT_FALSE(IsEnginePort("optimizers"));
}

// Connections as a keep-alive server sees them.
TEST(HttpConnectionScope, OneConnectionPerServiceWhileAlive) {
  TestServer rest{TestServer::KeepAlive{}};
  TestServer engine{TestServer::KeepAlive{}};
  const Services services = testing::PointAt(rest, engine);
  auto send = [&](std::string_view resource, int times) {
    for (int i = 0; i < times; ++i) {
      auto reply = Post(services, services.GetURL(resource), "{}");
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->status, 200);
    }
  };

  // 3 requests without a scope open 3 connections.
  send("setting", 3);  // outside a scope: one connection each
  EXPECT_EQ(rest.Connections(), 3);
  {
    ConnectionScope scope;
    send("setting", 5);
    send("optimizer", 4);
    {
      ConnectionScope inner;  // joins the outer scope
      send("profile", 2);
    }
    send("setting", 1);
    // Another thread has its own connections.
    std::thread([&] { send("setting", 1); }).join();
  }
  // 3 from before, 1 shared by the scope's setting and profile requests, and 1 from the other
  // thread.
  EXPECT_EQ(rest.Connections(), 3 + 1 + 1);
  EXPECT_EQ(engine.Connections(), 1);
  // 12 in all: 3, then 5, 2 and 1 in the scope, then 1 from the other thread.
  EXPECT_EQ(rest.Requests().size(), 3u + 5 + 2 + 1 + 1);
  EXPECT_EQ(engine.Requests().size(), 4u);

  // The scope's connection closed with it: the next scope opens a new one.
  {
    ConnectionScope scope;
    send("setting", 2);
  }
  // The new scope's single connection brings the total from 5 to 6.
  EXPECT_EQ(rest.Connections(), 6);
}

TEST(HttpConnectionScope, ReconnectsWhenTheServiceClosedTheConnection) {
  TestServer closing;  // closes after every reply
  const Services services = testing::PointAt(closing, closing);
  ConnectionScope scope;
  for (int i = 0; i < 3; ++i) {
    auto reply = Get(services, services.GetURL("setting"), "{}");
    ASSERT_TRUE(reply) << reply.error().message();
  }
  // Each request found its connection closed by the server and opened a new one.
  EXPECT_EQ(closing.Connections(), 3);
}

}  // namespace
}  // namespace orveld::http
