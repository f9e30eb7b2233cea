#include "common/http/http.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include <curl/curl.h>

#include "common/base/file.h"
#include "common/base/text.h"
#include "common/utils/locality.h"
#include "common/utils/sockowner.h"
#include "common/utils/tls.h"

namespace orveld::http {
namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post", ...: the method as transport errors name it.
std::string MethodTitle(std::string_view method) {
  std::string out = AsciiLower(method);
  if (!out.empty()) out[0] = AsciiUpper(out[0]);
  return out;
}

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

curl_blob Blob(const std::string& s) {
  return curl_blob{const_cast<char*>(s.data()), s.size(), CURL_BLOB_NOCOPY};
}

}  // namespace

bool IsEnginePort(std::string_view resource) {
  for (std::string_view name : {"optimizer", "classification", "transfer", "training"}) {
    if (EqualFoldAscii(resource, name)) return true;
  }
  return false;
}

std::string Services::GetURL(std::string_view resource) const {
  const Service& s = IsEnginePort(resource) ? engine : analysis;
  return fmt::format("{}://{}:{}/{}/{}", s.tls ? "https" : "http", s.host, s.port, "v1", resource);
}

// A socket by its descriptor and its cookie, which no other socket shares
// while the host runs: the descriptor may come to name another socket.
struct JudgedSocket {
  int fd = -1;
  std::uint64_t cookie = 0;
};

// What the requests of one thread share inside a ConnectionScope.
// The handle is declared last so that it closes its connections first.
struct ConnectionScope::Session {
  std::map<std::tuple<std::string, std::string, std::string>,
           std::shared_ptr<const httpClient::Tls>>
      tls;
  // The connections whose serving socket was found root's, newest last:
  // such a connection is not judged again while it is open.
  std::vector<JudgedSocket> judged;
  std::unique_ptr<CURL, CurlDeleter> handle;
};

namespace {

thread_local ConnectionScope::Session* t_session = nullptr;
thread_local CallScope* t_call = nullptr;
thread_local int t_cleanups = 0;

// The limit of a request inside a CleanupScope, for connect and the whole
// exchange alike: what a call holds while it cleans up is free soon after
// its end, even at a service that accepts and never answers.
constexpr std::chrono::milliseconds kCleanupLimit = std::chrono::seconds(5);

// libcurl asks this at least once a second while a transfer runs, also when
// nothing arrives; non-zero aborts the transfer.
int AbortWhenGivenUp(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return CallScope::Cancelled() ? 1 : 0;
}

// Why a request was not sent to the service its connection reached.
struct ServiceCheck {
  CURL* handle = nullptr;
  std::string refusal;
  bool judged_root = false;  // the connection was judged (not known) root's
};

// How many judged connections a scope remembers; older ones are judged
// again should they be reused.
constexpr std::size_t kJudgedKept = 8;

std::mutex socket_source_mu;
utils::SockSource socket_source;  // empty: the running kernel

utils::SockSource SocketSource() {
  std::lock_guard lock(socket_source_mu);
  return socket_source ? socket_source : utils::SockSource(utils::KernelSockets);
}

// The cookie of a socket: unique per socket while the host runs.
std::optional<std::uint64_t> SocketCookie(int fd) {
  std::uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) != 0 || len != sizeof cookie) return std::nullopt;
  return cookie;
}

// Whether `judged` is still the same open socket and the connection from
// `own` to `service`.
bool IsConnection(const JudgedSocket& judged, const utils::TcpEnd& own, const utils::TcpEnd& service) {
  if (SocketCookie(judged.fd) != judged.cookie) return false;
  sockaddr_storage mine{}, theirs{};
  socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
  return ::getsockname(judged.fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) == 0 &&
         ::getpeername(judged.fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) == 0 &&
         utils::TcpEndOf(&mine) == own && utils::TcpEndOf(&theirs) == service;
}

// Remembers the socket of the transfer just done on `handle` as judged.
void RememberJudged(CURL* handle) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) return;
  const std::optional<std::uint64_t> cookie = SocketCookie(fd);
  if (!cookie) return;
  auto& judged = t_session->judged;
  std::erase_if(judged, [&](const JudgedSocket& j) { return j.fd == fd; });
  if (judged.size() >= kJudgedKept) judged.erase(judged.begin());
  judged.push_back({fd, *cookie});
}

// A service on this host is talked to only when the listening socket that
// took the connection is root's (and, once it accepted, the connection's
// server side): while a service is down, any account can listen on its
// port. libcurl asks this once the connection stands or is reused, before
// anything is sent on it. Not asked with TLS, where the certificate decides.
int RequireRootService(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  auto* check = static_cast<ServiceCheck*>(user);
  const std::optional<utils::IpAddr> service = utils::ParseIpAddr(primary_ip);
  const std::optional<utils::IpAddr> own = utils::ParseIpAddr(local_ip);
  const utils::TcpEnd service_end{service.value_or(utils::IpAddr{}), static_cast<std::uint16_t>(primary_port)};
  const utils::TcpEnd own_end{own.value_or(utils::IpAddr{}), static_cast<std::uint16_t>(local_port)};
  if (t_session != nullptr && service && own) {
    // A kept-alive connection that was judged root's before.
    if (std::ranges::any_of(t_session->judged,
                            [&](const JudgedSocket& j) { return IsConnection(j, own_end, service_end); })) {
      return CURL_PREREQFUNC_OK;
    }
  }
  const std::string where = std::string_view(primary_ip).find(':') == std::string_view::npos
                                ? fmt::format("{}:{}", primary_ip, primary_port)
                                : fmt::format("[{}]:{}", primary_ip, primary_port);
  if (!service || !own) {
    check->refusal = fmt::format("refused to talk to {}: the connection's addresses cannot be read", where);
    return CURL_PREREQFUNC_ABORT;
  }
  auto host = utils::HostAddrs(utils::ListInterfaceAddrs, utils::KernelRouteType);
  if (!host) {
    check->refusal = fmt::format("refused to talk to {}: {}", where, host.error().message());
    return CURL_PREREQFUNC_ABORT;
  }
  // Asked as the kernel routes what the daemon sends on this connection: a
  // policy rule may make the service's address this host's by source or port.
  if (!utils::IsHostAddr(service_end, *host, own_end)) return CURL_PREREQFUNC_OK;
  auto owner = utils::ServingOwner(service_end, own_end, SocketSource());
  if (owner && *owner == uid_t{0}) {
    check->judged_root = true;
    return CURL_PREREQFUNC_OK;
  }
  if (!owner) {
    check->refusal = fmt::format("refused to talk to {}: {}", where, owner.error().message());
  } else if (*owner) {
    check->refusal =
        fmt::format("refused to talk to {}: the socket listening there belongs to uid {}, not root", where, **owner);
  } else {
    check->refusal = fmt::format("refused to talk to {}: no owner of the socket listening there was found", where);
  }
  return CURL_PREREQFUNC_ABORT;
}

Result<std::shared_ptr<const httpClient::Tls>> LoadTls(const Service& service) {
  auto ca = ReadFile(service.ca_file);
  if (!ca) return Err(std::move(ca.error()));
  auto cert = ReadFile(service.cert_file);
  if (!cert) return Err(std::move(cert.error()));
  auto key = ReadFile(service.key_file);
  if (!key) return Err(std::move(key.error()));
  if (auto ok = utils::CheckKeyPair(*cert, *key); !ok) return Err(std::move(ok.error()));
  return std::make_shared<const httpClient::Tls>(
      httpClient::Tls{std::move(*ca), std::move(*cert), std::move(*key)});
}

bool IsLongResource(std::string_view resource) {
  return IsEnginePort(resource) || EqualFoldAscii(resource, "collector");
}

}  // namespace

CallScope::CallScope(CancelFn cancelled) : cancelled_(std::move(cancelled)), outer_(t_call) { t_call = this; }

CallScope::~CallScope() { t_call = outer_; }

bool CallScope::Cancelled() {
  for (const CallScope* s = t_call; s != nullptr; s = s->outer_) {
    if (s->cancelled_ && s->cancelled_()) return true;
  }
  return false;
}

CleanupScope::CleanupScope() : hidden_(t_call) {
  t_call = nullptr;
  ++t_cleanups;
}

CleanupScope::~CleanupScope() {
  --t_cleanups;
  t_call = hidden_;
}

ConnectionScope::ConnectionScope() {
  if (t_session != nullptr) return;
  owned_ = new Session;
  t_session = owned_;
}

ConnectionScope::~ConnectionScope() {
  if (owned_ == nullptr) return;
  t_session = nullptr;
  delete owned_;
}

Result<httpClient> NewhttpClient(const Services& services, std::string_view url) {
  // Parts: "scheme:", "", "host:port", "v1", resource name, ...
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = url.find('/', start);
    parts.push_back(url.substr(start, slash == std::string_view::npos ? url.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 5) return Errf("url: {} is not corrent", url);

  const Service& service = IsEnginePort(parts[4]) ? services.engine : services.analysis;
  httpClient client;
  client.connect_ = services.limits.connect;
  client.total_ = IsLongResource(parts[4]) ? services.limits.long_total : services.limits.total;
  if (t_cleanups > 0) {
    client.connect_ = std::min(client.connect_, kCleanupLimit);
    client.total_ = std::min(client.total_, kCleanupLimit);
  }
  if (!service.tls) return client;

  if (t_session == nullptr) {
    auto tls = LoadTls(service);
    if (!tls) return Err(std::move(tls.error()));
    client.tls_ = std::move(*tls);
    return client;
  }
  auto key = std::make_tuple(service.ca_file, service.cert_file, service.key_file);
  auto& cached = t_session->tls[key];
  if (!cached) {
    auto tls = LoadTls(service);
    if (!tls) {
      t_session->tls.erase(key);
      return Err(std::move(tls.error()));
    }
    cached = std::move(*tls);
  }
  client.tls_ = cached;
  return client;
}

Result<Reply> httpClient::Do(const Request& request) const {
  // Nothing more is sent for a call whose client has gone.
  if (CallScope::Cancelled()) return Errf("{} \"{}\": {}", MethodTitle(request.method), request.url, kCallGivenUp);
  InitCurlOnce();
  // Inside a scope the thread's handle is reset and reused: its connection
  // cache keeps one connection per service open between requests.
  std::unique_ptr<CURL, CurlDeleter> own;
  CURL* h = nullptr;
  if (t_session != nullptr) {
    if (!t_session->handle) {
      t_session->handle.reset(curl_easy_init());
    } else {
      curl_easy_reset(t_session->handle.get());
    }
    h = t_session->handle.get();
  } else {
    own.reset(curl_easy_init());
    h = own.get();
  }
  if (h == nullptr) return Err("http: cannot create a client handle");

  std::unique_ptr<curl_slist, CurlDeleter> headers;
  auto add_header = [&headers](const char* line) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), line);
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& line : request.headers) {
    if (!add_header(line.c_str())) return Err("http: out of memory");
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!add_header("Expect:")) return Err("http: out of memory");

  Reply reply;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_.count()));
  ServiceCheck service_check{h, {}, false};
  if (!tls_) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &RequireRootService);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &service_check);
  }
  if (t_call != nullptr) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &AbortWhenGivenUp);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Every method may carry a body, GET included.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (tls_) {
    // The configured CA is the only trust anchor: no system bundle or path.
    curl_blob ca = Blob(tls_->ca_pem);
    curl_blob cert = Blob(tls_->cert_pem);
    curl_blob key = Blob(tls_->key_pem);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }

  CURLcode rc = curl_easy_perform(h);
  // Once the transfer is done, libcurl's last socket is its connection: a
  // scope keeps it without judging it again while it stays open.
  if (service_check.judged_root && t_session != nullptr) {
    RememberJudged(h);
  }
  if (rc != CURLE_OK) {
    std::string_view detail = !service_check.refusal.empty()   ? std::string_view(service_check.refusal)
                              : rc == CURLE_ABORTED_BY_CALLBACK ? kCallGivenUp
                              : error_text[0] != '\0'         ? std::string_view(error_text)
                                                              : curl_easy_strerror(rc);
    return Errf("{} \"{}\": {}", MethodTitle(request.method), request.url, detail);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  return reply;
}

Result<Reply> Delete(const Services& services, std::string_view url) {
  return Send(services, "DELETE", url, nullptr);
}

namespace detail {

void SetSocketSource(utils::SockSource source) {
  std::lock_guard lock(socket_source_mu);
  socket_source = std::move(source);
}

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void ReportEncodingFailure(const std::type_info& type) {
  fmt::print(stdout, "Error in Unexpected type {}\n", TypeName(type));
  std::fflush(stdout);
}

Result<Request> MakeRequest(std::string_view method, std::string_view url, std::string body) {
  InitCurlOnce();
  std::string url_text(url);
  std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  if (!parsed) return Err("http: out of memory");
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url_text.c_str(), 0); uc != CURLUE_OK)
    return Errf("parse \"{}\": {}", url, curl_url_strerror(uc));

  Request request;
  request.method = std::string(method);
  request.url = std::move(url_text);
  request.body = std::move(body);
  request.headers = {"Content-Type: application/x-www-form-urlencoded",
                     "Content-Type: application/json"};
  return request;
}

}  // namespace detail
}  // namespace orveld::http
