/*
 * Tests ParseFile end to end with a sample record decoded from both YAML and XML, and with a
 * YAML-only record for unsupported kinds and thrown decoder errors. It also runs tables of the
 * strict XML scalar conversions, each test working in a fresh mkdtemp directory that TearDown
 * removes.
 */
#include "common/utils/parse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

namespace orveld::utils {
namespace {

namespace fs = std::filesystem;

struct Knob {
  std::string name;
  std::int32_t max = 0;
  bool skip = false;
  float step = 0;
  std::vector<std::string> options;
};

// The braced list evaluates every YamlField call, in order, before the loop inspects them. So all
// fields are attempted and the first failure in field order is returned, while fields decoded on
// either side of it stay changed.
Result<> DecodeYaml(const YAML::Node& doc, Knob& k) {
  for (auto r : {YamlField(doc, "name", k.name), YamlField(doc, "max", k.max),
                 YamlField(doc, "skip", k.skip), YamlField(doc, "step", k.step),
                 YamlField(doc, "options", k.options)}) {
    if (!r) return r;
  }
  return {};
}

Result<> DecodeXml(const pugi::xml_document& doc, Knob& k) {
  pugi::xml_node root = doc.child("knob");
  if (!root) return Err("expected element knob");
  // A missing child or attribute yields empty text, which XmlValue turns into an empty name, zero
  // or false, so unlike YAML an absent XML element overwrites the field.
  if (auto r = XmlValue(root.child_value("name"), k.name); !r) return r;
  if (auto r = XmlValue(root.child_value("max"), k.max); !r) return r;
  if (auto r = XmlValue(root.attribute("skip").value(), k.skip); !r) return r;
  return XmlValue(root.child_value("step"), k.step);
}

// A record that can only be read from YAML.
struct YamlOnly {
  int value = 0;
};
Result<> DecodeYaml(const YAML::Node& doc, YamlOnly& r) {
  // With no DecodeXml for this type, ParseFile leaves its XML decoder empty and the xml kind is
  // unsupported.
  r.value = doc["value"].as<int>();  // throws on a bad value: ParseFile reports it
  return {};
}

class UtilsParseFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orveld-parse-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(WriteFile(path, text, 0600, O_WRONLY | O_CREAT | O_TRUNC));
    return path;
  }
  std::string dir_;
};

TEST_F(UtilsParseFile, Yaml) {
  Knob k;
  auto path = Write("k.yaml",
                    "name: vm.swappiness\nmax: 100\nskip: yes\nstep: 0.5\n"
                    "options: [a, b]\nunknown: {deep: [1, 2]}\n");
  ASSERT_TRUE(ParseFile(path, "yaml", k));
  EXPECT_EQ(k.name, "vm.swappiness");
  EXPECT_EQ(k.max, 100);
  EXPECT_TRUE(k.skip);
  EXPECT_FLOAT_EQ(k.step, 0.5f);
  EXPECT_EQ(k.options, (std::vector<std::string>{"a", "b"}));

  // An empty document and null values leave the record as it was.
  Knob kept;
  kept.name = "x";
  kept.max = 7;
  ASSERT_TRUE(ParseFile(Write("empty.yaml", ""), "yaml", kept));
  ASSERT_TRUE(ParseFile(Write("null.yaml", "name: ~\nmax:\n"), "yaml", kept));
  EXPECT_EQ(kept.name, "x");
  EXPECT_EQ(kept.max, 7);
}

TEST_F(UtilsParseFile, YamlErrors) {
  // Each text breaks one rule. A fraction or an over-large number goes to the int32 field, a word
  // that is no boolean goes to skip, and a sequence goes to a string. The last two are an unclosed
  // flow sequence and a line that is no valid map.
  for (std::string text : {"max: 1.5\n", "max: 99999999999\n", "skip: maybe\n",
                           "name: [a, b]\n", "name: [a, b\n", "a: b: c\n"}) {
    Knob k;
    EXPECT_FALSE(ParseFile(Write("bad.yaml", text), "yaml", k)) << text;
  }
  YamlOnly r;
  // A flow map cannot convert to int, so as<int> throws and Guarded turns the exception into a
  // non-empty error message.
  Result<> thrown = ParseFile(Write("bad.yaml", "value: {a: 1}\n"), "yaml", r);
  ASSERT_FALSE(thrown);
  EXPECT_FALSE(thrown.error().message().empty());
}

TEST_F(UtilsParseFile, Xml) {
  Knob k;
  // The attribute value and the max text carry surrounding blanks that the XML converters trim;
  // the unknown other element is ignored.
  auto path = Write("k.xml",
                    "<knob skip=\" true \"><name>net.core.somaxconn</name>"
                    "<max> -12 </max><step>2.5</step><other>1</other></knob>");
  ASSERT_TRUE(ParseFile(path, "xml", k));
  EXPECT_EQ(k.name, "net.core.somaxconn");
  EXPECT_EQ(k.max, -12);
  EXPECT_TRUE(k.skip);
  EXPECT_FLOAT_EQ(k.step, 2.5f);

  // In turn: an empty file, digits with trailing letters, a skip spelling XmlBool rejects, an
  // unclosed element, and a root other than knob.
  for (std::string text : {"", "<knob><max>12abc</max></knob>", "<knob skip=\"yes\"/>",
                           "<knob><name>x</name>", "<other/>"}) {
    Knob bad;
    EXPECT_FALSE(ParseFile(Write("bad.xml", text), "xml", bad)) << text;
  }
}

TEST_F(UtilsParseFile, PathAndKind) {
  Knob k;
  const std::string missing = dir_ + "/nosuch.yaml";
  Result<> absent = ParseFile(missing, "yaml", k);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), missing + " is not exist");

  auto path = Write("k.yaml", "name: a\n");
  // Kind matching is exact and case-sensitive, and an empty kind appears as nothing in the
  // message.
  for (std::string kind : {"YAML", "Xml", "json", ""}) {
    Result<> got = ParseFile(path, kind, k);
    ASSERT_FALSE(got) << kind;
    EXPECT_EQ(got.error().message(), "this conversion mode of " + kind + " is not supported");
  }
  YamlOnly r;
  Result<> no_xml = ParseFile(path, "xml", r);
  ASSERT_FALSE(no_xml);
  EXPECT_EQ(no_xml.error().message(), "this conversion mode of xml is not supported");

  // A directory exists but cannot be read as a file.
  EXPECT_FALSE(ParseFile(dir_, "yaml", k));
}

TEST(UtilsXmlValue, StrictConversions) {
  struct IntCase {
    std::string text;
    bool ok;
    std::int64_t value;
  };
  // Each case runs against an int8 starting at 99: an accepted text sets the value and a rejected
  // one must leave 99. The values 127 and -128 are the int8 bounds, and 128 is one past.
  const IntCase ints[] = {
      {"42", true, 42},   {" \n42\t", true, 42}, {"", true, 0},     {"   ", true, 0},
      {"+7", true, 7},    {"-7", true, -7},      {"4 2", false, 0}, {"0x10", false, 0},
      {"1.0", false, 0},  {"+-1", false, 0},     {"--1", false, 0}, {"+", false, 0},
      {"127", true, 127}, {"128", false, 0},     {"-128", true, -128},
  };
  for (const IntCase& c : ints) {
    std::int8_t v = 99;
    Result<> got = XmlValue(c.text, v);
    EXPECT_EQ(got.has_value(), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(v, c.ok ? c.value : 99) << "'" << c.text << "'";
  }
  std::uint16_t u = 0;
  EXPECT_FALSE(XmlValue("-1", u));
  EXPECT_FALSE(XmlValue("65536", u));
  EXPECT_TRUE(XmlValue(" 65535 ", u));
  EXPECT_EQ(u, 65535);
  std::int64_t big = 0;
  EXPECT_FALSE(XmlValue("9223372036854775808", big));

  for (std::string t : {"1", "t", "T", "TRUE", "true", "True", " true "}) {
    bool b = false;
    EXPECT_TRUE(XmlValue(t, b)) << t;
    EXPECT_TRUE(b) << t;
  }
  for (std::string t : {"0", "f", "F", "FALSE", "false", "False", ""}) {
    bool b = true;
    EXPECT_TRUE(XmlValue(t, b)) << t;
    EXPECT_FALSE(b) << t;
  }
  // yes and on, which yaml-cpp accepts for skip above, are not XML booleans here.
  for (std::string t : {"yes", "on", "tRUE", "2", "truex"}) {
    bool b = false;
    EXPECT_FALSE(XmlValue(t, b)) << t;
  }

  double d = 0;
  EXPECT_TRUE(XmlValue(" 1e-3 ", d));
  EXPECT_DOUBLE_EQ(d, 0.001);
  EXPECT_FALSE(XmlValue("1,5", d));
  float f = 0;
  // 1e39 is a finite double above float's maximum, so XmlValue's float check rejects it.
  EXPECT_FALSE(XmlValue("1e39", f));
  EXPECT_TRUE(XmlValue("-2.25", f));
  EXPECT_FLOAT_EQ(f, -2.25f);
}

}  // namespace
}  // namespace orveld::utils
