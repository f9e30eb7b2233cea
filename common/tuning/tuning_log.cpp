/*
 * Reads and writes a project's tuning log and restore file for the Optimizer. StartLog appends a
 * header line; evalParsing checks each evaluation, appends one escaped six-field iteration line
 * and updates the running minimum and the final set. readTuningLog later rebuilds the iteration
 * count, baseline, minimum, total time and the search history from that same file. Backup captures
 * every parameter's current value into the restore file and InitConfig, and RestoreConfigTuned
 * applies that file again and passes the resulting commands to syncConfigToOthers. The free
 * helpers give the time, field-escape and file-name forms that the writer and the reader share.
 */
#include "common/tuning/tuning_log.h"

#include <fcntl.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/base/file.h"
#include "common/base/format.h"
#include "common/base/number.h"
#include "common/base/text.h"
#include "common/log/log.h"
#include "common/project/project.h"
#include "common/tuning/optimizer.h"
#include "common/tuning/sync.h"
#include "common/utils/path.h"
#include "common/utils/utils.h"

namespace orveld::tuning {

namespace {

// EscapeField writes this for every '|'; because every literal backslash is doubled, this text can
// appear in an escaped field only as a pipe escape.
constexpr std::string_view kPipeEscape = "\\x7c";

}  // namespace

namespace {

// Two decimal digits of `text` at `pos` within [lo, hi].
bool TwoDigits(std::string_view text, std::size_t pos, int lo, int hi, int* out) {
  // Reads pos and pos + 1 without a bounds check, so callers must check the length first, as
  // ParseLogTime does with its size of 19.
  char a = text[pos], b = text[pos + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  *out = (a - '0') * 10 + (b - '0');
  return *out >= lo && *out <= hi;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 and 2023 are not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A path element made of a project name.
Result<> CheckProjectName(std::string_view project) {
  // Rejecting these keeps the result one element below dir: ".." or "a/b" would point elsewhere,
  // and a NUL would end the name for the C file calls.
  if (project.empty() || project == "." || project == ".." ||
      project.find('/') != std::string_view::npos || project.find('\0') != std::string_view::npos) {
    return Errf("invalid project name \"{}\"", Clip(project));
  }
  return {};
}

}  // namespace

std::string FormatLogTime(std::time_t t) {
  std::tm tm{};
  // The reentrant localtime_r fills a local tm, so calls from several threads share no static
  // buffer.
  localtime_r(&t, &tm);
  char buf[32];
  // The 19 characters fit in buf, and strftime's count n is used so no terminator is copied.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

Result<std::time_t> ParseLogTime(std::string_view text) {
  auto bad = [&] { return Errf("parsing time \"{}\": want the form 2006-01-02 15:04:05", text); };
  // Exactly 19 characters with separators at 4, 7, 10, 13 and 16; any other length, a 'T' or a
  // trailing space fails here.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return bad();
  }
  int year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return bad();
    year = year * 10 + (text[i] - '0');
  }
  int month, day, hour, minute, second;
  if (!TwoDigits(text, 5, 1, 12, &month) || !TwoDigits(text, 8, 1, 31, &day) ||
      !TwoDigits(text, 11, 0, 23, &hour) || !TwoDigits(text, 14, 0, 59, &minute) ||
      !TwoDigits(text, 17, 0, 59, &second)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Example: month 2 of 2024 gives 28 + 1 = 29 days, so 2024-02-29 passes and 2023-02-29 fails.
  int month_days = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
  if (day > month_days) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm applies no zone or daylight shift, so 2024-02-28 23:59:50 and 2024-02-29 00:00:10 come
  // out 20 seconds apart.
  return timegm(&tm);
}

std::string EscapeField(std::string_view text) {
  // Fast path: text with no character to escape is copied unchanged.
  if (text.find_first_of("|\n\r\\") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '|': out += kPipeEscape; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

std::string UnescapeField(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view rest = text.substr(i);
    // Escapes are tested at each position in this order; i skips all but the last character of the
    // escape and the loop's ++i takes that one, so "a\x7cb" becomes "a|b".
    if (rest.starts_with(kPipeEscape)) {
      out += '|';
      i += kPipeEscape.size() - 1;
    } else if (rest.starts_with("\\n")) {
      out += '\n';
      ++i;
    } else if (rest.starts_with("\\r")) {
      out += '\r';
      ++i;
    } else if (rest.starts_with("\\\\")) {
      out += '\\';
      ++i;
    } else {
      // An unknown escape or a lone trailing backslash is copied through one character at a time.
      out += text[i];
    }
  }
  return out;
}

std::string IterationLine(const std::array<std::string_view, 6>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += '|';
    line += EscapeField(fields[i]);
  }
  line += '\n';
  return line;
}

Result<std::string> TuningLogPath(std::string_view dir, std::string_view project) {
  if (auto ok = CheckProjectName(project); !ok) return Err(std::move(ok.error()));
  return fmt::format("{}/{}_{}", dir, project, "tuning.log");
}

Result<std::string> RestorePath(std::string_view dir, std::string_view project) {
  if (auto ok = CheckProjectName(project); !ok) return Err(std::move(ok.error()));
  return fmt::format("{}/{}-tuning-restore.conf", dir, project);
}

std::string FloatText(double value) {
  char buf[512];
  // With fixed format and no precision, to_chars gives the shortest digits that read back exactly,
  // e.g. 1.5e-7 gives "0.00000015"; 512 bytes holds the fixed text of any finite double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

// ---- operations of Optimizer ------------------------------------------------

Result<> Optimizer::StartLog() {
  // Creates the tuning directory with mode 0750, before umask, if it is missing.
  if (auto ok = utils::CreateDir(paths.tuning_dir, 0750); !ok) return ok;
  auto path = TuningLogPath(paths.tuning_dir, Prj->Project);
  if (!path) return Err(std::move(path.error()));
  // TuningFile is set before the write, so it names the log even when the header write fails.
  TuningFile = *path;
  std::string header = fmt::format("project {}\n", EscapeField(Prj->Project));
  // O_APPEND without O_TRUNC: each start adds another header to the same file instead of starting
  // it over.
  auto written = utils::WriteFile(TuningFile, header, 0600, O_WRONLY | O_APPEND | O_CREAT);
  if (!written) log::Errorf("{}", written.error().message());
  return written;
}

Result<std::string> Optimizer::evalParsing() {
  // On a restart with no client detail, nothing is checked or written and an empty value is
  // returned.
  if (Restart && Content.empty()) return std::string();
  // The baseline falls back to EvalBase and InitConfig; later lines take the client's Content and
  // the proposed set's Param.
  const std::string& detail = Content.empty() ? EvalBase : Content;
  const std::string& params = RespPutIns ? RespPutIns->Param : InitConfig;

  // The evaluation is checked before the line is written: a line that cannot
  // be read back would make the whole log unusable for a restart.
  std::vector<std::string> parts = Split(Evaluations, '=');
  // Exactly one '=' is allowed: "throughput" and "a=1=2" both fail here.
  if (parts.size() != 2) return Err("get evaluation error");
  auto value = ParseNumber<double>(parts[1]);
  if (!value) {
    log::Errorf("{}", value.error().message());
    return Err(std::move(value.error()));
  }
  // inf and nan parse as numbers but are refused, so only finite values reach the log and the
  // minimum.
  if (!std::isfinite(*value)) return Err("get evaluation error");

  std::string iter = std::to_string(Iter);
  std::string now = FormatLogTime(std::time(nullptr));
  // StartIterTime is written as it stands; it is empty before any set was applied, which
  // readTuningLog accepts.
  std::string line = IterationLine({iter, StartIterTime, now, Evaluations, detail, params});
  if (auto ok = utils::WriteFile(TuningFile, line, 0600, O_WRONLY | O_APPEND); !ok) {
    log::Errorf("{}", ok.error().message());
    return Err(std::move(ok.error()));
  }

  // Iteration 1 always replaces the minimum, so a baseline better than every iteration does not
  // stay the minimum; later lines replace it only when smaller.
  if (Iter == 1 || *value < MinEvalSum) MinEvalSum = *value;
  // Only applied sets can become the final set; a refused set still lowers MinEvalSum.
  if (Applied && (!FinalValue || *value < *FinalValue)) {
    FinalValue = *value;
    FinalSet = params;
    FinalEval = detail;
  }
  // Returns the value text as the client sent it, not the parsed double.
  return std::move(parts[1]);
}

Result<> Optimizer::readTuningLog(models::OptimizerPostBody& body) {
  std::string text;
  if (int err = ReadFileInto(TuningFile, text); err != 0) return Err(PathError("open", TuningFile, err));
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // The last line may lack a newline; rest becomes empty after it.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // Only a literal trailing CR is stripped; an escaped CR inside a field stays as text.
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::vector<std::string> fields = Split(line, '|');
    // Header lines, and lines whose field count is not 6 (such as one with an unescaped '|'), are
    // skipped silently.
    if (fields.size() != 6) continue;
    for (std::string& f : fields) f = UnescapeField(f);

    auto iter = ParseNumber<std::int64_t>(fields[0]);
    if (!iter) {
      // A bad iteration number resets Iter to 0; any later failure leaves Iter at the failing
      // line's number.
      Iter = 0;
      return Err(std::move(iter.error()));
    }
    Iter = *iter;
    auto value = utils::CalculateBenchMark(fields[3]);
    if (!value) return Err(std::move(value.error()));

    // A baseline line resets the baseline and the minimum and adds nothing to the history, so a
    // log of several starts keeps the last baseline's values.
    if (Iter == 0) {
      EvalBase = fields[4];
      EvalMinArray = fields[4];
      MinEvalSum = *value;
      continue;
    }
    // The start time is empty when no set of the search had been applied
    // yet (the client's answer to a refused first proposal): no time counts.
    std::optional<std::time_t> start;
    if (!fields[1].empty()) {
      auto parsed = ParseLogTime(fields[1]);
      if (!parsed) return Err(std::move(parsed.error()));
      start = *parsed;
    }
    auto end = ParseLogTime(fields[2]);
    if (!end) return Err(std::move(end.error()));
    // TotalTime sums end minus start over each line with a start time, e.g. 30 + 12 + 3 = 45
    // seconds.
    if (start) TotalTime += std::difftime(*end, *start);
    if (*value < MinEvalSum) {
      MinEvalSum = *value;
      EvalMinArray = fields[4];
    }
    std::vector<std::string> kept;
    // Items keep their text; only the name before the first '=' is checked, so " a=2" is kept as "
    // a=2" and "=1" has an empty name that never matches.
    for (std::string& item : Split(fields[5], ',')) {
      std::string_view name = std::string_view(item).substr(0, item.find('='));
      if (active(name)) kept.push_back(std::move(item));
    }
    body.Xref.push_back(std::move(kept));
    body.Yref.push_back(FloatText(*value));
  }
  return {};
}

bool Optimizer::active(std::string_view name) const {
  // Names match after trimming but with exact case; no object, or only skipped ones, gives false.
  name = Trim(name);
  for (const auto& obj : Prj->Object) {
    if (obj->Name == name && !obj->Info.Skip) return true;
  }
  return false;
}

Result<> Optimizer::Backup(MessageQueue* /*msgs*/) {
  // Set before any script runs, so it stays true when a get script fails.
  BackupFlag = true;
  std::vector<std::string> items;
  for (const auto& obj : Prj->Object) {
    auto out = project::ExecCommand(obj->Info.GetScript);
    // The first failing script returns before the file is written, leaving the previous restore
    // file as it was.
    if (!out) return Errf("faild to exec {}, err: {}", obj->Info.GetScript, out.error().message());
    // Trimming the whole item drops the trailing newline of the script output, e.g. "b=2\n"
    // becomes "b=2".
    items.emplace_back(Trim(obj->Name + "=" + *out));
  }
  std::string content = Join(items, ",");
  auto path = RestorePath(paths.tuning_dir, Prj->Project);
  if (!path) return Err(std::move(path.error()));
  if (auto ok = utils::WriteFile(*path, content, 0600, O_WRONLY | O_CREAT | O_TRUNC); !ok) {
    log::Errorf("{}", ok.error().message());
    return ok;
  }
  // InitConfig changes only after the restore file was written.
  InitConfig = std::move(content);
  return {};
}

Result<> Optimizer::RestoreConfigTuned(MessageQueue* msgs) {
  auto path = RestorePath(paths.tuning_dir, Prj->Project);
  if (!path) return Err(std::move(path.error()));
  auto exists = utils::PathExist(*path);
  if (!exists) return Err(std::move(exists.error()));
  // No restore file means Backup never ran for this project; nothing is reported to msgs then.
  if (!*exists) {
    auto err = Error(fmt::format("{} project has not been executed the dynamic optimizer search",
                                 Prj->Project));
    log::Errorf("{}", err.message());
    return Err(std::move(err));
  }
  auto content = ReadFile(*path);
  if (!content) {
    log::Errorf("{}", content.error().message());
    return Err(std::move(content.error()));
  }
  log::Infof("restoring params is: {}", *content);
  // stillRunning is checked before and after applying the set; a failing check returns its result
  // with no message to the client.
  if (auto ok = stillRunning(); !ok) return ok;
  auto commands = Prj->RunSet(*content, {}, [this] { return callEnded(); });
  if (!commands) {
    log::Errorf("{}", commands.error().message());
    return Err(std::move(commands.error()));
  }
  if (auto ok = stillRunning(); !ok) return ok;
  if (auto ok = syncConfigToOthers(*commands); !ok) return ok;
  std::string text = fmt::format("restore {} project params success", Prj->Project);
  ::profile::TuningMessage msg;
  msg.set_state(::profile::TuningMessage::Ending);
  msg.set_content(OutsideText(text));
  // Only the success path reports, with a single Ending message.
  Report(msgs, std::move(msg));
  log::Infof("{}", text);
  return {};
}

}  // namespace orveld::tuning
