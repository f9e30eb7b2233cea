/*
 * Checks the record format, the escaping, the level parsing and filtering, the configuration
 * reader, and every output route. Most tests use the LogTest fixture, which resets the logger and
 * collects the lines in memory through the test sink. LogSyslog adds a FakeSyslog socket in a
 * temporary directory and points the system-log path at it before InitLogger dials. FdCapture
 * redirects standard output or standard error to a file for routes that bypass the sink. Death
 * tests check the fatal forms in a child process, and a final test runs many writer threads at
 * once to check that records stay whole and ordered by the lock.
 */
#include "common/base/temp_dir_testing.h"
#include "common/base/text.h"
#include "common/log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ini/ini.h"
#include "common/log/syslog.h"

namespace orveld::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Drops the leading time pair so lines compare exactly.
std::string WithoutTime(const std::string& line) {
  // The time is always quoted because FormatTimestamp output contains ':', which is not a bare
  // character; a line without the time is flagged rather than passed through.
  static const std::regex kTime(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" )re");
  std::smatch m;
  if (!std::regex_search(line, m, kTime)) return "NO TIME: " + line;
  return m.suffix();
}

// Matches the location field. Tests capture __LINE__ on the same line as the call, so the numbers
// agree.
std::string FileField(int line) { return fmt::format("file=\"log_test.cpp:{}\"", line); }

using testutil::TempDir;

// A socket of the test's own standing in for the system logger.
class FakeSyslog {
 public:
  FakeSyslog(std::string path, int type) : path_(std::move(path)), type_(type) {
    // SOCK_CLOEXEC keeps the socket out of any re-executed death-test child.
    fd_ = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // Removes any leftover socket file from an earlier run, since bind fails if the path exists.
    unlink(path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd_, 4), 0);
    }
  }
  ~FakeSyslog() { Close(); }

  void Close() {
    if (conn_ >= 0) close(conn_);
    if (fd_ >= 0) close(fd_);
    conn_ = fd_ = -1;
    unlink(path_.c_str());
  }

  // Next datagram, or for a stream the next newline-terminated message;
  // empty after two seconds without one.
  std::string Receive() {
    if (type_ == SOCK_DGRAM) {
      if (!Wait(fd_)) return "";
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    // A stream connection is accepted on the first Receive call, not in the constructor, because
    // the writer only connects once it dials.
    if (conn_ < 0) {
      if (!Wait(fd_)) return "";
      conn_ = accept(fd_, nullptr, nullptr);
    }
    // Stream reads can split or merge messages, so bytes are buffered until a whole
    // newline-terminated message is there. Any remainder is kept for the next call.
    while (pending_.find('\n') == std::string::npos) {
      if (!Wait(conn_)) return "";
      char buf[4096];
      ssize_t n = recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
    size_t end = pending_.find('\n') + 1;
    std::string msg = pending_.substr(0, end);
    pending_.erase(0, end);
    return msg;
  }

  // The short 50 ms wait makes "no more messages" cheap to check.
  bool Idle() { return !Wait(fd_, 50); }

 private:
  static bool Wait(int fd, int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }

  std::string path_;
  int type_;
  int fd_ = -1;
  int conn_ = -1;
  std::string pending_;
};

// Sends what is written to `target_fd` into a temporary file until Take().
class FdCapture {
 public:
  explicit FdCapture(int target_fd) : target_(target_fd) {
    char tmpl[] = "/tmp/orveld-log-out-XXXXXX";
    file_ = mkstemp(tmpl);
    // Unlinking right away leaves only the open descriptor, so nothing remains on disk.
    unlink(tmpl);
    // Saves the real target so Restore can put it back; dup2 then sends every write on target_
    // into the file.
    saved_ = dup(target_);
    dup2(file_, target_);
  }
  ~FdCapture() { Restore(); }

  std::string Take() {
    // Restores first, so output written after Take goes back to the real descriptor. It then reads
    // the file from its start.
    Restore();
    std::string out;
    lseek(file_, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, target_);
    close(saved_);
    saved_ = -1;
  }
  int target_;
  int file_ = -1;
  int saved_ = -1;
};

// A trailing newline adds no empty last element; "a\n\nb" gives "a", "", "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Each test starts from the state of a fresh process with its records
// collected in memory.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    // Lines are collected under mu_ because records may come from several threads.
    SetOutputForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Leaves the logger in its default state, so a later test is not affected by this one.
  void TearDown() override { ResetForTesting(); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> TakeLines() {
    std::lock_guard lock(mu_);
    // Empties the collection while taking it, so each call sees only the records made since the
    // last call.
    return std::exchange(lines_, {});
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(LogFormat, RecordLine) {
  const std::string t = "2026-12-15T08:33:42Z";
  struct Case {
    Level level;
    std::string msg;
    Fields fields;
    std::string want;
  };
  // The second case uses every bare punctuation character, so none of them are quoted. "x:y=z" is
  // quoted because ':' and '=' are not bare.
  const Case cases[] = {
      {Level::Info, "ready", {}, R"(time="2026-12-15T08:33:42Z" level=info msg=ready)"},
      {Level::Warn, "a-b.c/d@e^f+g_h9", {}, R"(time="2026-12-15T08:33:42Z" level=warning msg=a-b.c/d@e^f+g_h9)"},
      {Level::Error, "", {}, R"(time="2026-12-15T08:33:42Z" level=error msg="")"},
      {Level::Debug, "two words", {}, R"(time="2026-12-15T08:33:42Z" level=debug msg="two words")"},
      {Level::Fatal, R"(say "hi" \ bye)", {}, R"(time="2026-12-15T08:33:42Z" level=fatal msg="say \"hi\" \\ bye")"},
      {Level::Panic, "a\nb\tc\rd", {}, R"(time="2026-12-15T08:33:42Z" level=panic msg="a\nb\tc\rd")"},
      {Level::Trace, "x:y=z", {}, R"(time="2026-12-15T08:33:42Z" level=trace msg="x:y=z")"},
      // Controls and bytes that are not UTF-8 are escaped; printable
      // non-ASCII text stays as it is, but is quoted.
      {Level::Info, std::string("\x01\x7f\a\b\f\v", 6), {}, R"(time="2026-12-15T08:33:42Z" level=info msg="\x01\x7f\a\b\f\v")"},
      {Level::Info, "caf\xc3\xa9", {}, "time=\"2026-12-15T08:33:42Z\" level=info msg=\"caf\xc3\xa9\""},
      {Level::Info, "bad\xff\xc3", {}, R"(time="2026-12-15T08:33:42Z" level=info msg="bad\xff\xc3")"},
      {Level::Info, "nb\xc2\xa0sp\xe2\x80\xa8", {}, R"(time="2026-12-15T08:33:42Z" level=info msg="nb\u00a0sp\u2028")"},
      // Fields follow msg sorted by key, each value quoted on its own merits.
      {Level::Info,
       "m",
       {{"zeta", "last one"}, {"alpha", "1"}, {"file", "x.cpp:3"}, {"empty", ""}},
       R"(time="2026-12-15T08:33:42Z" level=info msg=m alpha=1 empty="" file="x.cpp:3" zeta="last one")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRecord(t, c.level, c.msg, c.fields), c.want) << c.msg;
  }
}

// A message or field value beyond kOutsideTextLimit (a client's 1 MiB name)
// is cut, with its size said, so a record line stays bounded.
TEST(LogFormat, LongValuesAreCut) {
  // A 1 << 20 byte value, 1048576, is clipped to kOutsideTextLimit bytes, followed by its full
  // size. The field is cut the same way as the message.
  const std::string huge(1 << 20, 'n');
  const std::string cut = std::string(kOutsideTextLimit, 'n') + "... (1048576 bytes)";
  EXPECT_EQ(FormatRecord("t", Level::Info, huge, {{"name", huge}}),
            "time=t level=info msg=\"" + cut + "\" name=\"" + cut + "\"");
  const std::string limit(kOutsideTextLimit, 'n');
  // A value exactly at the limit is neither clipped nor quoted.
  EXPECT_EQ(FormatRecord("t", Level::Info, limit, {}), "time=t level=info msg=" + limit);
}

// Quote always quotes, also text that a record would leave bare.
TEST(LogFormat, QuoteEscapes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"/var/run/orveld/orveld.sock", R"("/var/run/orveld/orveld.sock")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("nul\0bel\a", 8), R"("nul\x00bel\a")"},
      {"\x1b[1m\x7f", R"("\x1b[1m\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"zw\xe2\x80\x8bsp", R"("zw\u200bsp")"},
      {"pu\xf3\xb0\x80\x80", R"("pu\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(LogFormat, TimestampZone) {
  struct Case {
    long gmtoff;
    std::string want;
  };
  const Case cases[] = {
      {0, "2026-03-05T07:08:09Z"},
      {3600, "2026-03-05T07:08:09+01:00"},
      {19800, "2026-03-05T07:08:09+05:30"},
      {-12600, "2026-03-05T07:08:09-03:30"},
  };
  for (const auto& c : cases) {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 mean March 2026.
    tm.tm_year = 126;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    tm.tm_gmtoff = c.gmtoff;
    EXPECT_EQ(FormatTimestamp(tm), c.want);
  }
}

TEST(LogFormat, SyslogMessage) {
  std::tm tm{};
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // Days below ten are padded with a space ("Jan  2"), and a missing newline is added, as the
  // second case shows.
  EXPECT_EQ(FormatSyslogMessage(6, tm, "orveld", 42, "time=x level=info msg=a\n"),
            "<6>Jan  2 03:04:05 orveld[42]: time=x level=info msg=a\n");
  tm.tm_mon = 11;
  tm.tm_mday = 25;
  EXPECT_EQ(FormatSyslogMessage(3, tm, "orveld", 7, "no newline"),
            "<3>Dec 25 03:04:05 orveld[7]: no newline\n");
}

TEST_F(LogTest, FileFieldNamesTheCaller) {
  // Each call and its __LINE__ are on one line, so the expected file field names the line of the
  // call.
  Info("from package"); const int l1 = __LINE__;
  Infof("n={}", 3); const int l2 = __LINE__;
  Logger logger = WithField("k", "v");
  logger.Warn("from method"); const int l3 = __LINE__;
  logger.Errorf("e {}", "x"); const int l4 = __LINE__;
  Warnln("line form"); const int l5 = __LINE__;

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(WithoutTime(lines[0]), "level=info msg=\"from package\" " + FileField(l1));
  EXPECT_EQ(WithoutTime(lines[1]), "level=info msg=\"n=3\" " + FileField(l2));
  // "file" sorts before "k", so the location comes before the logger's field.
  EXPECT_EQ(WithoutTime(lines[2]), "level=warning msg=\"from method\" " + FileField(l3) + " k=v");
  EXPECT_EQ(WithoutTime(lines[3]), "level=error msg=\"e x\" " + FileField(l4) + " k=v");
  EXPECT_EQ(WithoutTime(lines[4]), "level=warning msg=\"line form\" " + FileField(l5));
}

TEST_F(LogTest, WithFields) {
  Logger base = WithField("b", "1");
  // The later With("b", "2") replaces the base value, and the int 42 is turned into text by
  // FieldText.
  Logger more = base.With("a", "x y").With("c", 42).With("b", "2");
  Logger flag = WithField("on", true);
  // A field named "file" gives way to the caller's location.
  Logger named = WithField("file", "other.cpp:1");

  more.Info("m"); const int l1 = __LINE__;
  base.Info("m"); const int l2 = __LINE__;
  flag.Info("m"); const int l3 = __LINE__;
  named.Info("m"); const int l4 = __LINE__;

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(WithoutTime(lines[0]), "level=info msg=m a=\"x y\" b=2 c=42 " + FileField(l1));
  EXPECT_EQ(WithoutTime(lines[1]), "level=info msg=m b=1 " + FileField(l2));
  // fmt prints a bool as "true", and "on" sorts after "file".
  EXPECT_EQ(WithoutTime(lines[2]), "level=info msg=m " + FileField(l3) + " on=true");
  // The logger's own "file" field is replaced, so only the caller's location is shown.
  EXPECT_EQ(WithoutTime(lines[3]), "level=info msg=m " + FileField(l4));
}

TEST_F(LogTest, LevelFilter) {
  struct Case {
    std::string name;
    bool ok;
    Level want;
  };
  const Case cases[] = {
      {"DEBUG", true, Level::Debug},  {"Warning", true, Level::Warn}, {"warn", true, Level::Warn},
      {"eRRor", true, Level::Error},  {"trace", true, Level::Trace},  {"PANIC", true, Level::Panic},
      {"fatal", true, Level::Fatal},  {"info", true, Level::Info},    {"bogus", false, Level::Info},
      {"", false, Level::Info},       {"debug ", false, Level::Info}, {"inf", false, Level::Info},
  };
  for (const auto& c : cases) {
    // Resetting to Info before each case lets a rejected name show that the level was left
    // unchanged.
    SetLevel(Level::Info);
    auto r = Logger().SetLevel(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(CurrentLevel(), c.want) << c.name;
  }

  // Each level lets through exactly the records at or above its severity.
  auto emit_all = [] {
    Debug("d");
    Info("i");
    Warnf("w");
    Error("e");
  };
  struct Filter {
    Level level;
    std::vector<std::string> levels;
  };
  // Trace lets through the same four records as Debug, because emit_all makes no trace record.
  // Panic lets none through, since even error (2) is above panic (0).
  const Filter filters[] = {
      {Level::Trace, {"debug", "info", "warning", "error"}},
      {Level::Debug, {"debug", "info", "warning", "error"}},
      {Level::Info, {"info", "warning", "error"}},
      {Level::Warn, {"warning", "error"}},
      {Level::Error, {"error"}},
      {Level::Panic, {}},
  };
  for (const auto& f : filters) {
    TakeLines();
    SetLevel(f.level);
    emit_all();
    std::vector<std::string> got;
    for (const auto& line : TakeLines()) {
      std::smatch m;
      // The spaces around the pattern keep it from matching inside the msg value.
      std::regex_search(line, m, std::regex(" level=([a-z]+) "));
      got.push_back(m[1]);
    }
    EXPECT_EQ(got, f.levels) << LevelName(f.level);
  }
}

TEST_F(LogTest, InitLoggerNeedsLogSection) {
  ini::Document doc;
  doc.Ensure("server").Set("port", "1");
  auto r = InitLogger({"syslog"}, doc);
  ASSERT_FALSE(r.has_value());
  // The error is passed through unchanged from the section lookup, and nothing is logged.
  EXPECT_EQ(r.error(), doc.GetSection("log").error());
  EXPECT_THAT(r.error().message(), HasSubstr("log"));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(LogTest, InitLoggerLevel) {
  struct Case {
    std::string level;  // empty: key absent
    Level want;
    std::string stored;
  };
  const Case cases[] = {
      {"DEBUG", Level::Debug, "DEBUG"},
      {"error", Level::Error, "error"},
      {"bogus", Level::Info, "bogus"},
      {"", Level::Info, "info"},
  };
  for (const auto& c : cases) {
    SetLevel(Level::Info);
    ini::Document doc;
    ini::Section& log = doc.Ensure("log");
    if (!c.level.empty()) log.Set("level", c.level);
    // "none" matches neither mode, so only the level part of the configuration is applied.
    ASSERT_TRUE(InitLogger({"none"}, doc).has_value()) << c.level;
    EXPECT_EQ(CurrentLevel(), c.want) << c.level;
    // A rejected level stays in the document as written. An absent one is stored back as "info".
    EXPECT_EQ(doc.Find("log")->Value("level"), c.stored);
  }
  EXPECT_TRUE(Lines().empty());
}

TEST_F(LogTest, ConsoleModeWritesToStandardOutput) {
  // Drops the fixture's sink so the record goes to the real descriptor, which the console mode
  // sets to standard output.
  SetOutputForTesting(nullptr);
  ini::Document doc;
  doc.Ensure("log");
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  ASSERT_TRUE(InitLogger({"console"}, doc).has_value());
  Info("to stdout"); const int line = __LINE__;
  std::string stderr_text = err.Take();
  std::string stdout_text = out.Take();
  EXPECT_EQ(stderr_text, "");
  EXPECT_EQ(WithoutTime(stdout_text), "level=info msg=\"to stdout\" " + FileField(line) + "\n");
}

class LogSyslog : public LogTest {
 protected:
  void InitWithSyslog() {
    // The path must be set before InitLogger, because that is the only place the syslog writer is
    // dialled.
    SetSyslogPathForTesting(sock_path_);
    ini::Document doc;
    doc.Ensure("log").Set("level", "debug");
    ASSERT_TRUE(InitLogger({"syslog"}, doc).has_value());
  }

  // The message for `line` as the system logger receives it.
  static std::string Expected(int priority, const std::string& line) {
    // Written for a message whose stamp has been removed by WithoutStamp. The line is the sink's
    // line, which has no newline, so one is added here.
    return fmt::format("<{}> orveld[{}]: {}\n", priority, getpid(), line);
  }
  // Blanks the time stamp out of a received message.
  static std::string WithoutStamp(const std::string& msg) {
    static const std::regex kStamp(R"(^(<\d+>)[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d( orveld))");
    // Keeps the priority and " orveld" and drops the date in between. For example, "<6>Jan  2
    // 03:04:05 orveld[42]: x" becomes "<6> orveld[42]: x".
    return std::regex_replace(msg, kStamp, "$1$2", std::regex_constants::format_first_only);
  }

  TempDir dir_;
  std::string sock_path_ = dir_.Path("log");
};

TEST_F(LogSyslog, CopiesEveryRecordWithItsSeverity) {
  FakeSyslog server(sock_path_, SOCK_DGRAM);
  InitWithSyslog();
  // Dialling worked, so InitLogger logged nothing.
  ASSERT_TRUE(Lines().empty());

  Debugf("d {}", 1);
  Info("i");
  WithField("k", "v").Warn("w");
  Errorf("e");
  // These are the system-log priorities for debug, info, warning and error, in the order the
  // records were written.
  const int want_priority[] = {7, 6, 4, 3};

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(WithoutStamp(server.Receive()), Expected(want_priority[i], lines[i]));
  }
  // Checks that each record reached the system log once, with no extra copies.
  EXPECT_TRUE(server.Idle());
}

TEST_F(LogSyslog, StreamSocket) {
  FakeSyslog server(sock_path_, SOCK_STREAM);
  InitWithSyslog();
  Info("one");
  Error("two");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(WithoutStamp(server.Receive()), Expected(6, lines[0]));
  EXPECT_EQ(WithoutStamp(server.Receive()), Expected(3, lines[1]));
}

TEST_F(LogSyslog, NoSocketLogsOneErrorAndGoesOn) {
  // No FakeSyslog exists here, so the dial fails, that failure becomes the first record, and
  // logging carries on without a hook.
  InitWithSyslog();
  Info("after");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(WithoutTime(lines[0]),
              StartsWith("level=error msg=\"syslog hook init failed:connect " + sock_path_ + ": "));
  EXPECT_THAT(lines[0], HasSubstr("No such file or directory"));
  EXPECT_THAT(WithoutTime(lines[1]), StartsWith("level=info msg=after "));
}

TEST_F(LogSyslog, ReconnectsWhenTheLoggerRestarts) {
  auto server = std::make_unique<FakeSyslog>(sock_path_, SOCK_DGRAM);
  InitWithSyslog();
  Info("first");
  EXPECT_THAT(server->Receive(), HasSubstr("msg=first "));

  // Closing and rebinding the socket at the same path simulates a restart of the system logger.
  server.reset();
  server = std::make_unique<FakeSyslog>(sock_path_, SOCK_DGRAM);
  FdCapture err(STDERR_FILENO);
  Info("second");
  // The writer dialled earlier must reach the new socket without reporting a failure.
  EXPECT_EQ(err.Take(), "");
  EXPECT_THAT(server->Receive(), HasSubstr("msg=second "));
}

TEST_F(LogSyslog, FailedSendIsReportedAndRecordStillWritten) {
  auto server = std::make_unique<FakeSyslog>(sock_path_, SOCK_DGRAM);
  InitWithSyslog();
  server.reset();

  FdCapture err(STDERR_FILENO);
  Info("lost");
  std::string stderr_text = err.Take();
  // A send to the vanished socket is reported exactly once, on standard error, and the record
  // still reaches the sink.
  EXPECT_THAT(stderr_text, StartsWith("Failed to fire hook: "));
  EXPECT_EQ(SplitLines(stderr_text).size(), 1u) << stderr_text;
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(WithoutTime(lines[0]), StartsWith("level=info msg=lost "));
}

// JOURNAL_STREAM as systemd sets it for a service whose standard error is
// the journal: the device and inode of `fd`, or of another file.
class ScopedJournalStream {
 public:
  ScopedJournalStream(int fd, bool names_fd) {
    if (const char* old = getenv("JOURNAL_STREAM")) saved_ = old;
    struct stat st{};
    EXPECT_EQ(fstat(fd, &st), 0);
    // Adding 1 to the inode gives a variable that names some other file, as one inherited from a
    // parent would.
    Set(fmt::format("{}:{}", st.st_dev, st.st_ino + (names_fd ? 0 : 1)));
  }
  ~ScopedJournalStream() {
    if (saved_) {
      // Restores the environment, including the unset case, so later tests see the value they
      // started with.
      setenv("JOURNAL_STREAM", saved_->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
  }
  static void Set(const std::string& value) { setenv("JOURNAL_STREAM", value.c_str(), 1); }

 private:
  std::optional<std::string> saved_;
};

TEST(LogJournal, StreamVariableMustNameTheDescriptor) {
  TempDir dir;
  std::string path = dir.Path("err");
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat st{};
  ASSERT_EQ(fstat(fd, &st), 0);
  std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  const struct {
    const char* value;
    bool names;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {":", false},
      {dev.c_str(), false},
      {"x:y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NamesJournalStream(c.value, fd), c.names) << (c.value ? c.value : "(unset)");
  }
  const struct {
    std::string value;
    bool names;
  } built[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {dev + ":" + ino + " ", false},
      {"+" + dev + ":" + ino, false},
      {dev + ":+" + ino, false},
      {dev + ":" + ino + ":0", false},
  };
  for (const auto& c : built) {
    EXPECT_EQ(NamesJournalStream(c.value.c_str(), fd), c.names) << c.value;
  }
  EXPECT_FALSE(NamesJournalStream((dev + ":" + ino).c_str(), -1));
  close(fd);
}

// Under systemd, standard error and the system log both end in the journal:
// each record must arrive once, with its priority, whichever way it goes.
TEST_F(LogSyslog, JournalOnStandardErrorGetsEachRecordOnceWithItsPriority) {
  struct Case {
    bool stderr_is_journal;
    std::vector<std::string> stderr_prefixes;  // of the lines, in order
    size_t syslog_copies;
  };
  const Case cases[] = {
      {true, {"<7>time=", "<6>time=", "<4>time=", "<3>time="}, 0},
      // A variable inherited from a parent that logged to the journal.
      {false, {"time=", "time=", "time=", "time="}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_is_journal ? "journal" : "other file");
    // Every case gets its own server, capture and environment, all torn down before the next case
    // starts.
    FakeSyslog server(sock_path_, SOCK_DGRAM);
    FdCapture err(STDERR_FILENO);
    ScopedJournalStream env(STDERR_FILENO, c.stderr_is_journal);
    // This reset drops the fixture's sink and checks the journal again, now with the variable this
    // case set.
    ResetForTesting();  // output on standard error, looked up again
    InitWithSyslog();
    Debugf("d {}", 1);
    Info("i");
    WithField("k", "v").Warn("w");
    Errorf("e");
    auto lines = SplitLines(err.Take());
    // Resets before the assertions, so a failed ASSERT cannot leave the journal state behind for
    // the next case.
    ResetForTesting();
    ASSERT_EQ(lines.size(), c.stderr_prefixes.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], StartsWith(c.stderr_prefixes[i]));
    }
    size_t copies = 0;
    while (!server.Receive().empty()) ++copies;
    EXPECT_EQ(copies, c.syslog_copies);
  }
}

// Death tests that check standard error run in a fresh process, so nothing a
// test set up beforehand (sinks, hooks) reaches them.
class DeathTestStyle {
 public:
  // Sets the gtest death-test style for one test and restores the earlier style when the object
  // goes out of scope.
  explicit DeathTestStyle(const char* style) : saved_(GTEST_FLAG_GET(death_test_style)) {
    GTEST_FLAG_SET(death_test_style, style);
  }
  ~DeathTestStyle() { GTEST_FLAG_SET(death_test_style, saved_); }

 private:
  std::string saved_;
};

TEST(LogFatalDeathTest, FatalEndsWithStatusOne) {
  // With "threadsafe", the child re-executes the test binary, so the record goes to standard error
  // in its default form.
  DeathTestStyle style("threadsafe");
  EXPECT_EXIT(Fatalf("failed to listen: {}", "busy"), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"failed to listen: busy\" file=\"log_test.cpp:[0-9]+\"\n");
  EXPECT_EXIT(WithField("k", "v").Fatal("m"), ::testing::ExitedWithCode(1),
              "level=fatal msg=m file=\"log_test.cpp:[0-9]+\" k=v\n");
  EXPECT_EXIT(Logger().Fatalln("m"), ::testing::ExitedWithCode(1), "level=fatal msg=m");
}

TEST(LogFatalDeathTest, FatalEndsEvenWhenFilteredOut) {
  DeathTestStyle style("threadsafe");
  EXPECT_EXIT(
      {
        SetLevel("panic");
        Fatalf("hidden {}", 1);
      },
      ::testing::ExitedWithCode(1), Not(HasSubstr("hidden")));
}

TEST_F(LogSyslog, FatalRecordReachesTheSystemLogBeforeExit) {
  FakeSyslog server(sock_path_, SOCK_DGRAM);
  InitWithSyslog();
  // The forked child keeps this test's hook and sends to our socket.
  DeathTestStyle style("fast");
  EXPECT_EXIT(Fatalf("bye"), ::testing::ExitedWithCode(1), "");
  std::string msg = server.Receive();
  // Fatal maps to the critical priority, 2.
  EXPECT_THAT(msg, StartsWith("<2>"));
  EXPECT_THAT(msg, HasSubstr(" level=fatal msg=bye "));
}

TEST_F(LogSyslog, ConcurrentRecordsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  FakeSyslog server(sock_path_, SOCK_DGRAM);
  InitWithSyslog();

  // The sink has no lock of its own: it relies on the logger calling it one
  // record at a time, and appends in pieces so an overlap would show.
  std::string text;
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  SetOutputForTesting([&](std::string_view line) {
    if (inside.exchange(true)) overlapped = true;
    text.append(line.substr(0, line.size() / 2));
    text.append(line.substr(line.size() / 2));
    text += '\n';
    inside = false;
  });

  std::set<std::string> received;
  std::thread reader([&] {
    for (int i = 0; i < kThreads * kPerThread; ++i) {
      std::string msg = server.Receive();
      if (msg.empty()) break;
      // Keeps only the record part after the "orveld[pid]: " prefix, so it can be compared with
      // the sink's lines.
      received.insert(msg.substr(msg.find("]: ") + 3));
    }
  });

  // Long messages make it more likely that two writers would overlap without the lock.
  const std::string filler(1500, 'x');
  std::atomic<bool> stop{false};
  // Switches the level between two values that both allow info, so no record is dropped while the
  // level atomic is under concurrent use.
  std::thread leveler([&] {
    while (!stop.load()) {
      SetLevel(Level::Debug);
      SetLevel(Level::Trace);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      Logger logger = WithField("thread", t);
      for (int i = 0; i < kPerThread; ++i) logger.Infof("{} {} {}", t, i, filler);
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  leveler.join();
  reader.join();
  // Removes the sink before text goes out of scope, because the lambda refers to it.
  SetOutputForTesting(nullptr);
  EXPECT_FALSE(overlapped.load());

  const std::regex kLine(
      R"(time="[^"]+" level=info msg="(\d+) (\d+) x{1500}" file="log_test.cpp:\d+" thread=(\d+))");
  std::set<std::string> seen;
  for (const auto& line : SplitLines(text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line.substr(0, 200);
    // The thread number in the message must match the thread field, so each line's fields belong
    // together.
    EXPECT_EQ(m[1], m[3]);
    EXPECT_TRUE(seen.insert(std::string(m[1]) + "/" + std::string(m[2])).second);
    // Each record sent to the sink also reached the system log exactly once.
    EXPECT_EQ(received.count(line + "\n"), 1u);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(received.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace orveld::log
