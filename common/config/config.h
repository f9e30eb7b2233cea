// The daemon's settings from orveld.cnf as one value. Cfg::Load installs it
// on the main thread before any other thread exists; every thread reads it
// through Current() afterwards, without a lock. The value lives in the
// executable; the plug-in reads the same one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/http/http.h"
#include "common/ini/ini.h"

namespace orveld::config {

inline constexpr std::string_view Version = "0.3";

/// Strings are empty and switches off until Load fills them.
struct Settings {
  // [server]
  std::string TransProtocol;  // protocol
  std::string Address;        // address
  std::string Connect;        // connect
  std::string Port;           // port: empty or 1..65535
  // The analysis service (rest_host, rest_port, rest_tls and the
  // tlsrestcacertfile, tlsrestservercertfile, tlsrestserverkeyfile pair it is
  // called with) and the engine service (engine_host, engine_port,
  // engine_tls, tlsenginecacertfile, tlsengineclientcertfile,
  // tlsengineclientkeyfile). Ports are 1..65535.
  http::Services Rest;
  // Read and kept; nothing uses them.
  std::string TLSEngineServerCertFile;
  std::string TLSEngineServerKeyFile;
  bool GrpcTLS = false;
  std::string TLSServerCaFile;
  std::string TLSServerCertFile;
  std::string TLSServerKeyFile;
  // [system] network
  std::string Network;
  // [tuning]
  double Noise = 0;
  bool SelFeature = false;
};

/// The settings in force.
const Settings& Current();
/// Replaces them; only while no other thread reads them (start-up, tests).
void Install(Settings settings);

/// A port setting as the daemon accepts it: decimal digits giving 1..65535.
/// Fails with "invalid port <value> of [server] <key>: want a number from 1
/// to 65535".
Result<> CheckPort(std::string_view key, std::string_view value);

inline constexpr std::string_view kDefaultDir = "/etc/orveld/";
inline constexpr std::string_view kConfigFile = "orveld.cnf";

// One IP address of a host interface, with what the network choice looks at.
struct InterfaceAddress {
  std::string interface;
  bool up = false;
  bool loopback_ip = false;
  bool ipv4 = false;
};
// Lists (interface, address) pairs in the host's interface order.
using InterfaceLister = std::function<Result<std::vector<InterfaceAddress>>()>;
// The host's IPv4 and IPv6 addresses (getifaddrs), ordered by interface index.
Result<std::vector<InterfaceAddress>> ListHostInterfaces();

// Boolean text as the configuration accepts it; nullopt when not a boolean.
std::optional<bool> ParseBool(std::string_view text);

class Cfg {
 public:
  ini::Document Raw;

  // Loads /etc/orveld/orveld.cnf into Raw and the settings, checks the ports
  // and [system] network (rewriting the file once when needed), installs the
  // settings and configures logging.
  Result<> Load();
  // Same, from another path and interface source (tests).
  Result<> LoadFrom(const std::string& path, const InterfaceLister& lister);
};

std::unique_ptr<Cfg> NewCfg();

// The configured name when an up interface of that name has a non-loopback
// IPv4 address; otherwise the only such (interface, address) pair's interface;
// otherwise "please provide the valid network config in orveld.cnf".
Result<std::string> GetValidNetwork(const std::string& configured, const InterfaceLister& lister);

}  // namespace orveld::config
