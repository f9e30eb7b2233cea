// JSON-over-HTTP client of the local analysis service and the engine service.
// Every call builds its own client (and, with TLS, reads its certificate files
// again); nothing is shared between calls, so any thread may call at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/error.h"

namespace orveld::http {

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

/// Client for one request to one resource URL. Holds the TLS material read at
/// creation, or nothing for plain HTTP. Exchanges are HTTP/1.1 without any
/// time-out.
class httpClient {
 public:
  /// Sends the request; a transport failure is the error, any reply a value.
  Result<Reply> Do(const Request& request) const;

 private:
  friend Result<httpClient> NewhttpClient(std::string_view url);

  struct Tls {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
  };
  std::optional<Tls> tls_;
};

/// Makes the client for a resource URL "<scheme>://<host>:<port>/v1/<name>[/...]".
/// The resource name picks the switch and files: the engine TLS settings for
/// the engine's resources, the analysis service's otherwise. With TLS on, only
/// the configured CA is trusted and the configured pair is the client
/// certificate. Fails with "url: <url> is not corrent" for a URL of fewer
/// than five "/"-separated parts, or with the error reading the files.
Result<httpClient> NewhttpClient(std::string_view url);

namespace detail {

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
Result<Reply> Send(std::string_view method, std::string_view url, const T& body) {
  auto client = NewhttpClient(url);
  if (!client) return Err(std::move(client.error()));
  auto request = newRequest(method, url, body);
  if (!request) return Err(std::move(request.error()));
  return client->Do(*request);
}

/// GET carries its parameters in the JSON body, never in the URL.
template <class T>
Result<Reply> Get(std::string_view url, const T& body) {
  return Send("GET", url, body);
}
template <class T>
Result<Reply> Post(std::string_view url, const T& body) {
  return Send("POST", url, body);
}
template <class T>
Result<Reply> Put(std::string_view url, const T& body) {
  return Send("PUT", url, body);
}
/// The body is the JSON text null.
Result<Reply> Delete(std::string_view url);

}  // namespace orveld::http
