/*
 * Tests YAML decoding and encoding of projects and the LoadProjects walk. Decode writes the text
 * to a temporary file and reads it back through utils::ParseFile, the same reader LoadProjects
 * uses, so each case covers the file reader as well as DecodeYaml. The cases check every field of
 * a full project, zero records for empty and null parts, the error text of each kind mismatch, the
 * round trip through EncodeYaml, and the walk order and failure text of LoadProjects.
 */
#include "common/project/project.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/temp_dir_testing.h"
#include "common/log/log_capture_testing.h"
#include "common/utils/parse.h"

namespace orveld::project {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Covers every decoder key, plus unknown keys at project, object and relation level that must be
// ignored. The second object gives "True" to show that Needrestart is kept verbatim, and it leaves
// most fields absent.
constexpr std::string_view kFullProject = R"(project: web
maxiterations: 30
startworkload: systemctl start web
stopworkload: systemctl stop web
unknown: ignored
object:
  - name: net.core.somaxconn
    extra: ignored
    info:
      name: accept queue
      desc: longest accept queue
      get: sysctl -n net.core.somaxconn
      set: sysctl -w net.core.somaxconn=$value
      needrestart: true
      skip: false
      type: discrete
      step: 0.5
      items: [1, 2.5]
      options: [a, 2]
      scope: [1024, 65535]
      dtype: int
      ref: "4096"
    relationships:
      - type: less
        target: b
        value: "1"
        src_name: src
        other: ignored
  - name: b
    info:
      needrestart: True
      skip: true
)";

Result<YamlPrjSvr> Decode(std::string_view text) {
  YamlPrjSvr project;
  testutil::TempDir tmp;
  const std::string path = tmp.Write("p.yaml", text);
  if (auto r = utils::ParseFile(path, "yaml", project); !r) return Err(r.error());
  return project;
}

TEST(ProjectYaml, DecodesEveryKeyAndKeepsZeroValuesOfAbsentOnes) {
  auto p = Decode(kFullProject);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Project, "web");
  EXPECT_EQ(p->Maxiterations, 30);
  EXPECT_EQ(p->Startworkload, "systemctl start web");
  EXPECT_EQ(p->Stopworkload, "systemctl stop web");
  ASSERT_EQ(p->Object.size(), 2u);

  const YamlPrjObj& a = *p->Object[0];
  EXPECT_EQ(a.Name, "net.core.somaxconn");
  EXPECT_EQ(a.Info.Name, "accept queue");
  EXPECT_EQ(a.Info.Desc, "longest accept queue");
  EXPECT_EQ(a.Info.GetScript, "sysctl -n net.core.somaxconn");
  EXPECT_EQ(a.Info.SetScript, "sysctl -w net.core.somaxconn=$value");
  EXPECT_EQ(a.Info.Needrestart, "true");
  EXPECT_FALSE(a.Info.Skip);
  EXPECT_EQ(a.Info.Type, "discrete");
  // 0.5 is exact in a float, so plain equality holds.
  EXPECT_EQ(a.Info.Step, 0.5f);
  EXPECT_THAT(a.Info.Items, ElementsAre(1.0f, 2.5f));
  EXPECT_THAT(a.Info.Options, ElementsAre("a", "2"));
  EXPECT_THAT(a.Info.Scope, ElementsAre(1024.0f, 65535.0f));
  EXPECT_EQ(a.Info.Dtype, "int");
  EXPECT_EQ(a.Info.Ref, "4096");
  ASSERT_EQ(a.Relations.size(), 1u);
  EXPECT_EQ(a.Relations[0]->Type, "less");
  EXPECT_EQ(a.Relations[0]->Target, "b");
  EXPECT_EQ(a.Relations[0]->Value, "1");
  EXPECT_EQ(a.Relations[0]->SrcName, "src");

  const YamlPrjObj& b = *p->Object[1];
  EXPECT_EQ(b.Info.Needrestart, "True");  // kept as written: it does not count
  EXPECT_TRUE(b.Info.Skip);
  EXPECT_EQ(b.Info.GetScript, "");
  // An absent step keeps its default 0.
  EXPECT_EQ(b.Info.Step, 0.0f);
  EXPECT_TRUE(b.Info.Items.empty());
  EXPECT_TRUE(b.Relations.empty());
}

TEST(ProjectYaml, EmptyAndNullPartsAreZeroRecords) {
  // An empty file, a file holding only a comment and a bare null all decode to the zero project.
  for (std::string_view text : {"", "# only a comment\n", "~\n"}) {
    auto p = Decode(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->Project, "");
    EXPECT_TRUE(p->Object.empty());
    EXPECT_EQ(p->Maxiterations, 0);
  }
  // The first object element is null, and the second has a null info and a list holding one null
  // relation. Each becomes a zero record, not a missing one.
  auto p = Decode("project: x\nobject:\n  -\n  - name: b\n    info:\n    relationships: [~]\n");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->Object.size(), 2u);
  ASSERT_NE(p->Object[0], nullptr);
  EXPECT_EQ(p->Object[0]->Name, "");
  EXPECT_EQ(p->Object[1]->Name, "b");
  ASSERT_EQ(p->Object[1]->Relations.size(), 1u);
  ASSERT_NE(p->Object[1]->Relations[0], nullptr);
  EXPECT_EQ(p->Object[1]->Relations[0]->Type, "");
}

TEST(ProjectYaml, RefusesValuesOfTheWrongKind) {
  struct Case {
    std::string text;
    std::string error;  // part of the error text
  };
  // Each case gives only part of the message. Conversions that fail inside utils::YamlField report
  // "bad conversion", kind mismatches give the decoder's own wording, and the unclosed list fails
  // in the YAML parser itself.
  const Case cases[] = {
      {"Tuning projects live here.\nOne per file.\n", "cannot decode a scalar into a project"},
      {"- a\n- b\n", "line 1: cannot decode a list into a project"},
      {"project: [a]\n", "bad conversion"},
      {"maxiterations: many\n", "bad conversion"},
      {"maxiterations: 3000000000\n", "bad conversion"},
      {"object: web\n", "line 1: cannot decode a scalar into a list of objects"},
      {"object:\n  - just a name\n", "line 2: cannot decode a scalar into an object"},
      {"object:\n  - info: text\n", "cannot decode a scalar into parameter details"},
      {"object:\n  - info:\n      skip: maybe\n", "bad conversion"},
      {"object:\n  - info:\n      scope: 5\n", "bad conversion"},
      {"object:\n  - info:\n      items: [a]\n", "bad conversion"},
      {"object:\n  - relationships: {type: less}\n", "cannot decode a map into a list of relations"},
      {"object:\n  - relationships: [less]\n", "cannot decode a scalar into a relation"},
      {"project: [unclosed\n", "yaml-cpp"},
  };
  for (const auto& c : cases) {
    auto p = Decode(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_THAT(p.error().message(), HasSubstr(c.error)) << c.text;
  }
}

TEST(ProjectYaml, EncodesWhatTheDecoderReads) {
  auto p = Decode(kFullProject);
  ASSERT_TRUE(p);
  auto text = EncodeYaml(*p);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_THAT(*text, HasSubstr("scope: [1024, 65535]\n"));
  EXPECT_THAT(*text, HasSubstr("step: 0.5\n"));
  // The encoder writes "project" first and "object" right after it.
  EXPECT_THAT(*text, StartsWith("project: web\nobject:\n"));
  EXPECT_THAT(*text, HasSubstr("\nmaxiterations: 30\nstartworkload: systemctl start web\n"));

  // Decoding the text gives the same project: it encodes to the same text,
  // which holds every field.
  auto back = Decode(*text);
  ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
  // Re-encoding the decoded text must give the identical text.
  EXPECT_EQ(*EncodeYaml(*back), *text);
  EXPECT_EQ(back->Object[0]->Info.Scope, p->Object[0]->Info.Scope);
  // "True" comes back as the same string, not as a boolean.
  EXPECT_EQ(back->Object[1]->Info.Needrestart, "True");

  // The second object has Step 0 and empty lists.
  const std::string second = text->substr(text->find("- name: b"));
  EXPECT_THAT(second, ::testing::Not(HasSubstr("step:")));
  EXPECT_THAT(second, HasSubstr("items: []\n"));
  EXPECT_THAT(second, HasSubstr("scope: []\n"));
  EXPECT_THAT(second, HasSubstr("relationships: []\n"));

  // Texts that YAML would read as something else stay texts.
  YamlPrjSvr tricky;
  // Each of these values would be read as something else if written bare: a map with a comment, a
  // boolean, a sequence entry, a flow list or a hex number. The round trip checks that they come
  // back as the same strings.
  tricky.Project = "a: b # c";
  tricky.Startworkload = "";
  tricky.Object.push_back(std::make_shared<YamlPrjObj>());
  tricky.Object[0]->Info.Ref = "0x10";
  tricky.Object[0]->Info.Options = {"yes", "- x", "[1]"};
  // Small floats written through FloatText must compare equal after decoding.
  tricky.Object[0]->Info.Scope = {0.1f, -1e-7f};
  auto round = Decode(*EncodeYaml(tricky));
  ASSERT_TRUE(round) << round.error().message();
  EXPECT_EQ(round->Project, tricky.Project);
  EXPECT_EQ(round->Object[0]->Info.Ref, "0x10");
  EXPECT_EQ(round->Object[0]->Info.Options, tricky.Object[0]->Info.Options);
  EXPECT_EQ(round->Object[0]->Info.Scope, tricky.Object[0]->Info.Scope);
}

TEST(LoadProjects, WalksEveryFileInByteOrderOfNames) {
  testutil::TempDir tmp;
  tmp.Write("b.yaml", "project: b\n");
  tmp.Write("a/z.yaml", "project: az\n");
  tmp.Write("a/deeper/x", "project: adx\n");
  tmp.Write("B", "project: upper\n");
  tmp.Write("c.txt", "");
  fs::create_directories(tmp / "empty");
  fs::create_symlink(tmp / "b.yaml", tmp / "link");
  log::LogCapture logs;
  logs.Start();
  // The root ends in a slash, yet the logged paths below have a single slash after it.
  auto projects = LoadProjects(Loader::kSearch, tmp.path() + "/");
  ASSERT_TRUE(projects) << projects.error().message();
  std::vector<std::string> names;
  for (const auto& p : *projects) names.push_back(p.Project);
  // "B" sorts before the lowercase names in byte order, and directory "a" is entered before
  // b.yaml, with "deeper" before z.yaml. The empty c.txt gives a project with an empty name, the
  // empty directory gives nothing, and "link" is read as a file, giving "b" again.
  EXPECT_THAT(names, ElementsAre("upper", "adx", "az", "b", "", "b"));
  EXPECT_TRUE(logs.Logged("project:az load " + tmp.path() + "/a/z.yaml success"));
  // An empty project name is logged as "project: load".
  EXPECT_TRUE(logs.Logged("project: load " + tmp.path() + "/c.txt success"));
}

TEST(LoadProjects, OneBadFileFailsTheWholeWalkWithTheLoadersText) {
  testutil::TempDir tmp;
  tmp.Write("a.yaml", "project: a\n");
  // "README" sorts before both .yaml files in byte order, and its text decodes to a scalar, so the
  // walk fails on this entry.
  tmp.Write("README", "Tuning projects, one per file.\n");
  tmp.Write("z.yaml", "project: z\n");
  const std::string readme = tmp / "README";
  auto search = LoadProjects(Loader::kSearch, tmp.path());
  ASSERT_FALSE(search);
  EXPECT_THAT(search.error().message(), StartsWith("load " + readme + " failed, err: "));
  EXPECT_THAT(search.error().message(), HasSubstr("cannot decode a scalar into a project"));
  auto generator = LoadProjects(Loader::kGenerator, tmp.path());
  ASSERT_FALSE(generator);
  EXPECT_THAT(generator.error().message(), StartsWith("load " + readme + " faild, err: "));

  // An unreadable entry (a link to nothing) stops the walk the same way.
  fs::remove(readme);
  // A link whose target is absent cannot be read, so its entry fails the walk.
  fs::create_symlink(tmp / "absent", tmp / "dangling");
  auto dangling = LoadProjects(Loader::kSearch, tmp.path());
  ASSERT_FALSE(dangling);
  EXPECT_THAT(dangling.error().message(), StartsWith("load " + tmp / "dangling" + " failed, err: "));

  // A missing root fails with the root's own path in the loader's text.
  auto missing = LoadProjects(Loader::kGenerator, tmp / "none");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("load " + tmp / "none" + " faild, err: "));
}

}  // namespace
}  // namespace orveld::project
