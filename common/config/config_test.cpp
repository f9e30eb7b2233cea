/*
 * Exercises the configuration layer: boolean spellings, choosing the network interface through an
 * injected lister, and loading an orveld.cnf file with Cfg::LoadFrom. The loading tests run on a
 * file in a fresh temporary directory, with log lines captured into a vector. They check the
 * values installed globally through Current(), whether the file was rewritten, and which errors
 * come back. Current() is process-wide state, so every case resets it first, and the fixture's
 * ScopedSettings puts the original settings back when the fixture is destroyed.
 */
#include "common/config/config.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "common/config/settings_testing.h"
#include "common/log/log.h"

namespace orveld::config {
namespace {

namespace fs = std::filesystem;

// The helpers differ only in their flags: V4 can be marked down, V6 clears the last flag, and Loop
// sets the loopback flag. The tests expect only up, non-loopback V4 entries to count as
// candidates.
InterfaceAddress V4(std::string name, bool up = true) { return {std::move(name), up, false, true}; }
InterfaceAddress V6(std::string name) { return {std::move(name), true, false, false}; }
InterfaceAddress Loop(std::string name) { return {std::move(name), true, true, true}; }

// The lister owns its own copy of the list and returns that same list on every call, so one lister
// can be reused across calls.
InterfaceLister Fake(std::vector<InterfaceAddress> list) {
  return [list = std::move(list)]() -> Result<std::vector<InterfaceAddress>> { return list; };
}

// Reads the whole file so that the tests can compare it byte for byte with the bytes from before
// the load or with a serialized document.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Installs a default-constructed Settings, so string fields such as TransProtocol read as empty
// until a load installs values; the refused-port test relies on this.
void ResetSettings() { Install(Settings{}); }

TEST(ConfigParseBool, AcceptsExactlyTheListedSpellings) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"}) {
    EXPECT_EQ(ParseBool(t), true) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"}) {
    EXPECT_EQ(ParseBool(f), false) << f;
  }
  // Only all-lower, all-upper or capitalized forms count, so mixed case such as "tRUE" is refused.
  // Single-letter Y and N are refused even though T and F are accepted, and leading spaces and the
  // empty string are refused too.
  for (const char* x : {"", "tRUE", "yES", "oN", "2", "enable", " true", "Y", "N"}) {
    EXPECT_EQ(ParseBool(x), std::nullopt) << x;
  }
}

TEST(ConfigValidNetwork, ChoosesConfiguredOrOnlyCandidate) {
  const std::string kErr = "please provide the valid network config in orveld.cnf";
  struct Case {
    const char* name;
    std::string configured;
    std::vector<InterfaceAddress> list;
    std::string want;  // chosen name, or the error text
  };
  // The expected rule is that a configured name wins when it qualifies, and otherwise the single
  // candidate is taken. For example, in "down interface skipped", eth1 is down, so only eth0
  // qualifies and it replaces eth1. An interface listed twice counts as two candidates, which is
  // why an empty configured name gives the error but "eth0" does not.
  const Case cases[] = {
      {"configured qualifies among many", "eth1", {V4("eth0"), V4("eth1"), V4("eth2")}, "eth1"},
      {"only candidate replaces empty", "", {Loop("lo"), V6("eth0"), V4("eth0")}, "eth0"},
      {"down interface skipped", "eth1", {V4("eth0"), V4("eth1", false)}, "eth0"},
      {"loopback and ipv6 do not count", "lo", {Loop("lo"), V6("lo"), V6("eth1")}, kErr},
      {"two addresses on one interface", "", {V4("eth0"), V4("eth0")}, kErr},
      {"two addresses, configured wins", "eth0", {V4("eth0"), V4("eth0")}, "eth0"},
      {"two interfaces, none named", "wlan0", {V4("eth0"), V4("eth1")}, kErr},
      {"nothing up", "", {V4("eth0", false)}, kErr},
  };
  for (const auto& c : cases) {
    auto got = GetValidNetwork(c.configured, Fake(c.list));
    // Success and failure are compared against the same field: the chosen name when there is a
    // result, the error message otherwise.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.name;
  }

  // A failing lister's message is expected to come back unchanged, with no prefix added.
  auto failing = GetValidNetwork("eth0", []() -> Result<std::vector<InterfaceAddress>> {
    return Err("route ip+net: no such device");
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "route ip+net: no such device");
}

TEST(ConfigValidNetwork, HostListingSeesLoopbackAsLoopback) {
  // Uses the real host, so the test only checks the entries named "lo" and passes on a host that
  // has none.
  auto list = ListHostInterfaces();
  ASSERT_TRUE(list) << list.error().message();
  for (const auto& a : *list) {
    if (a.interface == "lo") {
      EXPECT_TRUE(a.loopback_ip);
    }
  }
}

class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/config_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "orveld.cnf";
    ResetSettings();
    // The syslog path is pointed at a file that does not exist, so log lines reach only the
    // capture callback below.
    log::SetSyslogPathForTesting((dir_ / "no-syslog").string());
    log::SetOutputForTesting([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The order is the reverse of SetUp. Settings are reset here, but saved_ is destroyed after
    // TearDown, so the settings from before the fixture are what remain at the end.
    log::SetOutputForTesting(nullptr);
    log::SetSyslogPathForTesting("/dev/log");
    ResetSettings();
    fs::remove_all(dir_);
  }

  // Opening with truncation keeps the same inode, so rewriting the file between cases does not
  // disturb the inode comparison in Cases.
  void Write(const std::string& text) { std::ofstream(path_) << text; }
  ino_t Inode() const {
    // The result of stat is not checked. The zero-initialized struct makes a failed stat report
    // inode 0.
    struct stat st {};
    stat(path_.c_str(), &st);
    return st.st_ino;
  }

  // Captures Current() when the fixture is built and reinstalls it when the fixture is destroyed.
  testing::ScopedSettings saved_;
  fs::path dir_, path_;
  std::vector<std::string> lines_;
};

// A file with only a [log] section is expected to have every other value filled with defaults and
// the file written back with the chosen network.
TEST_F(ConfigLoad, OnlyLogSectionGetsDefaultsAndRewrite) {
  Write("# daemon log\n[log]\nlevel = info\n");
  // The mode is set explicitly so the later check of 0644 does not depend on the process umask.
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  Cfg cfg;
  ASSERT_TRUE(cfg.LoadFrom(path_, Fake({Loop("lo"), V4("eth0")})));

  EXPECT_EQ(Current().TransProtocol, "unix");
  EXPECT_EQ(Current().Address, "/var/run/orveld/orveld.sock");
  EXPECT_EQ(Current().Connect, "");
  EXPECT_EQ(Current().Port, "");
  EXPECT_EQ(Current().Rest.analysis.host, "localhost");
  EXPECT_EQ(Current().Rest.analysis.port, "8383");
  EXPECT_EQ(Current().Rest.engine.host, "localhost");
  EXPECT_EQ(Current().Rest.engine.port, "3838");
  EXPECT_FALSE(Current().GrpcTLS || Current().Rest.analysis.tls || Current().Rest.engine.tls ||
               Current().SelFeature);
  EXPECT_DOUBLE_EQ(Current().Noise, 1e-9);
  EXPECT_EQ(Current().Network, "eth0");

  auto reread = ini::Document::ParseFile(path_);
  ASSERT_TRUE(reread);
  const ini::Section* server = reread->Find("server");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->Value("protocol"), "unix");
  EXPECT_EQ(server->Value("engine_port"), "3838");
  // Defaults that are empty, connect and port, are expected to stay out of the written file, while
  // non-empty ones such as protocol are added.
  EXPECT_FALSE(server->HasKey("connect"));
  EXPECT_FALSE(server->HasKey("port"));
  EXPECT_EQ(reread->Find("system")->Value("network"), "eth0");
  EXPECT_EQ(reread->Find("log")->comments(), std::vector<std::string>{"# daemon log"});
  // The bytes on disk must equal the in-memory document, so nothing is written besides Raw.
  EXPECT_EQ(ReadText(path_), cfg.Raw.Serialize());
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  bool logged = false;
  // Checks that the chosen interface is reported through the captured log output.
  for (const auto& l : lines_) logged |= l.find("valid network : eth0") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(ConfigLoad, Cases) {
  const std::string kLog = "[log]\nlevel = info\n";
  struct Case {
    const char* name;
    std::string text;
    InterfaceLister lister;
    std::string error;  // empty: success
    // When true, the file is expected to be replaced, with a new inode and content equal to Raw;
    // when false, the same inode and the original bytes must remain.
    bool rewritten;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"non-boolean rest_tls and engine_tls turn on, grpc_tls off",
       "[server]\ngrpc_tls = maybe\nrest_tls = maybe\nengine_tls = sure\n[system]\nnetwork = "
       "eth0\n" +
           kLog,
       Fake({V4("eth0")}), "", false,
       [] {
         // The same non-boolean word is expected to leave grpc_tls off while rest_tls and
         // engine_tls turn on, so these switches do not share one rule.
         EXPECT_FALSE(Current().GrpcTLS);
         EXPECT_TRUE(Current().Rest.analysis.tls);
         EXPECT_TRUE(Current().Rest.engine.tls);
       }},
      {"TLS file names read only for switches that are on",
       "[server]\ngrpc_tls = off\nrest_tls = on\ntlsservercafile = /ca\ntlsrestcacertfile = /rca\n"
       "tlsenginecacertfile = /eca\n[system]\nnetwork = eth0\n" +
           kLog,
       Fake({V4("eth0")}), "", false,
       [] {
         // A CA file name is expected to be taken only when its TLS switch is on: grpc_tls is off
         // and engine_tls is absent, so only the rest file is read.
         EXPECT_EQ(Current().TLSServerCaFile, "");
         EXPECT_EQ(Current().Rest.analysis.ca_file, "/rca");
         EXPECT_EQ(Current().Rest.engine.ca_file, "");
       }},
      {"keys read only when present",
       "[server]\nconnect = a,b\nport = 9000\n[system]\nnetwork = eth0\n" + kLog,
       Fake({V4("eth0")}), "", false,
       [] {
         EXPECT_EQ(Current().Connect, "a,b");
         EXPECT_EQ(Current().Port, "9000");
       }},
      {"down interface replaced by the only candidate", "[system]\nnetwork = eth1\n" + kLog,
       Fake({V4("eth1", false), V4("eth0")}), "", true,
       [] { EXPECT_EQ(Current().Network, "eth0"); }},
      {"qualifying name never rewritten", "[system]\nnetwork = eth2\n" + kLog,
       Fake({V4("eth0"), V4("eth1"), V4("eth2")}), "", false,
       [] { EXPECT_EQ(Current().Network, "eth2"); }},
      {"two addresses on the only interface", "[system]\nnetwork = wrong\n" + kLog,
       Fake({V4("eth0"), V4("eth0")}), "please provide the valid network config in orveld.cnf",
       false, nullptr},
      {"noise and sel_feature",
       "[system]\nnetwork = eth0\n[tuning]\nnoise = 0.25\nsel_feature = yes\n" + kLog,
       Fake({V4("eth0")}), "", false,
       [] {
         EXPECT_DOUBLE_EQ(Current().Noise, 0.25);
         EXPECT_TRUE(Current().SelFeature);
       }},
      {"noise not a number",
       "[system]\nnetwork = eth0\n[tuning]\nnoise = abc\nsel_feature = x\n" + kLog,
       Fake({V4("eth0")}), "", false,
       [] {
         // A noise value that is not a number keeps the default 1e-9, and an unparsable
         // sel_feature stays false.
         EXPECT_DOUBLE_EQ(Current().Noise, 1e-9);
         EXPECT_FALSE(Current().SelFeature);
       }},
      {"listing error", kLog,
       []() -> Result<std::vector<InterfaceAddress>> { return Err("getifaddrs: boom"); },
       "getifaddrs: boom", false, nullptr},
      {"syntax error", "[server\n", Fake({V4("eth0")}),
       "failed to parse " + path_.string() + ", line 1: unclosed section: [server", false, nullptr},
      {"log section missing", "[system]\nnetwork = eth0\n", Fake({V4("eth0")}),
       "section \"log\" does not exist", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from default settings, so its check sees only what this load installed.
    ResetSettings();
    Write(c.text);
    // The inode and the text are taken before loading so that an in-place write can be told apart
    // from a replacement.
    ino_t before = Inode();
    std::string text_before = ReadText(path_);
    Cfg cfg;
    auto r = cfg.LoadFrom(path_, c.lister);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    if (c.rewritten) {
      // A rewrite is expected to give the path a new inode, so writing into the existing file
      // would fail this check.
      EXPECT_NE(Inode(), before);
      EXPECT_EQ(ReadText(path_), cfg.Raw.Serialize());
    } else {
      EXPECT_EQ(Inode(), before);
      EXPECT_EQ(ReadText(path_), text_before);
    }
    if (c.check) c.check();
  }
}

// Expected range: a decimal port from 1 to 65535. A leading zero is allowed; a sign, a hex prefix,
// a space, trailing letters or a value too large for 64 bits are refused.
TEST_F(ConfigLoad, PortsOutsideTheRangeAreRefused) {
  struct Case {
    const char* key;
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {"rest_port", "1", true},
      {"rest_port", "65535", true},
      {"rest_port", "08383", true},
      {"rest_port", "0", false},
      {"rest_port", "65536", false},
      {"rest_port", "99999", false},
      {"rest_port", "-1", false},
      {"rest_port", "+80", false},
      {"rest_port", "80a", false},
      {"rest_port", "http", false},
      {"rest_port", "8 383", false},
      {"rest_port", "18446744073709551617", false},
      {"engine_port", "3839", true},
      {"engine_port", "99999", false},
      {"engine_port", "0x50", false},
      {"port", "9000", true},
      {"port", "", true},
      {"port", "99999", false},
      {"port", "0", false},
      {"port", "-5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    ResetSettings();
    // protocol is set to tcp so that a refused file can be told apart from one that was installed,
    // because TransProtocol stays empty after ResetSettings.
    Write(std::string("[server]\nprotocol = tcp\n") + c.key + " = " + c.value +
          "\n[system]\nnetwork = eth0\n[log]\nlevel = info\n");
    Cfg cfg;
    auto r = cfg.LoadFrom(path_, Fake({V4("eth0")}));
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                fmt::format("invalid port {} of [server] {}: want a number from 1 "
                            "to 65535",
                            c.value, c.key));
      // Nothing of a refused file is installed.
      EXPECT_EQ(Current().TransProtocol, "");
    }
  }
  // An empty port is accepted in the file but refused by CheckPort itself, so the file path must
  // skip the check when the value is empty.
  EXPECT_TRUE(CheckPort("port", "443"));
  EXPECT_FALSE(CheckPort("port", ""));
}

TEST_F(ConfigLoad, MissingFile) {
  Cfg cfg;
  // A path that does not exist gives a fixed message that does not include the path.
  auto r = cfg.LoadFrom((dir_ / "absent.cnf").string(), Fake({V4("eth0")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not find default config file");
}

// An empty network value is expected to be replaced by the only candidate, ens3. The rewrite keeps
// the 0640 mode, the leading comment and the inline comment after the value.
TEST_F(ConfigLoad, RewriteKeepsModeAndComments) {
  Write("; node settings\n[server]\nprotocol = tcp ; over the network\n[system]\nnetwork =\n" +
        std::string("[log]\nlevel = debug\n"));
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  auto cfg = NewCfg();
  ASSERT_TRUE(cfg->LoadFrom(path_, Fake({V4("ens3")})));
  EXPECT_EQ(Current().TransProtocol, "tcp");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const std::string text = ReadText(path_);
  EXPECT_NE(text.find("; node settings\n[server]\nprotocol = tcp ; over the network\n"), std::string::npos);
  EXPECT_NE(text.find("network = ens3\n"), std::string::npos);
  // Loading applies the [log] level globally, so the next line sets it back to info to keep later
  // tests from logging at debug.
  EXPECT_EQ(log::CurrentLevel(), log::Level::Debug);
  (void)log::Logger().SetLevel("info");
}

TEST_F(ConfigLoad, DeliveredFileGivesDefaults) {
  // ORVELD_SOURCE_DIR comes from the build and locates the configuration file shipped in the data
  // directory.
  fs::copy_file(fs::path(ORVELD_SOURCE_DIR) / "data" / "orveld.cnf", path_);
  Cfg cfg;
  ASSERT_TRUE(cfg.LoadFrom(path_, Fake({Loop("lo"), V4("eth0")})));
  EXPECT_EQ(Current().TransProtocol, "unix");
  EXPECT_EQ(Current().Address, "/var/run/orveld/orveld.sock");
  // GetURL is expected to send "setting" to the analysis port 8383 and "optimizer" to the engine
  // port 3838, both under /v1/.
  EXPECT_EQ(Current().Rest.GetURL("setting"), "http://localhost:8383/v1/setting");
  EXPECT_EQ(Current().Rest.GetURL("optimizer"), "http://localhost:3838/v1/optimizer");
  EXPECT_FALSE(Current().GrpcTLS || Current().Rest.analysis.tls || Current().Rest.engine.tls ||
               Current().SelFeature);
  EXPECT_DOUBLE_EQ(Current().Noise, 1e-9);
  EXPECT_EQ(Current().Network, "eth0");
  // Sections and keys the settings do not use are expected to survive in Raw unchanged.
  EXPECT_EQ(cfg.Raw.Find("monitor")->Value("module"), "cpu_info, cpu_topo, mem_topo, net_topo");
  EXPECT_EQ(cfg.Raw.Find("server")->Value("sample_num"), "20");
  // Every comment of the delivered file survives the rewrite.
  auto shipped = ini::Document::ParseFile(fs::path(ORVELD_SOURCE_DIR) / "data" / "orveld.cnf");
  ASSERT_TRUE(shipped);
  const std::string text = ReadText(path_);
  // The search is by substring anywhere in the file, so it proves each comment is kept but not
  // that it stays in the same place.
  for (const auto& section : shipped->sections()) {
    for (const auto& c : section.comments()) EXPECT_NE(text.find(c), std::string::npos) << c;
    for (const auto& k : section.keys()) {
      for (const auto& c : k.comments) EXPECT_NE(text.find(c), std::string::npos) << c;
    }
  }
}

}  // namespace
}  // namespace orveld::config
