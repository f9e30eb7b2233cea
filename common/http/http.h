// JSON-over-HTTP client of the local analysis service and the engine service.
// Any thread may call at any time. Outside a ConnectionScope every call builds
// its own client and connection (and, with TLS, reads its files again); inside
// one, the calls of that thread share one connection per service. Inside a
// CallScope the requests of that thread end when the RPC call is given up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/error.h"
#include "common/utils/sockowner.h"

namespace orveld::http {

/// Time limits of every exchange, so that a service that accepts and never
/// answers cannot hold a caller for ever. `total` covers connect, send and the
/// whole reply. The resources whose work lasts as long as their data
/// ("collector": sample count x interval; "optimizer", "classification",
/// "transfer", "training") get `long_total` instead.
struct Limits {
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  std::chrono::milliseconds total{std::chrono::seconds(60)};
  std::chrono::milliseconds long_total{std::chrono::hours(6)};
};

/// Where one REST service listens and how it is reached. With `tls` on,
/// `ca_file` is the only trusted root and `cert_file`/`key_file` the client
/// certificate.
struct Service {
  std::string host;
  std::string port;
  bool tls = false;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

/// The two REST services and the limits of their exchanges: a plain value,
/// built from the configuration and passed to every call.
struct Services {
  Service analysis;  // every resource but the engine's
  Service engine;    // the resources IsEnginePort accepts
  Limits limits;

  /// URL of a resource: "%s://%s:%s/%s/%s" (scheme, host, port, "v1", name),
  /// the name unchanged.
  std::string GetURL(std::string_view resource) const;
};

/// True for "optimizer", "classification", "transfer", "training" (any case).
bool IsEnginePort(std::string_view resource);

/// While one is alive, the requests made on its thread share one client
/// handle: one kept-alive connection per service, and TLS files read once.
/// Nested scopes join the outermost one; the connections close when it ends.
/// Create and destroy it on the same thread.
class ConnectionScope {
 public:
  ConnectionScope();
  ~ConnectionScope();
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;

  struct Session;

 private:
  Session* owned_ = nullptr;
};

/// True once the RPC call on whose behalf a thread works has been cancelled by
/// its client or has passed its deadline.
using CancelFn = std::function<bool()>;

/// How a request, or a wait, of a call that was given up ends.
inline constexpr std::string_view kCallGivenUp = "the call was cancelled or its deadline passed";

/// While one is alive, the requests made on its thread serve one RPC call: a
/// request does not start once `cancelled` says the call was given up, and one
/// in flight is aborted within about a second after it does. Scopes nest; a
/// request ends when any of them says so. Create and destroy it on the same
/// thread; an empty `cancelled` never gives up.
class CallScope {
 public:
  explicit CallScope(CancelFn cancelled);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  /// Whether a CallScope of this thread says its call was given up; false
  /// outside every scope.
  static bool Cancelled();

 private:
  friend class CleanupScope;
  CancelFn cancelled_;
  CallScope* outer_;
};

/// While one is alive, the requests of its thread go out even when the call
/// was given up: for the clean-up requests that free what the call holds at a
/// service (an optimizer task). Create and destroy it on the same thread.
class CleanupScope {
 public:
  CleanupScope();
  ~CleanupScope();
  CleanupScope(const CleanupScope&) = delete;
  CleanupScope& operator=(const CleanupScope&) = delete;

 private:
  CallScope* hidden_;
};

/// One prepared request. `headers` are whole header lines ("Name: value"),
/// sent in their order; a repeated name is sent once per line.
struct Request {
  std::string method;
  std::string url;
  std::string body;
  std::vector<std::string> headers;
};

/// A reply of any status; judging the status is the caller's business.
struct Reply {
  int status = 0;
  std::string body;
};

/// Client for requests to one resource URL. Holds the TLS material read at
/// creation, or nothing for plain HTTP, and the time limits of the resource.
/// Exchanges are HTTP/1.1.
class httpClient {
 public:
  /// Sends the request; a transport failure (a time limit passed, or the call
  /// of the thread's CallScope given up, included) is the error, any reply a
  /// value. Without TLS, a connection to this host whose serving socket is
  /// not root's carries nothing: the error reads "METHOD \"URL\": refused to
  /// talk to HOST:PORT: ..." and names the socket's owner.
  Result<Reply> Do(const Request& request) const;

  struct Tls {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
  };

 private:
  friend Result<httpClient> NewhttpClient(const Services& services, std::string_view url);

  std::shared_ptr<const Tls> tls_;
  std::chrono::milliseconds connect_{};
  std::chrono::milliseconds total_{};
};

/// Makes the client for a resource URL "<scheme>://<host>:<port>/v1/<name>[/...]".
/// The resource name picks the service whose switch and files apply: the
/// engine for the engine's resources, the analysis service otherwise. Fails
/// with "url: <url> is not corrent" for a URL of fewer than five
/// "/"-separated parts, or with the error reading the files.
Result<httpClient> NewhttpClient(const Services& services, std::string_view url);

namespace detail {

/// Where the owner check of services on this host looks sockets up, for
/// tests; an empty source restores the running kernel.
void SetSocketSource(utils::SockSource source);

template <class T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <class T>
inline constexpr bool kIsBytes = std::is_same_v<T, std::vector<std::uint8_t>> ||
                                 std::is_same_v<T, std::vector<std::byte>>;

// Readable (demangled) name of a type, for the encoding failure line.
std::string TypeName(const std::type_info& type);

// Checks the URL, then makes the request with both Content-Type lines.
Result<Request> MakeRequest(std::string_view method, std::string_view url, std::string body);

// Prints "Error in Unexpected type <type>" on standard output.
void ReportEncodingFailure(const std::type_info& type);

}  // namespace detail

/// Makes a request. Texts and byte lists are the body unchanged; any other
/// value (a record with a `to_json` for ordered_json, a map, nullptr) is
/// encoded as JSON. An encoding failure prints a line on standard output and
/// is returned; invalid UTF-8 in texts is replaced by U+FFFD.
template <class T>
Result<Request> newRequest(std::string_view method, std::string_view url, const T& body) {
  std::string bytes;
  if constexpr (detail::kIsText<T>) {
    bytes = std::string(std::string_view(body));
  } else if constexpr (detail::kIsBytes<T>) {
    bytes.assign(reinterpret_cast<const char*>(body.data()), body.size());
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    bytes = "null";
  } else {
    try {
      // Filled in place rather than constructed from `body`: a throwing
      // to_json inside the constructor would leak the half-built value.
      nlohmann::ordered_json json;
      nlohmann::adl_serializer<T>::to_json(json, body);
      bytes = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
      detail::ReportEncodingFailure(typeid(T));
      return Err(std::string(e.what()));
    }
  }
  return detail::MakeRequest(method, url, std::move(bytes));
}

/// One exchange: client for the URL, request, send. The first failing step's
/// error is returned unchanged.
template <class T>
Result<Reply> Send(const Services& services, std::string_view method, std::string_view url,
                   const T& body) {
  auto client = NewhttpClient(services, url);
  if (!client) return Err(std::move(client.error()));
  auto request = newRequest(method, url, body);
  if (!request) return Err(std::move(request.error()));
  return client->Do(*request);
}

/// GET carries its parameters in the JSON body, never in the URL.
template <class T>
Result<Reply> Get(const Services& services, std::string_view url, const T& body) {
  return Send(services, "GET", url, body);
}
template <class T>
Result<Reply> Post(const Services& services, std::string_view url, const T& body) {
  return Send(services, "POST", url, body);
}
template <class T>
Result<Reply> Put(const Services& services, std::string_view url, const T& body) {
  return Send(services, "PUT", url, body);
}
/// The body is the JSON text null.
Result<Reply> Delete(const Services& services, std::string_view url);

}  // namespace orveld::http
