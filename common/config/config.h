// Process-wide settings read from orveld.cnf. Written once by Cfg::Load on the
// main thread before any other thread exists; read without a lock afterwards.
// The variables live in the executable; the plug-in binds to them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/ini/ini.h"

namespace orveld::config {

extern std::string TransProtocol;
extern std::string Address;
extern std::string Connect;
extern std::string Port;
extern std::string LocalHost;
extern std::string RestPort;
extern std::string EngineHost;
extern std::string EnginePort;
extern bool GrpcTLS;
extern bool RestTLS;
extern bool EngineTLS;
extern std::string TLSServerCaFile;
extern std::string TLSServerCertFile;
extern std::string TLSServerKeyFile;
extern std::string TLSRestServerCertFile;
extern std::string TLSRestServerKeyFile;
extern std::string TLSRestCACertFile;
extern std::string TLSEngineClientCertFile;
extern std::string TLSEngineClientKeyFile;
extern std::string TLSEngineServerCertFile;
extern std::string TLSEngineServerKeyFile;
extern std::string TLSEngineCACertFile;
extern std::string Network;
extern double Noise;
extern bool SelFeature;
extern const std::string Version;  // "0.3"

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

  // Loads /etc/orveld/orveld.cnf into Raw and the settings, checks [system]
  // network (rewriting the file once when needed) and configures logging.
  Result<> Load();
  // Same, from another path and interface source (tests).
  Result<> LoadFrom(const std::string& path, const InterfaceLister& lister);
};

std::unique_ptr<Cfg> NewCfg();

// The configured name when an up interface of that name has a non-loopback
// IPv4 address; otherwise the only such (interface, address) pair's interface;
// otherwise "please provide the valid network config in orveld.cnf".
Result<std::string> GetValidNetwork(const std::string& configured, const InterfaceLister& lister);

// URL of a REST resource: "%s://%s:%s/%s/%s" (scheme, host, port, "v1", name).
std::string GetURL(std::string_view resource);
// True for "optimizer", "classification", "transfer", "training" (any case).
bool IsEnginePort(std::string_view resource);

}  // namespace orveld::config
