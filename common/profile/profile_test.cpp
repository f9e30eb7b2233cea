/*
 * Tests profile loading against a private temporary profiles root. The areas covered are names
 * derived from paths, the name filter, path cleaning and script confinement, the directory walk,
 * and lookup of one profile's data. Further tests cover multi-profile loads with includes and
 * cycles, placeholder replacement, and loading by workload type through the class table. Each test
 * gets a fresh directory holding a profiles subdirectory and a configuration file with a [system]
 * section, and TearDown resets logging and removes the directory. Load results are checked
 * together with what Load printed to standard output, captured by LoadCaptured, and with what it
 * logged.
 */
#include "common/profile/profile.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/log/log_capture_testing.h"
#include "common/sqlstore/sqlstore.h"

namespace orveld::profile {
namespace {

namespace fs = std::filesystem;

// A private profiles root with helpers to lay out files in it.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "profile_test_XXXXXX";
    // mkdtemp fills in the trailing XXXXXX in place, so tmpl names the created directory
    // afterwards; a null return stops the test before any path is built from it.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/profiles";
    fs::create_directories(root_);
    options_.root = root_;
    options_.config_file = dir_ + "/orveld.cnf";
    // These [system] values feed placeholders: the Placeholders test expects {disk} to become sda
    // and {a}-{b} to become 1-2.
    Write(options_.config_file, "[system]\ndisk = sda\na = 1\nb = 2\n");
  }
  void TearDown() override {
    // Several tests route log lines into lambdas that capture their locals by reference, so the
    // output is reset before those locals are gone.
    log::ResetForTesting();
    fs::remove_all(dir_);
  }

  static void Write(const std::string& path, const std::string& text) {
    // Creating the parent directories lets Put lay out nested paths such as a/c/d in one call.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  void Put(const std::string& rel, const std::string& text) { Write(root_ + "/" + rel, text); }

  // Load with what it printed to standard output.
  std::pair<Profile, bool> LoadCaptured(const std::vector<std::string>& names, std::string& out) {
    ::testing::internal::CaptureStdout();
    // Capture starts before Load and ends after it, so every line Load prints lands in out; the
    // result is held until the capture is read back.
    auto r = Load(names, options_);
    out = ::testing::internal::GetCapturedStdout();
    return r;
  }

  // "[sec] k=v k=v | [sec] ..." of a document, DEFAULT left out.
  static std::string Dump(const ini::Document& doc) {
    std::string out;
    for (const auto& s : doc.sections()) {
      // DEFAULT is skipped so expectations list only the sections the profiles wrote; for example
      // a lone [sysctl] with k = v dumps as "[sysctl] k=v".
      if (s.name() == ini::kDefaultSection) continue;
      if (!out.empty()) out += " | ";
      out += "[" + s.name() + "]";
      for (const auto& k : s.keys()) out += " " + k.name + "=" + k.value;
    }
    return out;
  }

  std::string dir_;
  std::string root_;
  LoadOptions options_;
};

// A name is the path below the root with the last extension of the file name stripped and slashes
// turned into dashes, so /r/a/b.c.ini gives a-b.c; a trailing slash on the root changes nothing.
TEST_F(ProfileTest, NameOfAFileBelowTheRoot) {
  struct Case {
    std::string root, path, name;
  } cases[] = {
      {"/r", "/r/web/nginx.conf", "web-nginx"},
      {"/r", "/r/a/b.c.ini", "a-b.c"},
      {"/r", "/r/x/y", "x-y"},
      {"/r", "/r/a.b/c", "a.b-c"},  // a dot in a directory name is no extension
      {"/r", "/r/.conf", ""},
      {"/r/", "/r/web/a.conf", "web-a"},
      {"/usr/lib/orveld/profiles", "/usr/lib/orveld/profiles/include/base.conf", "include-base"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProfileName(c.root, c.path), c.name) << c.path;
}

TEST_F(ProfileTest, NameFilter) {
  // Names made only of dots or a lone dash pass; the empty name, blanks at either end, slashes,
  // commas, tabs and braces fail.
  for (const char* ok : {"a", "web-nginx", "A_b.9", "..", "-"}) EXPECT_TRUE(IsValidName(ok)) << ok;
  for (const char* bad : {"", " a", "a ", "x/y", "a,b", "a\tb", "na\xc3\xafve", "{a}"}) {
    EXPECT_FALSE(IsValidName(bad)) << bad;
  }
}

TEST_F(ProfileTest, CleanAndScriptPaths) {
  struct {
    std::string in, out;
  } clean[] = {{"", "."},      {"/", "/"},         {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"},
               {"../a", "../a"}, {"a/../..", ".."}, {"a/b/../../c", "c"}};
  // ".." above the root of an absolute path is dropped ("/a/../../b" gives "/b"), while a relative
  // path keeps the ".." it cannot resolve ("a/../.." gives "..").
  for (const auto& c : clean) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;

  struct {
    std::string name, want;  // want "" means refused
  } scripts[] = {
      {"cpu.sh", "/usr/libexec/orveld/scripts/cpu.sh"},
      {"  run.sh\t", "/usr/libexec/orveld/scripts/run.sh"},
      {"net/../irq.sh", "/usr/libexec/orveld/scripts/irq.sh"},
      {"/bin/sh", "/usr/libexec/orveld/scripts/bin/sh"},  // joined, not taken as absolute
      {"../../../../bin/sh", ""},
      {"../scripts2/x.sh", ""},
      {"..", ""},
      {"", ""},
  };
  // ScriptPath trims blanks, joins even an absolute name below the scripts directory and cleans
  // the result; "../scripts2/x.sh" is refused, so sharing the directory's text as a prefix is not
  // enough to pass.
  for (const auto& c : scripts) {
    auto r = ScriptPath(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message().find("is outside /usr/libexec/orveld/scripts"), std::string::npos);
    } else {
      // gtest builds the streamed message only when the assertion fails, so r.error() is read only
      // on a refused result.
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST_F(ProfileTest, WalkOrderAndLinks) {
  Put("b", "");
  Put("a-b.ini", "");
  Put("a/c/d", "");
  Put("a/b.conf", "");
  Put("outside/x.conf", "");
  // The link points at a real directory inside the root, and the expected list reports it once as
  // the entry l rather than walking into it.
  fs::create_directory_symlink(root_ + "/outside", root_ + "/l");  // not followed into
  std::vector<std::string> seen;
  ASSERT_TRUE(WalkProfileFiles(root_, [&](const std::string& path, const std::string& name) -> Result<> {
    seen.push_back(path.substr(root_.size() + 1) + "=" + name);
    return {};
  }));
  // Entries of each directory come sorted by entry name, and a directory is descended where it
  // sorts ("a" before "a-b.ini"); a/b.conf and a-b.ini both map to the name a-b.
  EXPECT_EQ(seen, (std::vector<std::string>{"a/b.conf=a-b", "a/c/d=a-c-d", "a-b.ini=a-b", "b=b", "l=l",
                                            "outside/x.conf=outside-x"}));

  int calls = 0;
  auto stopped = WalkProfileFiles(root_, [&](const std::string&, const std::string&) -> Result<> {
    ++calls;
    // An error from the callback ends the walk at once and comes back unchanged as the walk's
    // result.
    return Err("stop");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stopped.error().message(), "stop");

  auto none = [](const std::string&, const std::string&) -> Result<> { return {}; };
  // A missing root fails, and so does a root that is a plain file.
  EXPECT_FALSE(WalkProfileFiles(dir_ + "/missing", none));
  EXPECT_FALSE(WalkProfileFiles(root_ + "/b", none));
}

TEST_F(ProfileTest, LookupTakesTheLastFileOfTheName) {
  Put("a/b.conf", "[sysctl]\nfrom = dir\n");
  Put("a-b.ini", "[sysctl]\nfrom = flat\n");
  Put("s.conf", "[script]\nshell =  run.sh \nother = x.sh\n");
  Put("broken.conf", "[sysctl\n");
  Put(".conf", "[sysctl]\nk = v\n");

  auto ab = LoadConfigData("a-b", root_);
  ASSERT_TRUE(ab) << ab.error().message();
  // a/b.conf and a-b.ini share the name a-b, and the file met later in the walk, a-b.ini, wins.
  EXPECT_EQ(Dump(*ab), "[sysctl] from=flat");

  auto s = LoadConfigData("s", root_);
  ASSERT_TRUE(s);
  // Only shell in [script] is resolved through ScriptPath, with its blanks trimmed; other keys
  // keep their text.
  EXPECT_EQ(Dump(*s), "[script] shell=/usr/libexec/orveld/scripts/run.sh other=x.sh");

  EXPECT_EQ(LoadConfigData("nope", root_).error().message(), "nope profile is not found!");
  // A parse error names the line it was found on.
  EXPECT_NE(LoadConfigData("broken", root_).error().message().find("line 1"), std::string::npos);
  EXPECT_FALSE(LoadConfigData("x", dir_ + "/missing"));
}

TEST_F(ProfileTest, LoadReportsWhatFailed) {
  Put("a.conf", "[sysctl]\nk = 1\n");
  Put("escape.conf", "[script]\nshell = ../../../../bin/sh\n");
  // A loaded profile's name lists the profiles that loaded, joined by commas, duplicates kept. A
  // name failing the filter is dropped silently, and a missing one prints a line. The load still
  // succeeds while another profile loads, and fails once none is left.
  struct Case {
    std::vector<std::string> names;
    bool ok;
    std::string name, out;
  } cases[] = {
      {{"a", "missing"}, true, "a,missing", "Failure to load_config_data\n"},
      {{"a", " b"}, true, "a", ""},  // the blank fails the filter
      {{"x/y"}, false, "", "No profile or invaild profiles were specified.\n"},
      {{}, false, "", "No profile or invaild profiles were specified.\n"},
      {{"missing"}, false, "", "Failure to load_config_data\n"},
      {{"escape"}, false, "", "Failure to load_config_data\n"},
      {{"a", "a"}, true, "a,a", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    auto [p, ok] = LoadCaptured(c.names, out);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(out, c.out) << c.name;
    if (!ok) {
      // A failed load carries no config.
      EXPECT_EQ(p.config, nullptr);
    }
  }

  ::testing::internal::CaptureStdout();
  // Splitting "a, b" on the comma leaves " b", which fails the filter, so only a loads.
  auto [p, ok] = LoadFromProfile("a, b", options_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok);
  EXPECT_EQ(p.name, "a");
}

TEST_F(ProfileTest, RefusedShellNamesTheKeyAndThePath) {
  Put("escape.conf", "[script]\nshell = ../../../../bin/sh\n");
  // The message gives the file, the section and key with the raw value, then the resolved path and
  // the directory it escapes.
  const std::string want = root_ + "/escape.conf: [script] shell = ../../../../bin/sh: script path /bin/sh is "
                           "outside /usr/libexec/orveld/scripts";
  auto doc = LoadConfigData("escape", root_);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), want);

  log::LogCapture logs;
  logs.Start();
  std::string out;
  auto [p, ok] = LoadCaptured({"escape"}, out);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "Failure to load_config_data\n");
  // Load prints only a generic line, while the full reason goes to the log.
  EXPECT_TRUE(logs.Logged(want));
}

TEST_F(ProfileTest, IncludesAreLoadedDepthFirstAndMerged) {
  // Precedence: a's own k1=1 beats b's k1=2, the earlier include b's k2=3 beats c's k2=9, and e,
  // named after a, overwrites x with 5.
  Put("a.conf", "[main]\ninclude = b, c\nx = 1\n[sysctl]\nk1 = 1\n[sa]\nk = a\n");
  Put("b.conf", "[main]\ninclude=d\nx = 2\n[sysctl]\nk1 = 2\nk2 = 3\n[sb]\nk = b\n");
  Put("c.conf", "[sc]\nk = c\n[sysctl]\nk2 = 9\nk3 = c\n");
  Put("d.conf", "[main]\ny = d\n[sd]\nk = d\n");
  Put("e.conf", "[main]\nx = 5\n[se]\nk = e\n");
  Put("nomain.conf", "[sysctl]\nk = 0\n");

  std::string out;
  auto [p, ok] = LoadCaptured({"a", "e"}, out);
  ASSERT_TRUE(ok);
  EXPECT_EQ(out, "");
  // The first profile's sections in order, then the others' in the order met:
  // a, b, d, c (includes depth first, b and c trimmed), then e.
  EXPECT_EQ(Dump(*p.config),
            "[main] include=b, c x=5 y=d | [sysctl] k1=1 k2=3 k3=c | [sa] k=a | [sb] k=b | [sd] k=d | "
            "[sc] k=c | [se] k=e");
  EXPECT_EQ(p.path, "a,e");  // included profiles are not named in the path
  EXPECT_EQ(p.name, "a,e");
  EXPECT_FALSE(p.included);
  std::vector<std::string> units;
  // Units lists every merged section except [main], in merged order.
  for (const auto* s : p.Units()) units.push_back(s->name());
  EXPECT_EQ(units, (std::vector<std::string>{"sysctl", "sa", "sb", "sd", "sc", "se"}));

  // A first profile without [main] gains one at the end.
  auto [q, ok2] = LoadCaptured({"nomain", "e"}, out);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(Dump(*q.config), "[sysctl] k=0 | [main] x=5 | [se] k=e");
  // Options is found once [main] exists, even when it came from a later profile.
  ASSERT_NE(q.Options(), nullptr);
}

TEST_F(ProfileTest, IncludeCyclesEndTheLoad) {
  Put("self.conf", "[main]\ninclude = self\n");
  Put("a.conf", "[main]\ninclude = b\n");
  Put("b.conf", "[main]\ninclude = c\n");
  Put("c.conf", "[main]\ninclude = a\n");
  // A diamond is no cycle: d is loaded twice.
  Put("top.conf", "[main]\ninclude = l,r\n[s]\nk = top\n");
  Put("l.conf", "[main]\ninclude = d\n");
  Put("r.conf", "[main]\ninclude = d\n");
  Put("d.conf", "[s]\nk = d\nonly = d\n");

  std::vector<std::string> lines;
  log::SetOutputForTesting([&](std::string_view line) { lines.emplace_back(line); });
  for (const auto& [name, chain] : std::vector<std::pair<std::string, std::string>>{
           {"self", "self -> self"}, {"a", "a -> b -> c -> a"}}) {
    lines.clear();
    std::string out;
    auto [p, ok] = LoadCaptured({name}, out);
    EXPECT_FALSE(ok) << name;
    // Each cycle logs exactly one line, naming the chain from the first profile back to itself.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("profile includes form a cycle: " + chain), std::string::npos) << lines[0];
  }

  std::string out;
  auto [p, ok] = LoadCaptured({"top"}, out);
  ASSERT_TRUE(ok);
  // In the diamond, top's own k=top beats d's k=d, while only=d, which top lacks, comes through.
  EXPECT_EQ(Dump(*p.config), "[main] include=l,r | [s] k=top only=d");
}

TEST_F(ProfileTest, Placeholders) {
  Put("a.conf", "[sysctl]\nk = {disk}\n");
  std::string out;
  auto [p, ok] = LoadCaptured({"a"}, out);
  ASSERT_TRUE(ok);
  ASSERT_NE(p.inputs, nullptr);

  auto inputs = ini::Document::Parse("[system]\ndisk = sda\na = 1\nb = 2\nbrace = {disk}\n");
  ASSERT_TRUE(inputs);
  Profile given = p;
  // The copy gets inputs parsed from text that adds the key brace, whose value itself looks like a
  // placeholder.
  given.inputs = SystemSection(*inputs);

  struct {
    std::string text, want;
  } cases[] = {
      {"{disk}", "sda"},
      {"{a}-{b}", "1-2"},
      {"/dev/{disk}/queue", "/dev/sda/queue"},
      {"plain", "plain"},
      {"{}", "{}"},            // an empty name is no placeholder
      {"{a", "{a"},            // nor is an unclosed brace
      {"{brace}", "{disk}"},   // values are not expanded again
      {"{}{a}}", "{}1}"},
      {"{zz}", "err: zz is not exist int the inputs section"},
      {"{{a}", "err: {a is not exist int the inputs section"},
  };
  // A placeholder runs from a "{" to the next "}", so "{{a}" looks up "{a" and "{}}" keeps its
  // second brace as text.
  for (const Profile* prof : {&p, &given}) {
    for (const auto& c : cases) {
      if (prof == &p && c.text == "{brace}") continue;  // key only in the given inputs
      auto r = prof->ReplaceParameter(c.text);
      EXPECT_EQ(r ? *r : "err: " + r.error().message(), c.want) << c.text;
    }
  }

  Profile bare;
  // With no inputs, text without braces passes untouched, but any placeholder fails.
  EXPECT_EQ(*bare.ReplaceParameter("no braces"), "no braces");
  EXPECT_EQ(bare.ReplaceParameter("{disk}").error().message(), "input section is not exist");

  // Passed-in [system] values are used without reading the file; a missing
  // file leaves the profile without inputs.
  options_.config_file = dir_ + "/absent.cnf";
  log::SetOutputForTesting([](std::string_view) {});
  auto [q, ok2] = LoadCaptured({"a"}, out);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(q.inputs, nullptr);
  // Passed-in [system] values take the place of the absent configuration file.
  options_.system = given.inputs;
  auto [r, ok3] = LoadCaptured({"a"}, out);
  ASSERT_TRUE(ok3);
  EXPECT_EQ(*r.ReplaceParameter("{brace}"), "{disk}");

  // A configuration without [system] gives an empty section, so placeholders
  // name the missing key.
  options_.system = SystemSection(ini::Document());
  auto [s, ok4] = LoadCaptured({"a"}, out);
  EXPECT_EQ(s.ReplaceParameter("{disk}").error().message(), "disk is not exist int the inputs section");
}

// The class table decides which profiles a workload type loads.
TEST_F(ProfileTest, LoadFromWorkloadType) {
  Put("a.conf", "[sa]\nk = a\n");
  Put("b.conf", "[sb]\nk = b\n");
  std::vector<std::string> lines;
  log::SetOutputForTesting([&](std::string_view line) { lines.emplace_back(line); });

  // With no store engine, the class table query fails and exactly one line is logged.
  sqlstore::globalEngine.Store(nullptr);
  auto [closed, ok0] = LoadFromWorkloadType("web", options_);
  EXPECT_FALSE(ok0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("inquery class_profile table failed"), std::string::npos);

  std::string db = dir_ + "/orveld.db";
  {
    // ORVELD_SOURCE_DIR comes from the build, so the test uses the same schema file as the source
    // tree.
    std::ifstream in(std::string(ORVELD_SOURCE_DIR) + "/data/schema.sql");
    std::stringstream schema;
    schema << in.rdbuf();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, schema.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // The row maps the workload type web to the profile list "a,b".
    ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO class_profile VALUES ('web', 'a,b', 0)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  ASSERT_TRUE(sqlstore::Reload(db));

  lines.clear();
  auto [missing, ok1] = LoadFromWorkloadType("db", options_);
  EXPECT_FALSE(ok1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("db is not exist in the class_profile table"), std::string::npos);

  auto [web, ok2] = LoadFromWorkloadType("web", options_);
  // The engine is cleared before the assertions, since a failing ASSERT returns early and would
  // otherwise leave it set for later tests.
  sqlstore::globalEngine.Store(nullptr);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(web.name, "a,b");
  EXPECT_EQ(Dump(*web.config), "[sa] k=a | [sb] k=b");
}

}  // namespace
}  // namespace orveld::profile
