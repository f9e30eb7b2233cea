// The apply engine of a project: parameter sets, relations and the commands
// that read and set the parameters or restart the workload.
#include "common/project/project.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/base/format.h"
#include "common/base/number.h"
#include "common/base/spawn.h"
#include "common/base/text.h"
#include "common/log/log.h"

namespace orveld::project {
namespace {

using namespace std::string_view_literals;

// The map's value for `key`, empty when absent.
std::string_view ValueOf(const ParamMap& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

// The product truncated toward zero as decimal text. A product beyond the
// 64-bit range saturates and NaN gives 0, so no value has an undefined
// conversion.
std::string TruncatedProduct(float a, float b) {
  const double product = std::trunc(static_cast<double>(a) * static_cast<double>(b));
  std::int64_t whole = 0;
  if (std::isnan(product)) {
    whole = 0;
  } else if (product >= 0x1p63) {
    whole = std::numeric_limits<std::int64_t>::max();
  } else if (product < -0x1p63) {
    whole = std::numeric_limits<std::int64_t>::min();
  } else {
    whole = static_cast<std::int64_t>(product);
  }
  return std::to_string(whole);
}

// The characters that can run, chain or redirect a command where a value
// lands in a set script (bare, or inside double quotes when it has several
// fields): quotes, "$", backquote, backslash, ";", "|", "&", "<", ">",
// parentheses, line ends and NUL. Anything else ("[", "%", blanks, UTF-8
// text, ...) can at most change the words of the one command.
bool RefusedInCommand(char c) {
  static constexpr std::string_view kRefused = "\"'$`\\;|&<>()\n\r\0"sv;
  return kRefused.find(c) != std::string_view::npos;
}

std::string CharText(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == ' ') return "a blank";
  if (c == '\t') return "a tab";
  if (u < 0x20 || u >= 0x7f) return fmt::format("the byte 0x{:02x}", u);
  return fmt::format("'{}'", c);
}

// A value of several fields goes into a set command in double quotes, any
// other value bare.
bool QuotedInCommand(std::string_view value) { return Fields(value).size() > 1; }

// A bare value whose word begins with '#' would turn the rest of the command
// into a comment; inside double quotes '#' is an ordinary character.
bool CommentsOutCommand(std::string_view value) {
  return !QuotedInCommand(value) && Trim(value).starts_with('#');
}

// Two numbers equal but for the rounding of the optimizer's text and of the
// 32-bit floats of a project.
bool Close(double a, double b) { return std::abs(a - b) <= 1e-6 * std::max(1.0, std::abs(a)); }

// Why the optimizer cannot give `value` to a parameter with these details;
// empty when it can. A listed parameter (data type "string", or options and no
// scope) takes one of its options; an "int" one (also with no data type) an
// integer and a "float" one a finite number, within the scope or among the
// items. Other data types are the optimizer's alone. An integer that passes
// is written to `text` in canonical decimal: the check reads "012", "08" and
// "+5" as decimal, where a shell would read a leading 0 as octal or refuse
// it, so the value that goes on is the number the check accepted.
std::string KnobValueFault(const YamlObj& info, std::string_view value, std::string& text) {
  if (value.empty()) return "empty";
  const std::string_view dtype = Trim(info.Dtype);
  if (EqualFoldAscii(dtype, "string") || (!info.Options.empty() && info.Scope.empty())) {
    if (info.Options.empty() || std::ranges::find(info.Options, value) != info.Options.end()) return {};
    return fmt::format("not one of its options {}", ListText(info.Options));
  }
  const bool integer = dtype.empty() || EqualFoldAscii(dtype, "int");
  if (!integer && !EqualFoldAscii(dtype, "float")) return {};
  double x = 0;
  if (integer) {
    const auto n = ToNumber<std::int64_t>(value);
    if (!n) return "not an integer";
    x = static_cast<double>(*n);
    text = std::to_string(*n);
  } else {
    const auto d = ToNumber<double>(value);
    if (!d || !std::isfinite(*d)) return "not a number";
    x = *d;
  }
  for (float item : info.Items) {
    if (integer ? std::round(item) == x : Close(x, item)) return {};
  }
  if (info.Scope.size() == 2) {
    const double low = info.Scope[0];
    const double high = info.Scope[1];
    const bool inside = integer ? x >= std::ceil(low) && x <= std::floor(high)
                                : (x >= low || Close(x, low)) && (x <= high || Close(x, high));
    if (inside) return {};
    return info.Items.empty() ? fmt::format("outside its scope {}", ListText(info.Scope))
                              : fmt::format("outside its scope {} and not one of its items {}",
                                            ListText(info.Scope), ListText(info.Items));
  }
  if (info.Scope.empty() && !info.Items.empty()) return fmt::format("not one of its items {}", ListText(info.Items));
  return {};
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The items of a parameter set that name a value, in order, as (key, value):
// an item needs an "=", and the value ends at the next "=".
std::vector<std::pair<std::string, std::string>> ParamItems(std::string_view set) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const std::string& item : Split(set, ',')) {
    std::vector<std::string> parts = Split(item, '=');
    if (parts.size() < 2) continue;
    items.emplace_back(std::move(parts[0]), std::move(parts[1]));
  }
  return items;
}

}  // namespace

ParamMap ParseParamSet(std::string_view set) {
  ParamMap params;
  for (auto& [key, value] : ParamItems(set)) params[std::move(key)] = std::move(value);
  return params;
}

Result<> CheckCommandValue(std::string_view name, std::string_view value) {
  for (char c : value) {
    if (RefusedInCommand(c))
      return Errf("value of {} refused: {} could change the shell command it is put into", name, CharText(c));
  }
  if (CommentsOutCommand(value)) {
    return Errf("value of {} refused: a word that begins with '#' would comment out the rest of the shell command "
                "it is put into",
                name);
  }
  return {};
}

Result<std::string> YamlPrjSvr::CheckProposal(std::string_view set, const std::vector<std::string>& knobs) const {
  const ParamMap proposed = ParseParamSet(set);
  for (const std::string& knob : knobs) {
    if (!proposed.contains(knob)) {
      return Errf("the optimizer proposed \"{}\", which gives no value for the knob {}", Clip(set), knob);
    }
  }
  ParamMap texts;  // each name's value as it goes on
  for (const auto& [name, value] : proposed) {
    bool known = false;
    std::string& text = texts[name] = value;
    for (const auto& obj : Object) {
      if (obj->Name != name) continue;
      known = true;
      if (obj->Info.Skip) continue;  // RunSet never sets it
      std::string fault = KnobValueFault(obj->Info, value, text);
      if (Result<> ok; fault.empty() && !(ok = CheckCommandValue(name, value))) {
        fault = fmt::format("not safe in its set command ({})", ok.error().message());
      }
      if (!fault.empty()) {
        return Errf("the optimizer proposed \"{}\", whose value \"{}\" for the knob {} is {}", Clip(set),
                    Clip(value), name, fault);
      }
    }
    if (!known) {
      return Errf("the optimizer proposed \"{}\", which names {}, no parameter of the project {}", Clip(set),
                  Clip(name), Project);
    }
  }
  // Each name once, where its last item stands, with the value RunSet reads:
  // items without a value and text after a second "=" are left out.
  const auto items = ParamItems(set);
  std::map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < items.size(); ++i) last[items[i].first] = i;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& name = items[i].first;
    if (last[name] == i) out.push_back(name + "=" + texts[name]);
  }
  return Join(out, ",");
}

Result<std::string> ExecCommand(std::string_view command, const CommandEnv& env) {
  auto ran = RunCombined({"sh", "-c", std::string(command)}, env);
  if (!ran) return Err(ran.error());
  if (auto ok = ran->status.AsResult(); !ok) return Err(ok.error());
  return std::move(ran->output);
}

Result<std::string> YamlPrjSvr::RunSet(std::string_view set, const CommandEnv& env,
                                       const std::function<bool()>& cancelled) const {
  ParamMap params = ParseParamSet(set);
  log::Infof("before change paraMap: {}\n", MapText(params));

  std::vector<std::string> commands;
  for (const auto& obj : Object) {
    if (obj->Info.Skip) {
      log::Infof("item {} is skiped", obj->Name);
      continue;
    }
    std::string src_name;  // replaces "$name"
    bool matched = true;
    for (const auto& rel : obj->Relations) {
      if (rel->Type == "rely_on") {
        if (ValueOf(params, rel->Target) != rel->Value) {
          matched = false;
          break;
        }
      } else if (rel->Type == "depend_on") {
        if (ValueOf(params, rel->Target) == rel->Value) src_name = rel->SrcName;
      } else if (rel->Type == "multiple") {
        params[obj->Name] = TruncatedProduct(ToNumber<float>(ValueOf(params, rel->Target)).value_or(0),
                                             ToNumber<float>(ValueOf(params, obj->Name)).value_or(0));
      }
    }
    if (!matched) {
      log::Infof("{} value is not match the relations", obj->Name);
      continue;
    }
    const std::string_view wanted = ValueOf(params, obj->Name);
    auto current = ExecCommand(obj->Info.GetScript, env);
    if (!current) return Errf("failed to exec {}, err: {}", obj->Info.GetScript, current.error());
    if (Trim(*current) == wanted) {
      log::Infof("{} need not be set, value is {}", obj->Name, wanted);
      continue;
    }
    // Only a value that goes into a set command is checked, so values the
    // machine itself holds never stop the objects whose values are unchanged.
    if (auto ok = CheckCommandValue(obj->Name, wanted); !ok) return Err(ok.error());
    const std::string value = QuotedInCommand(wanted) ? fmt::format("\"{}\"", wanted) : std::string(wanted);
    std::string command = obj->Info.SetScript;
    ReplaceAll(command, "$value", value);
    ReplaceAll(command, "$name", src_name);
    if (cancelled && cancelled()) {
      return Errf("the call was cancelled or its deadline passed before the set script {} ran; set before it: [{}]",
                  command, Join(commands, ","));
    }
    log::Info("set script:" + command);
    if (auto ran = ExecCommand(command, env); !ran) return Errf("failed to exec {}, err: {}", command, ran.error());
    commands.push_back(std::move(command));
  }
  log::Infof("after change paraMap: {}\n", MapText(params));
  return Join(commands, ",");
}

bool YamlPrjSvr::MatchRelations(std::string_view set) const {
  const ParamMap params = ParseParamSet(set);
  for (const auto& obj : Object) {
    if (obj->Info.Skip) {
      log::Infof("item {} is skiped", obj->Name);
      continue;
    }
    for (const auto& rel : obj->Relations) {
      if (rel->Type != "less" && rel->Type != "greater") continue;
      const std::int64_t target = ToNumber<std::int64_t>(ValueOf(params, rel->Target)).value_or(0);
      const std::int64_t own = ToNumber<std::int64_t>(ValueOf(params, obj->Name)).value_or(0);
      if (rel->Type == "less" ? own > target : own < target) return false;
    }
  }
  return true;
}

Result<std::string> YamlPrjSvr::RestartProject(const CommandEnv& env) const {
  bool needed = false;
  for (const auto& obj : Object) needed = needed || obj->Info.Needrestart == "true";
  if (!needed) return std::string();

  auto stopped = ExecCommand(Stopworkload, env);
  if (!stopped) return Errf("failed to exec {}, err: {}", Stopworkload, stopped.error());
  log::Debug(*stopped);
  log::Debugf("start workload script is: {}", Startworkload);
  auto started = ExecCommand(Startworkload, env);
  if (!started) return Errf("failed to exec {}, err: {}", Startworkload, started.error());
  log::Debug(*started);
  return Stopworkload + "," + Startworkload;
}

}  // namespace orveld::project
