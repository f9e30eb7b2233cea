#include "common/config/config.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/utils/path.h"

namespace orveld::config {

std::string TransProtocol;
std::string Address;
std::string Connect;
std::string Port;
std::string LocalHost;
std::string RestPort;
std::string EngineHost;
std::string EnginePort;
bool GrpcTLS = false;
bool RestTLS = false;
bool EngineTLS = false;
std::string TLSServerCaFile;
std::string TLSServerCertFile;
std::string TLSServerKeyFile;
std::string TLSRestServerCertFile;
std::string TLSRestServerKeyFile;
std::string TLSRestCACertFile;
std::string TLSEngineClientCertFile;
std::string TLSEngineClientKeyFile;
std::string TLSEngineServerCertFile;
std::string TLSEngineServerKeyFile;
std::string TLSEngineCACertFile;
std::string Network;
double Noise = 0;
bool SelFeature = false;
const std::string Version = "0.3";

namespace {

constexpr double kDefaultNoise = 1e-9;

// Value of a key that is read without a default; an absent key is added
// empty so that a rewritten file shows it.
std::string Read(ini::Section& section, std::string_view key) {
  if (!section.HasKey(key)) section.Set(key, "");
  return section.Value(key);
}

std::optional<double> ParseFloat(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 13> kTrue = {
      "1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"};
  static constexpr std::array<std::string_view, 13> kFalse = {
      "0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) return false;
  return std::nullopt;
}

Result<std::vector<InterfaceAddress>> ListHostInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Errf("getifaddrs: {}", strerror(errno));
  std::vector<InterfaceAddress> out;
  std::map<std::string, unsigned, std::less<>> index;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    InterfaceAddress a;
    a.interface = it->ifa_name;
    a.up = (it->ifa_flags & IFF_UP) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      a.ipv4 = true;
      a.loopback_ip = (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      a.loopback_ip = IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr);
    } else {
      continue;
    }
    if (!index.contains(a.interface)) index.emplace(a.interface, ::if_nametoindex(it->ifa_name));
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  std::stable_sort(out.begin(), out.end(), [&](const InterfaceAddress& x, const InterfaceAddress& y) {
    return index.find(x.interface)->second < index.find(y.interface)->second;
  });
  return out;
}

Result<std::string> GetValidNetwork(const std::string& configured, const InterfaceLister& lister) {
  auto addresses = lister();
  if (!addresses) return Err(addresses.error());
  std::vector<std::string> candidates;
  for (const auto& a : *addresses) {
    if (!a.up || a.loopback_ip || !a.ipv4) continue;
    if (a.interface == configured) {
      log::Infof("valid network : {}", configured);
      return configured;
    }
    candidates.push_back(a.interface);
  }
  if (candidates.size() == 1) {
    log::Infof("valid network : {}", candidates.front());
    return candidates.front();
  }
  return Err("please provide the valid network config in orveld.cnf");
}

Result<> Cfg::Load() {
  return LoadFrom(fmt::format("{}{}", kDefaultDir, kConfigFile), ListHostInterfaces);
}

Result<> Cfg::LoadFrom(const std::string& path, const InterfaceLister& lister) {
  auto exists = utils::PathExist(path);
  if (!exists) return Err(exists.error());
  if (!*exists) return Err("could not find default config file");

  auto parsed = ini::Document::ParseFile(path);
  if (!parsed) return Errf("failed to parse {}, {}", path, parsed.error());
  Raw = std::move(*parsed);

  // Sections are looked up again after each Ensure: adding one may move the others.
  {
    ini::Section& server = Raw.Ensure("server");
    TransProtocol = server.ValueOr("protocol", "unix");
    Address = server.ValueOr("address", "/var/run/orveld/orveld.sock");
    if (server.HasKey("connect")) Connect = server.Value("connect");
    if (server.HasKey("port")) Port = server.Value("port");
    LocalHost = server.ValueOr("rest_host", "localhost");
    RestPort = server.ValueOr("rest_port", "8383");
    EngineHost = server.ValueOr("engine_host", "localhost");
    EnginePort = server.ValueOr("engine_port", "3838");
    utils::RestHost = LocalHost;
    utils::RestPort = RestPort;

    if (server.HasKey("grpc_tls")) GrpcTLS = ParseBool(server.Value("grpc_tls")).value_or(false);
    if (server.HasKey("rest_tls")) RestTLS = ParseBool(server.Value("rest_tls")).value_or(true);
    if (server.HasKey("engine_tls")) EngineTLS = ParseBool(server.Value("engine_tls")).value_or(true);

    if (GrpcTLS) {
      TLSServerCaFile = Read(server, "tlsservercafile");
      TLSServerCertFile = Read(server, "tlsservercertfile");
      TLSServerKeyFile = Read(server, "tlsserverkeyfile");
    }
    if (RestTLS) {
      TLSRestServerCertFile = Read(server, "tlsrestservercertfile");
      TLSRestServerKeyFile = Read(server, "tlsrestserverkeyfile");
      TLSRestCACertFile = Read(server, "tlsrestcacertfile");
    }
    if (EngineTLS) {
      TLSEngineClientCertFile = Read(server, "tlsengineclientcertfile");
      TLSEngineClientKeyFile = Read(server, "tlsengineclientkeyfile");
      TLSEngineServerCertFile = Read(server, "tlsengineservercertfile");
      TLSEngineServerKeyFile = Read(server, "tlsengineserverkeyfile");
      TLSEngineCACertFile = Read(server, "tlsenginecacertfile");
    }
  }

  std::string configured = Read(Raw.Ensure("system"), "network");
  Network = configured;
  auto chosen = GetValidNetwork(configured, lister);
  if (!chosen) return Err(chosen.error());
  if (*chosen != configured) {
    Raw.Ensure("system").Set("network", *chosen);
    if (auto saved = Raw.SaveFile(path); !saved) return saved;
    Network = *chosen;
  }

  const ini::Section* tuning = Raw.Find("tuning");
  std::string noise = tuning ? tuning->Value("noise") : std::string();
  std::string sel_feature = tuning ? tuning->Value("sel_feature") : std::string();
  Noise = ParseFloat(noise).value_or(kDefaultNoise);
  SelFeature = ParseBool(sel_feature).value_or(false);

  return log::InitLogger({"syslog"}, Raw);
}

std::unique_ptr<Cfg> NewCfg() { return std::make_unique<Cfg>(); }

bool IsEnginePort(std::string_view resource) {
  for (std::string_view name : {"optimizer", "classification", "transfer", "training"}) {
    if (EqualFoldAscii(resource, name)) return true;
  }
  return false;
}

std::string GetURL(std::string_view resource) {
  bool engine = IsEnginePort(resource);
  std::string_view scheme = (engine ? EngineTLS : RestTLS) ? "https" : "http";
  const std::string& host = engine ? EngineHost : LocalHost;
  const std::string& port = engine ? EnginePort : RestPort;
  return fmt::format("{}://{}:{}/{}/{}", scheme, host, port, "v1", resource);
}

}  // namespace orveld::config
