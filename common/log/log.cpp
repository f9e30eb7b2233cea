/*
 * Formats each log record as one line of key=value pairs and sends it to every output the process
 * has configured. Write checks the level, builds the line (time, level, msg, then the sorted
 * fields with the caller's "file" merged in), and only then takes the Root mutex. Under that lock
 * it passes the line to each system-log hook and then to exactly one of: the test sink, the
 * journal stream with a "<N>" priority prefix, or the plain output descriptor. InitLogger and the
 * testing setters change the shared Root under the same mutex, so a record never sees a half-made
 * change.
 */
#include "common/log/log.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "common/base/exit.h"
#include "common/base/file.h"
#include "common/base/path_name.h"
#include "common/base/text.h"
#include "common/ini/ini.h"
#include "common/log/syslog.h"

namespace orveld::log {
namespace {

// Holds a Level as an int, where a lower value is more severe; relaxed loads and stores are enough
// because nothing else is ordered against the level.
constinit std::atomic<int> g_level{static_cast<int>(Level::Info)};

// Everything a record touches besides the level. Allocated once and never
// destroyed, so records written by static initialisers or during exit find it.
struct Root {
  // The journal check runs once here, for standard error; it runs again whenever out_fd changes.
  Root() { FindJournal(); }
  // Under systemd the output may be the journal's stream, which reads the
  // priority from a "<N>" prefix and files everything else at info.
  void FindJournal() { journal = NamesJournalStream(::getenv("JOURNAL_STREAM"), out_fd); }

  // Guards every field below. Write holds it while it fires the hooks and writes the output, so
  // lines from different threads never interleave.
  std::mutex mu;
  int out_fd = STDERR_FILENO;
  bool journal = false;  // out_fd is the journal's stream
  std::function<void(std::string_view)> sink;
  std::vector<std::unique_ptr<SyslogWriter>> hooks;
  std::string syslog_path{kDefaultSyslogPath};
};

Root& GetRoot() {
  // Leaked on purpose, so no destructor runs at exit while other code may still log.
  static Root* root = new Root;
  return *root;
}

// Maps a level to a system-log priority; panic and fatal share the critical priority, and debug
// and trace share the debug priority.
int SyslogSeverity(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal: return kSyslogCrit;
    case Level::Error: return kSyslogErr;
    case Level::Warn: return kSyslogWarning;
    case Level::Info: return kSyslogInfo;
    case Level::Debug:
    case Level::Trace: return kSyslogDebug;
  }
  return kSyslogInfo;
}

// The bytes a value may hold and still be written without quotes; any other byte, or an empty
// value, forces quoting.
bool IsBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '+' || c == '_';
}

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (!IsBare(c)) return true;
  }
  return false;
}

// Decodes one UTF-8 sequence at the front of `s`; returns its length, or 0
// when the bytes are not a valid, shortest-form encoding of a scalar value.
size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Rejects overlong three-byte forms and the UTF-16 surrogate range.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
         (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // Rejects overlong four-byte forms and anything past U+10FFFF, which an F4 lead byte can still
    // encode.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Non-ASCII code points that are escaped rather than written: controls,
// separators and spaces other than the blank, invisible format characters,
// private use and non-characters.
bool IsHiddenRune(char32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x1680 || cp == 0x180E ||
         (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
         (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) ||
         (cp & 0xFFFE) == 0xFFFE || cp >= 0xF0000;
}

// Walks the value one step at a time: a single ASCII byte, an invalid byte, or one whole UTF-8
// sequence. Every byte is therefore either copied or escaped, and the loop always moves forward.
void AppendQuoted(std::string& out, std::string_view v) {
  out += '"';
  while (!v.empty()) {
    unsigned char c = static_cast<unsigned char>(v.front());
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      v.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    size_t len = DecodeUtf8(v, cp);
    // A byte that does not start a valid sequence is escaped alone and the walk resumes at the
    // next byte. "\xff\xc3" at the end of a value becomes \xff\xc3, because the lone C3 has no
    // continuation byte.
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      v.remove_prefix(1);
    } else {
      if (!IsHiddenRune(cp)) {
        out += v.substr(0, len);
      } else if (cp < 0x10000) {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(cp));
      } else {
        fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<uint32_t>(cp));
      }
      v.remove_prefix(len);
    }
  }
  out += '"';
}

void AppendValue(std::string& out, std::string_view v) {
  // An over-long value is clipped and always quoted, even if it holds only bare bytes. A value
  // exactly at the limit falls through to the normal rule.
  if (v.size() > kOutsideTextLimit) return AppendQuoted(out, ClipText(v));  // a name from outside stays bounded
  if (NeedsQuoting(v)) {
    AppendQuoted(out, v);
  } else {
    out += v;
  }
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  out += key;
  out += '=';
  AppendValue(out, value);
}

// The record line; `file` (when not null) is merged into the sorted fields
// and takes the place of a field of that name.
void AppendRecord(std::string& out, std::string_view time, Level level, std::string_view message,
                  const Fields& fields, const std::string* file) {
  out += "time=";
  AppendValue(out, time);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendValue(out, message);
  // The fields map is sorted, so "file" goes in before the first key that sorts at or after it.
  // With keys {a, k}, the output is a, file, k. With no key at or past "file", it goes at the end.
  bool file_done = file == nullptr;
  for (const auto& [k, v] : fields) {
    if (!file_done && k >= "file") {
      AppendPair(out, "file", *file);
      file_done = true;
      // A caller's own "file" field is dropped, so the source location wins.
      if (k == "file") continue;
    }
    AppendPair(out, k, v);
  }
  if (!file_done) AppendPair(out, "file", *file);
}

std::string Now() {
  time_t t = ::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return FormatTimestamp(tm);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

Result<Level> ParseLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error},
      {"warn", Level::Warn},   {"warning", Level::Warn}, {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [text, level] : kNames) {
    if (EqualFoldAscii(name, text)) return level;
  }
  return Errf("not a valid log level: \"{}\"", name);
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Result<> SetLevel(std::string_view name) {
  auto level = ParseLevel(name);
  if (!level) return Err(level.error());
  SetLevel(*level);
  return {};
}

Level CurrentLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

std::string FormatTimestamp(const std::tm& local) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec);
  // tm_gmtoff is in seconds. For example, 19800 becomes 330 minutes, which prints as +05:30, and
  // -12600 prints as -03:30.
  long off = local.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    off /= 60;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, off / 60, off % 60);
  }
  return out;
}

std::string FormatRecord(std::string_view time, Level level, std::string_view message,
                         const Fields& fields) {
  std::string out;
  AppendRecord(out, time, level, message, fields, nullptr);
  return out;
}

void Write(Level level, std::string_view message, const Fields& fields,
           const std::source_location& location) {
  // A record is kept when its level number is at most the current one. A fatal record (1) at panic
  // level (0) is dropped here.
  if (static_cast<int>(level) > g_level.load(std::memory_order_relaxed)) return;
  std::string file = fmt::format("{}:{}", PathTail(location.file_name()), location.line());
  std::string line;
  // Reserves a rough estimate of the line length to cut down on reallocations; the value does not
  // affect the output.
  line.reserve(96 + message.size() + 32 * fields.size());
  // The time, formatting and escaping all run before the lock is taken, so only the output itself
  // is serialised.
  AppendRecord(line, Now(), level, message, fields, &file);
  line += '\n';

  Root& root = GetRoot();
  std::lock_guard lock(root.mu);
  // A hook that fails is reported on standard error, and the record is still written to the main
  // output below.
  for (auto& hook : root.hooks) {
    if (auto r = hook->Write(SyslogSeverity(level), line); !r) {
      (void)WriteAll(STDERR_FILENO, fmt::format("Failed to fire hook: {}\n", r.error()), "standard error");
    }
  }
  if (root.sink) {
    // The sink gets the line without its trailing newline.
    root.sink(std::string_view(line).substr(0, line.size() - 1));
  } else if (root.journal) {
    (void)WriteAll(root.out_fd, fmt::format("<{}>{}", SyslogSeverity(level), line), "log output");
  } else {
    (void)WriteAll(root.out_fd, line, "log output");  // a failed log write has nowhere to go
  }
}

void WriteFatal(std::string_view message, const Fields& fields,
                const std::source_location& location) {
  Write(Level::Fatal, message, fields, location);
  // Exits even if the level filter dropped the record.
  ExitProcess(1);
}

Logger Logger::With(std::string key, std::string value) const {
  Fields f = fields_;
  // Works on a copy, so the logger this is called on keeps its own fields.
  f.insert_or_assign(std::move(key), std::move(value));
  return Logger(std::move(f));
}

Result<> Logger::SetLevel(std::string_view name) const { return log::SetLevel(name); }

Result<> InitLogger(const std::vector<std::string>& modes, ini::Document& doc) {
  auto section = doc.GetSection("log");
  if (!section) return Err(section.error());
  // An unrecognised level leaves the current one.
  (void)SetLevel((*section)->ValueOr("level", "info"));

  Root& root = GetRoot();
  // Modes are handled in order. The journal check for "syslog" uses whatever output is set at that
  // point, and unknown modes are skipped.
  for (const auto& mode : modes) {
    if (mode == "syslog") {
      std::string path;
      {
        std::lock_guard lock(root.mu);
        // The journal's stream already files every record with its
        // priority; a system-log copy would file each one twice.
        if (root.journal) continue;
        path = root.syslog_path;
      }
      // Dials without holding the lock, because connecting may block and the path has already been
      // copied.
      auto writer = SyslogWriter::Dial(std::move(path), 0, "orveld");
      if (!writer) {
        // A failed dial is logged through the normal output, and the remaining modes are still
        // applied.
        Errorf("syslog hook init failed:{}", writer.error());
        continue;
      }
      std::lock_guard lock(root.mu);
      root.hooks.push_back(std::move(*writer));
    } else if (mode == "console") {
      std::lock_guard lock(root.mu);
      root.out_fd = STDOUT_FILENO;
      // The journal variable may name standard error rather than standard output, so the check has
      // to run again for the new descriptor.
      root.FindJournal();
    }
  }
  return {};
}

void SetOutputForTesting(std::function<void(std::string_view)> sink) {
  Root& root = GetRoot();
  std::lock_guard lock(root.mu);
  root.sink = std::move(sink);
}

void SetSyslogPathForTesting(std::string path) {
  Root& root = GetRoot();
  std::lock_guard lock(root.mu);
  root.syslog_path = std::move(path);
}

void ResetForTesting() {
  Root& root = GetRoot();
  std::lock_guard lock(root.mu);
  root.sink = nullptr;
  root.hooks.clear();
  root.out_fd = STDERR_FILENO;
  // Recomputes the journal flag for standard error, which picks up any change a test made to
  // JOURNAL_STREAM.
  root.FindJournal();
  root.syslog_path = std::string(kDefaultSyslogPath);
  SetLevel(Level::Info);
}

}  // namespace orveld::log
