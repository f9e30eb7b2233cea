/*
 * Tests the INI Document. The cases cover parsing with comments and round trips, value quoting and
 * inline comments, syntax errors that name the line, and merging of repeated sections and keys.
 * They also cover the implicit DEFAULT section, edits through Section, SaveFile's
 * replace-by-rename and mode handling, and the key index through removals and copies. The
 * IniSaveFile fixture gives each test a fresh temporary directory that TearDown deletes.
 */
#include "common/ini/ini.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace orveld::ini {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(IniParse, KeepsOrderCaseCommentsAndRoundTrips) {
  const std::string text =
      "; top comment\n"
      "Global = 1\n"
      "\n"
      "# about server\n"
      "[server]\n"
      "protocol = unix\n"
      "; the socket\n"
      "Address:/var/run/x.sock\n"
      "\n"
      "[Server]\n"
      "zeta = last\n"
      "alpha = first\n"
      "; closing remark\n";
  auto doc = Document::Parse(text);
  ASSERT_TRUE(doc) << doc.error().message();

  // "server" and "Server" are separate sections because names match with letter case.
  EXPECT_EQ(doc->SectionNames(), (std::vector<std::string>{"DEFAULT", "server", "Server"}));
  EXPECT_EQ(doc->Find("DEFAULT")->Value("Global"), "1");
  const Section* server = doc->Find("server");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->Value("Address"), "/var/run/x.sock");
  EXPECT_FALSE(server->HasKey("address"));
  // "# about server" comes after the Global key, so it attaches to the section header; "; top
  // comment" went to Global.
  EXPECT_EQ(server->comments(), std::vector<std::string>{"# about server"});
  EXPECT_EQ(server->FindKey("Address")->comments, std::vector<std::string>{"; the socket"});
  ASSERT_EQ(doc->Find("Server")->keys().size(), 2u);
  EXPECT_EQ(doc->Find("Server")->keys()[0].name, "zeta");

  // The expected text differs from the input in two ways: "Address:/var/run/x.sock" is rewritten
  // with " = ", and a blank line is inserted before the trailing comment.
  const std::string expected =
      "; top comment\n"
      "Global = 1\n"
      "\n"
      "# about server\n"
      "[server]\n"
      "protocol = unix\n"
      "; the socket\n"
      "Address = /var/run/x.sock\n"
      "\n"
      "[Server]\n"
      "zeta = last\n"
      "alpha = first\n"
      "\n"
      "; closing remark\n";
  EXPECT_EQ(doc->Serialize(), expected);
  // Parsing the written text and writing it again yields the same text, so the output format is
  // stable after the first write.
  auto again = Document::Parse(doc->Serialize());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Serialize(), expected);
}

TEST(IniParse, ValuesTrimmedQuotedAndInlineComments) {
  struct Case {
    const char* line;
    const char* value;
  };
  // The tabs and '\r' in the last case are trimmed as blanks. The quoted case keeps its inner
  // spaces and " ;" because the closing quote is followed by nothing.
  const Case cases[] = {
      {"k =   spaced value  ", "spaced value"},
      {"k=", ""},
      {"k = a=b:c", "a=b:c"},
      {"k = 10 ; ten", "10"},
      {"k = 10 # ten", "10"},
      {"k = a#b;c", "a#b;c"},
      {"k = \" padded ; kept \"", " padded ; kept "},
      {"k = \"quoted\" ; note", "quoted"},
      {"k = \"not\" closed", "\"not\" closed"},
      {"k: colon", "colon"},
      {"k\t=\tv\r", "v"},
  };
  for (const auto& c : cases) {
    auto doc = Document::Parse(std::string("[s]\n") + c.line + "\n");
    ASSERT_TRUE(doc) << c.line << ": " << doc.error().message();
    EXPECT_EQ(doc->Find("s")->Value("k"), c.value) << c.line;
    // What is written reads back as the same value.
    auto again = Document::Parse(doc->Serialize());
    // `"not" closed` needs quotes but holds a quote, so AppendKey writes it bare, and reparsing
    // falls through SplitValue's quote branch to the same whole value.
    ASSERT_TRUE(again) << doc->Serialize();
    EXPECT_EQ(again->Find("s")->Value("k"), c.value) << doc->Serialize();
  }
}

TEST(IniParse, InlineCommentsKept) {
  // Both the header's inline comment and the key's inline comment are written back verbatim after
  // a single space.
  auto doc = Document::Parse("[log] ; logging\nlevel = info ; or debug\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Serialize(), "[log] ; logging\nlevel = info ; or debug\n");
}

TEST(IniParse, SyntaxErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[a]\nk = v\njust words\n", "line 3: key-value delimiter not found: just words"},
      {"; c\n\n[server\nk=v\n", "line 3: unclosed section: [server"},
      {"[]\n", "line 1: empty section name: []"},
      {"[a] trailing\n", "line 1: unexpected text after section header: [a] trailing"},
      {"[a]\n = v\n", "line 2: empty key name: = v"},
  };
  for (const auto& c : cases) {
    auto doc = Document::Parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message(), c.error);
  }
}

TEST(IniParse, RepeatedSectionsAndKeysMerge) {
  // The second [a] continues the first: x is replaced in place, w is appended, and b stays between
  // the two.
  auto doc = Document::Parse("[a]\nx = 1\ny = 2\n[b]\nz = 3\n[a]\nx = 9\nw = 4\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->SectionNames(), (std::vector<std::string>{"DEFAULT", "a", "b"}));
  const auto& keys = doc->Find("a")->keys();
  // The three keys are x, y and w, with y untouched between them.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].name, "x");
  EXPECT_EQ(keys[0].value, "9");
  EXPECT_EQ(keys[2].name, "w");
}

TEST(IniDocument, DefaultSectionSerialisation) {
  // Without keys before the first header no [DEFAULT] is written.
  auto doc = Document::Parse("[log]\nlevel = info\n");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->HasSection("DEFAULT"));
  EXPECT_EQ(doc->Serialize(), "[log]\nlevel = info\n");

  // An explicit [DEFAULT] header joins the keys written before any section,
  // which are written first without a header.
  auto merged = Document::Parse("a = 1\n[log]\nlevel = info\n[DEFAULT]\nb = 2\n");
  ASSERT_TRUE(merged);
  // b, under an explicit [DEFAULT] header, joins a in the DEFAULT section and is written before
  // [log].
  EXPECT_EQ(merged->Serialize(), "a = 1\nb = 2\n\n[log]\nlevel = info\n");

  // A fresh document holds only an empty DEFAULT section, which writes nothing.
  EXPECT_EQ(Document().Serialize(), "");
}

TEST(IniDocument, SectionAccessAndEdits) {
  Document doc;
  auto missing = doc.GetSection("log");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "section \"log\" does not exist");

  Section& s = doc.Ensure("server");
  // Ensure on an existing name returns that section and adds no second one.
  EXPECT_EQ(&doc.Ensure("server"), &s);
  EXPECT_EQ(s.ValueOr("protocol", "unix"), "unix");  // absent: stored
  s.Set("address", "");
  // address exists but is empty, so ValueOr stores "/sock" in it.
  EXPECT_EQ(s.ValueOr("address", "/sock"), "/sock");  // empty: stored
  s.Set("protocol", "tcp");
  EXPECT_EQ(s.ValueOr("protocol", "unix"), "tcp");  // present: kept
  EXPECT_TRUE(s.Remove("address"));
  EXPECT_FALSE(s.Remove("address"));
  EXPECT_EQ(s.Value("address"), "");
  auto found = doc.GetSection("server");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->Value("protocol"), "tcp");
  // Removed keys are not written, and the empty DEFAULT section adds nothing, so the output starts
  // with the header.
  EXPECT_EQ(doc.Serialize(), "[server]\nprotocol = tcp\n");
}

class IniSaveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ini_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Entries of the directory other than `keep`.
  std::vector<std::string> Leftovers(const std::string& keep) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != keep) out.push_back(e.path().filename());
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(IniSaveFile, ReplacesContentAndKeepsMode) {
  fs::path file = dir_ / "orveld.cnf";
  {
    std::ofstream out(file);
    // A long comment line of 4096 '#' after the keys becomes a trailing comment and must survive
    // the parse and save.
    out << "# keep me\n[system]\nnetwork = eth9\n" << std::string(4096, '#') << "\n";
  }
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  auto doc = Document::ParseFile(file);
  ASSERT_TRUE(doc) << doc.error().message();
  doc->Find("system")->Set("network", "eth0");
  ASSERT_TRUE(doc->SaveFile(file));

  struct stat after;
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // The existing file's 0640 mode is kept rather than the 0600 used for new files.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // Renamed over, not rewritten in place: a reader of the old file never
  // sees a partial new one.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadText(file), doc->Serialize());
  auto reread = Document::ParseFile(file);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->Find("system")->Value("network"), "eth0");
  EXPECT_EQ(reread->Find("system")->comments(), std::vector<std::string>{"# keep me"});
  // No temporary file from SaveFile remains beside the target.
  EXPECT_TRUE(Leftovers("orveld.cnf").empty());
}

TEST_F(IniSaveFile, NewFileGetsOwnerOnlyMode) {
  fs::path file = dir_ / "new.cnf";
  Document doc;
  doc.Ensure("log").Set("level", "info");
  ASSERT_TRUE(doc.SaveFile(file));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // A file that did not exist gets mode 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadText(file), "[log]\nlevel = info\n");
}

TEST_F(IniSaveFile, FailureLeavesOriginalUntouched) {
  fs::path file = dir_ / "orveld.cnf";
  { std::ofstream(file) << "[log]\nlevel = info\n"; }

  // A value that would inject a line is refused.
  Document bad;
  // SaveFile's line-break check refuses this before creating any file, so the original text stays.
  bad.Ensure("system").Set("network", "eth0\n[evil]");
  auto r = bad.SaveFile(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadText(file), "[log]\nlevel = info\n");

  // A missing directory fails without creating anything.
  Document doc;
  doc.Ensure("log").Set("level", "debug");
  // mkostemp cannot create the temporary file in a missing directory, so SaveFile fails before
  // writing anything.
  EXPECT_FALSE(doc.SaveFile((dir_ / "absent" / "x.cnf").string()));
  // Neither the refused save nor the failed one leaves a temporary file in the directory.
  EXPECT_TRUE(Leftovers("orveld.cnf").empty());
}

TEST(IniParseFile, MissingFileFails) {
  auto doc = Document::ParseFile("/nonexistent/dir/orveld.cnf");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "open /nonexistent/dir/orveld.cnf: no such file or directory");
}

// Lookups by name stay right through removals, renames and copies, also in
// a section of thousands of keys.
TEST(IniDocument, KeyLookupSurvivesRemovalAndCopy) {
  // k1 appears twice and is replaced in place, so the section holds four keys.
  auto doc = Document::Parse("[s]\nk0 = 0\nk1 = 1\nk2 = 2\nk1 = one\nk3 = 3\n");
  ASSERT_TRUE(doc);
  Section& s = doc->Ensure("s");
  ASSERT_EQ(s.keys().size(), 4u);
  EXPECT_EQ(s.Value("k1"), "one");
  EXPECT_TRUE(s.Remove("k1"));
  EXPECT_FALSE(s.Remove("k1"));
  EXPECT_FALSE(s.HasKey("k1"));
  s.Set("k3", "three");  // in place, not appended
  s.Set("k1", "again");  // appended at the end
  std::vector<std::string> order;
  for (const Key& k : s.keys()) order.push_back(k.name + "=" + k.value);
  EXPECT_EQ(order, (std::vector<std::string>{"k0=0", "k2=2", "k3=three", "k1=again"}));
  // Each key found by name points at its own element, which shows the index was rewritten after
  // Remove shifted positions.
  for (const Key& k : s.keys()) EXPECT_EQ(std::as_const(s).FindKey(k.name), &k) << k.name;

  // The copy carries its own index into its own keys. After removing k0 from the copy, k3 sits at
  // position 1 there, while s keeps its values.
  Section copy = s;
  copy.Remove("k0");
  copy.Set("k2", "copied");
  EXPECT_EQ(copy.Value("k2"), "copied");
  EXPECT_EQ(s.Value("k2"), "2");
  EXPECT_EQ(std::as_const(copy).FindKey("k3"), &copy.keys()[1]);

  Section big("big");
  // 5000 keys are set, then the even-numbered ones are removed, leaving 2500. key1 moves to
  // position 0, and each Remove reindexes the keys after it.
  for (int i = 0; i < 5000; ++i) big.Set("key" + std::to_string(i), std::to_string(i));
  for (int i = 0; i < 5000; i += 2) big.Remove("key" + std::to_string(i));
  ASSERT_EQ(big.keys().size(), 2500u);
  EXPECT_EQ(big.Value("key4999"), "4999");
  EXPECT_EQ(std::as_const(big).FindKey("key1"), &big.keys()[0]);
  EXPECT_FALSE(big.HasKey("key4998"));
}

}  // namespace
}  // namespace orveld::ini
