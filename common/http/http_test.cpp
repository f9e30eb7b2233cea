#include "common/http/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config/config.h"
#include "common/http/multipart.h"
#include "common/http/test_server.h"

namespace orveld::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ConfigGuard;
using testing::TestCerts;
using testing::TestServer;

const std::vector<std::string> kBothContentTypes = {"application/x-www-form-urlencoded",
                                                     "application/json"};

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    config::RestTLS = false;
    config::EngineTLS = false;
    ConfigGuard::PointAt(server_, server_);
  }
  std::string Url(const std::string& resource) { return config::GetURL(resource); }

  ConfigGuard guard_;
  TestServer server_;
};

TEST_F(HttpClient, EveryMethodSendsItsBodyWithBothContentTypes) {
  struct Case {
    const char* name;
    std::function<Result<Reply>(const std::string&)> call;
    const char* method;
    std::string body;
  };
  const std::vector<std::uint8_t> bytes = {0x00, 0xff, '"', 'x'};
  const std::vector<Case> cases = {
      {"GET with a JSON body",
       [](const std::string& u) { return Get(u, std::map<std::string, int>{{"b", 2}, {"a", 1}}); },
       "GET", R"({"a":1,"b":2})"},
      {"POST of a text, unquoted", [](const std::string& u) { return Post(u, "plain text"); },
       "POST", "plain text"},
      {"PUT of bytes, unchanged", [&](const std::string& u) { return Put(u, bytes); }, "PUT",
       std::string("\0\xff\"x", 4)},
      {"DELETE sends null", [](const std::string& u) { return Delete(u); }, "DELETE", "null"},
  };
  server_.SetReply(500, "boom");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
    EXPECT_EQ(r.content_length, std::to_string(c.body.size()));
    EXPECT_EQ(r.content_types, kBothContentTypes);
  }
}

TEST_F(HttpClient, BadUrlsFailBeforeAnythingIsSent) {
  const std::string base = "http://127.0.0.1:" + server_.port() + "/v1";
  auto short_url = Post(base, "x");
  ASSERT_FALSE(short_url);
  EXPECT_EQ(short_url.error().message(), "url: " + base + " is not corrent");
  EXPECT_FALSE(NewhttpClient(base));
  EXPECT_TRUE(NewhttpClient(base + "/setting"));

  // Five parts, but not a URL.
  auto unparsable = Post(base + "/set ting", "x");
  ASSERT_FALSE(unparsable);
  EXPECT_THAT(unparsable.error().message(), StartsWith("parse \""));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpClient, TransportFailureNamesMethodAndUrl) {
  server_.Stop();
  auto reply = Get(Url("monitor"), "{}");
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message(), StartsWith("Get \"" + Url("monitor") + "\": "));
}

TEST_F(HttpClient, MultipartUploadArrivesAsAForm) {
  TestServer forms{TestServer::Httplib{}};
  config::EnginePort = forms.port();
  // Content that looks like form syntax and holds every byte value.
  std::string content = "a,b\r\n--x\r\n\"quoted\"\r\n";
  for (int i = 0; i < 256; ++i) content += static_cast<char>(i);
  char path[] = "/tmp/orveld-http-upload-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

  MultipartForm form;
  EXPECT_EQ(form.Boundary().size(), 60u);
  EXPECT_NE(MultipartForm().Boundary(), form.Boundary());
  form.BeginFile("file", "test.csv");
  ASSERT_TRUE(form.AppendFrom(fd));
  ::close(fd);
  ::unlink(path);
  form.AddField("service", "classification");
  form.AddField("savepath", "/etc/orveld/classification/test.csv");
  std::string content_type = form.ContentType();
  Request request{"POST", Url("transfer"), std::move(form).Finish(),
                  {"Content-Type: " + content_type}};

  auto client = NewhttpClient(request.url);
  ASSERT_TRUE(client);
  auto reply = client->Do(request);
  ASSERT_TRUE(reply) << reply.error().message();

  auto requests = forms.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_THAT(r.content_types, ElementsAre(content_type));
  ASSERT_EQ(r.files.count("file"), 1u);
  const auto& file = r.files.find("file")->second;
  EXPECT_EQ(file.filename, "test.csv");
  EXPECT_EQ(file.content_type, "application/octet-stream");
  EXPECT_EQ(file.content, content);
  ASSERT_EQ(r.files.count("service"), 1u);
  EXPECT_EQ(r.files.find("service")->second.content, "classification");
  ASSERT_EQ(r.files.count("savepath"), 1u);
  EXPECT_EQ(r.files.find("savepath")->second.content, "/etc/orveld/classification/test.csv");
}

// Each service has its own CA: its server certificate comes from it and it
// accepts only client certificates issued by it, so a request succeeds only
// with the files configured for its resource.
class HttpTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new TestCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    const TestCerts& c = *certs_;
    rest_ = std::make_unique<TestServer>(c.File("rest-server.pem"), c.File("rest-server.key"),
                                         c.File("rest-ca.pem"));
    engine_ = std::make_unique<TestServer>(c.File("engine-server.pem"),
                                           c.File("engine-server.key"), c.File("engine-ca.pem"));
    ConfigGuard::PointAt(*rest_, *engine_);
    config::RestTLS = true;
    config::EngineTLS = true;
    config::TLSRestCACertFile = c.File("rest-ca.pem");
    config::TLSRestServerCertFile = c.File("rest-client.pem");
    config::TLSRestServerKeyFile = c.File("rest-client.key");
    config::TLSEngineCACertFile = c.File("engine-ca.pem");
    config::TLSEngineClientCertFile = c.File("engine-client.pem");
    config::TLSEngineClientKeyFile = c.File("engine-client.key");
  }

  static TestCerts* certs_;
  ConfigGuard guard_;
  std::unique_ptr<TestServer> rest_;
  std::unique_ptr<TestServer> engine_;
};
TestCerts* HttpTls::certs_ = nullptr;

TEST_F(HttpTls, EachResourceUsesItsServiceFiles) {
  struct Case {
    std::string url;
    bool engine;
  };
  const std::vector<Case> cases = {
      {config::GetURL("setting"), false},     {config::GetURL("monitor"), false},
      {config::GetURL("optimizer"), true},    {config::GetURL("Optimizer"), true},
      {config::GetURL("TRAINING"), true},     {config::GetURL("classification"), true},
      {config::GetURL("transfer"), true},     {config::GetURL("optimizer") + "/task-7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_THAT(c.url, StartsWith("https://"));
    TestServer& expected = c.engine ? *engine_ : *rest_;
    auto before = expected.Requests().size();
    auto reply = Post(c.url, R"({"k":1})");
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
  config::RestTLS = false;
  config::RestPort = plain.port();
  // Unreadable analysis-side files do not matter with its switch off.
  config::TLSRestCACertFile = "/nonexistent/ca.pem";

  auto setting = Get(config::GetURL("setting"), "{}");
  ASSERT_TRUE(setting) << setting.error().message();
  EXPECT_EQ(plain.Requests().size(), 1u);
  auto optimizer = Get(config::GetURL("optimizer"), "{}");
  ASSERT_TRUE(optimizer) << optimizer.error().message();
  EXPECT_EQ(engine_->Requests().size(), 1u);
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
      {"missing CA file", &config::TLSEngineCACertFile, "/nonexistent/ca.pem", true,
       "open /nonexistent/ca.pem: no such file or directory"},
      {"missing certificate", &config::TLSEngineClientCertFile, "/nonexistent/c.pem", true,
       "open /nonexistent/c.pem"},
      {"missing key", &config::TLSEngineClientKeyFile, "/nonexistent/c.key", true,
       "open /nonexistent/c.key"},
      {"key file holding no key", &config::TLSEngineClientKeyFile, c.File("engine-client.pem"),
       true, "tls: failed to find any PEM data in key input"},
      {"certificate file holding no certificate", &config::TLSEngineClientCertFile,
       c.File("engine-client.key"), true, "tls: failed to find any PEM data in certificate input"},
      {"CA file without certificates", &config::TLSEngineCACertFile, c.File("empty-ca.pem"), false,
       "Post \""},
      {"server not issued by the configured CA", &config::TLSEngineCACertFile,
       c.File("rest-ca.pem"), false, "Post \""},
      {"certificate that does not belong to the key", &config::TLSEngineClientCertFile,
       c.File("rest-client.pem"), true, "tls: private key does not match public key"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string saved = *k.setting;
    *k.setting = k.value;
    const std::string url = config::GetURL("optimizer");
    auto client = NewhttpClient(url);
    EXPECT_EQ(!client, k.creation_fails);
    if (!client) {
      EXPECT_THAT(client.error().message(), HasSubstr(k.error_part));
    }
    auto reply = Post(url, "{}");
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message(), HasSubstr(k.error_part));
    *k.setting = saved;
  }
  EXPECT_TRUE(engine_->Requests().empty());
  // The same files work again once restored.
  EXPECT_TRUE(Post(config::GetURL("optimizer"), "{}"));
}

}  // namespace
}  // namespace orveld::http
