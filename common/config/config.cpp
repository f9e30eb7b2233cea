/*
 * Reads the daemon's ini file into a Settings value, checks it, and installs it as the
 * process-wide settings that Current returns. LoadFrom first parses the file into Raw. It then
 * reads [server] with defaults, checks the ports, and reads certificate paths only for the TLS
 * switches that are on. The network interface is chosen through GetValidNetwork, and the file is
 * rewritten when the choice differs from the configured name. Installing comes after every check
 * and [tuning], so a failed load keeps the previously installed settings, though Raw already holds
 * the new file. Logging is configured last, from Raw.
 */
#include "common/config/config.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "common/base/file.h"
#include "common/base/number.h"
#include "common/log/log.h"
#include "common/utils/path.h"

namespace orveld::config {

namespace {

// A function-local static is built on first use, so it exists before any caller reads it, whatever
// the static initialisation order.
Settings& Installed() {
  static Settings settings;
  return settings;
}

}  // namespace

const Settings& Current() { return Installed(); }

// Move-assigns over the one instance, so references taken from Current() stay valid and see the
// new value.
void Install(Settings settings) { Installed() = std::move(settings); }

namespace {

constexpr double kDefaultNoise = 1e-9;

// Value of a key that is read without a default; an absent key is added
// empty so that a rewritten file shows it.
std::string Read(ini::Section& section, std::string_view key) {
  // The added key changes Raw. That shows only when Raw is saved, as when the network choice
  // rewrites the file.
  if (!section.HasKey(key)) section.Set(key, "");
  return section.Value(key);
}

}  // namespace

Result<> CheckPort(std::string_view key, std::string_view value) {
  // A value ToNumber cannot read gives nullopt and fails like one out of range; for example "0"
  // and "65536" both fail.
  const std::optional<unsigned> port = ToNumber<unsigned>(value);
  if (!port || *port < 1 || *port > 65535) {
    return Errf("invalid port {} of [server] {}: want a number from 1 to 65535", value, key);
  }
  return {};
}

// Match is exact and case-sensitive against the listed spellings: "yes" and "Yes" are true, while
// "yES" and " yes" are neither.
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
  if (::getifaddrs(&list) != 0) return Errf("getifaddrs: {}", ErrnoText(errno, ErrnoCase::kCapital));
  std::vector<InterfaceAddress> out;
  // The interface index per name, looked up once per name and used as the sort key.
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
  // The stable sort orders interfaces by index but keeps getifaddrs order among one interface's
  // addresses. Every pushed name has an index entry, so find never misses.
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
    // Only up, non-loopback IPv4 addresses count. An interface appears once per such address, so
    // one interface with two of them makes two candidates and no single choice.
    if (!a.up || a.loopback_ip || !a.ipv4) continue;
    if (a.interface == configured) {
      log::Infof("valid network : {}", configured);
      return configured;
    }
    candidates.push_back(a.interface);
  }
  // Exactly one candidate wins over an unmatched configured name; zero or several candidates give
  // the error.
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
  // An error from PathExist is passed on as is; a plain absence gets its own message.
  if (!*exists) return Err("could not find default config file");

  auto parsed = ini::Document::ParseFile(path);
  if (!parsed) return Errf("failed to parse {}, {}", path, parsed.error());
  Raw = std::move(*parsed);

  Settings set;
  http::Service& rest = set.Rest.analysis;
  http::Service& engine = set.Rest.engine;
  // Sections are looked up again after each Ensure: adding one may move the others.
  {
    ini::Section& server = Raw.Ensure("server");
    set.TransProtocol = server.ValueOr("protocol", "unix");
    set.Address = server.ValueOr("address", "/var/run/orveld/orveld.sock");
    if (server.HasKey("connect")) set.Connect = server.Value("connect");
    if (server.HasKey("port")) set.Port = server.Value("port");
    rest.host = server.ValueOr("rest_host", "localhost");
    rest.port = server.ValueOr("rest_port", "8383");
    engine.host = server.ValueOr("engine_host", "localhost");
    engine.port = server.ValueOr("engine_port", "3838");
    // An empty port lets the system choose the listening port.
    if (!set.Port.empty()) {
      if (auto ok = CheckPort("port", set.Port); !ok) return ok;
    }
    if (auto ok = CheckPort("rest_port", rest.port); !ok) return ok;
    if (auto ok = CheckPort("engine_port", engine.port); !ok) return ok;

    if (server.HasKey("grpc_tls"))
      set.GrpcTLS = ParseBool(server.Value("grpc_tls")).value_or(false);
    if (server.HasKey("rest_tls")) rest.tls = ParseBool(server.Value("rest_tls")).value_or(true);
    if (server.HasKey("engine_tls"))
      engine.tls = ParseBool(server.Value("engine_tls")).value_or(true);

    if (set.GrpcTLS) {
      // Read adds each missing key as empty, so only the enabled TLS blocks add keys to Raw.
      set.TLSServerCaFile = Read(server, "tlsservercafile");
      set.TLSServerCertFile = Read(server, "tlsservercertfile");
      set.TLSServerKeyFile = Read(server, "tlsserverkeyfile");
    }
    if (rest.tls) {
      rest.cert_file = Read(server, "tlsrestservercertfile");
      rest.key_file = Read(server, "tlsrestserverkeyfile");
      rest.ca_file = Read(server, "tlsrestcacertfile");
    }
    if (engine.tls) {
      engine.cert_file = Read(server, "tlsengineclientcertfile");
      engine.key_file = Read(server, "tlsengineclientkeyfile");
      set.TLSEngineServerCertFile = Read(server, "tlsengineservercertfile");
      set.TLSEngineServerKeyFile = Read(server, "tlsengineserverkeyfile");
      engine.ca_file = Read(server, "tlsenginecacertfile");
    }
  }

  // Read adds an empty network key when it is absent. With a single candidate interface, the file
  // is then rewritten with that interface's name.
  std::string configured = Read(Raw.Ensure("system"), "network");
  set.Network = configured;
  auto chosen = GetValidNetwork(configured, lister);
  if (!chosen) return Err(chosen.error());
  // Saved only when the choice differs, so a valid configured name never rewrites the file.
  if (*chosen != configured) {
    Raw.Ensure("system").Set("network", *chosen);
    if (auto saved = Raw.SaveFile(path); !saved) return saved;
    set.Network = *chosen;
  }

  const ini::Section* tuning = Raw.Find("tuning");
  std::string noise = tuning ? tuning->Value("noise") : std::string();
  std::string sel_feature = tuning ? tuning->Value("sel_feature") : std::string();
  // A noise value ToNumber cannot read gives kDefaultNoise, 1e-9.
  set.Noise = ToNumber<double>(noise).value_or(kDefaultNoise);
  set.SelFeature = ParseBool(sel_feature).value_or(false);
  // Every error above returns before this line, so settings are replaced only by a fully checked
  // value.
  Install(std::move(set));

  return log::InitLogger({"syslog"}, Raw);
}

std::unique_ptr<Cfg> NewCfg() { return std::make_unique<Cfg>(); }

}  // namespace orveld::config
