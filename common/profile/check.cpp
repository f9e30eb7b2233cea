/*
 * Sends each key of a profile's merged config to the settings service, one progress record per
 * key. Check posts values with placeholders replaced so they can be compared. ActiveTuned puts
 * caller-given values for the keys named in a parameter string. Both skip the same sections,
 * rewrite [script] names to a path under the scripts directory, and report a failed request for
 * that key without stopping.
 */
#include "common/profile/check.h"

#include <algorithm>
#include <map>
#include <utility>

#include "common/base/text.h"
#include "common/config/config.h"
#include "common/http/http.h"
#include "common/log/log.h"

namespace orveld::profile {
namespace {

// Sections that neither function ever sends as settings.
bool Skipped(const std::string& section) {
  return section == "main" || section == ini::kDefaultSection || section == "tip";
}

using progress::kFailed;
using progress::kSuccess;
using progress::Send;

}  // namespace

Result<> Check(const Profile& p, progress::AckChannel* ch, const SettingOptions& options) {
  http::ConnectionScope connections;
  // A profile without a config reports nothing and succeeds.
  if (!p.config) return {};
  // The default reads the REST address from the current config on every request.
  const auto post = options.post ? options.post : [](const ConfigPutBody& b) { return b.Post(config::Current().Rest); };
  registry::CheckerList& checkers =
      options.checkers != nullptr ? *options.checkers : registry::checkerServices();

  for (const ini::Section& section : p.config->sections()) {
    const std::string& name = section.name();
    if (Skipped(name)) continue;
    // Keys of [check] are never posted. Only a check_environment value of exactly lowercase "on"
    // runs the checkers, and a checker failure returns at once, leaving later sections unsent.
    if (name == "check") {
      const ini::Key* env = section.FindKey("check_environment");
      if (env != nullptr && env->value == "on") {
        auto ok = registry::InitAndRunCheckers(checkers, ch, registry::CheckerPass::kProfileCheck);
        if (!ok) return ok;
      }
      continue;
    }
    for (const ini::Key& key : section.keys()) {
      // A placeholder error ends the whole walk; records and requests already made for earlier
      // keys stand.
      auto sent_key = p.ReplaceParameter(key.name);
      if (!sent_key) return Err(std::move(sent_key.error()));
      auto sent_value = p.ReplaceParameter(key.value);
      if (!sent_value) return Err(std::move(sent_value.error()));
      if (name == "script") {
        // The path is built from the name as written, so the replaced name is discarded, yet a
        // placeholder error in it has already ended the walk above.
        auto script = ScriptPath(key.name, options.scripts_dir);
        if (!script) {
          Send(ch, key.name, kFailed, script.error().message());
          continue;
        }
        *sent_key = std::move(*script);
      }
      auto reply = post(ConfigPutBody{name, *sent_key, *sent_value});
      // A failed request, such as an HTTP 500 answer, gives a FAILED record for this key and the
      // walk goes on.
      if (!reply) {
        Send(ch, key.name, kFailed, reply.error().message());
        continue;
      }
      // Upper-casing makes the match case-insensitive: "ok" succeeds, "Unknown" warns and any
      // other word fails.
      const std::string status = AsciiUpper(reply->Status);
      if (status == "OK") {
        Send(ch, key.name, kSuccess, fmt::format("value: {}", *sent_value));
      } else {
        // The service answers the value it found; the status word stands in
        // only when it sends none.
        const std::string& real = reply->Value.empty() ? status : reply->Value;
        Send(ch, key.name, status == "UNKNOWN" ? progress::kWarning : kFailed,
             fmt::format("expect value: {}, real value: {}", *sent_value, real));
      }
    }
  }
  return {};
}

Result<> ActiveTuned(const Profile& p, progress::AckChannel* ch, std::string_view params,
                     const SettingOptions& options) {
  http::ConnectionScope connections;
  if (!p.config) return {};
  const auto put = options.put ? options.put : [](const ConfigPutBody& b) { return b.Put(config::Current().Rest); };

  // Pairs parsed from params, by name; a later pair for the same name overwrites an earlier one.
  std::map<std::string, std::string, std::less<>> tuned;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = params.find(',', start);
    const std::string_view piece = params.substr(start, comma == std::string_view::npos ? comma : comma - start);
    const std::size_t eq = piece.find('=');
    // Only pieces with exactly one '=' count, and nothing is trimmed: "c=2=3" and "b" are dropped,
    // and " a=1" names " a".
    if (eq != std::string_view::npos && piece.find('=', eq + 1) == std::string_view::npos) {
      tuned.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  // Unlike Check, keys of [check] are sent like any other, and placeholders are never replaced.
  for (const ini::Section& section : p.config->sections()) {
    const std::string& name = section.name();
    if (Skipped(name)) continue;
    for (const ini::Key& key : section.keys()) {
      const auto it = tuned.find(key.name);
      if (it == tuned.end()) continue;
      std::string sent_key = key.name;
      if (name == "script") {
        auto script = ScriptPath(key.name, options.scripts_dir);
        if (!script) {
          Send(ch, key.name, kFailed, script.error().message());
          continue;
        }
        sent_key = std::move(*script);
      }
      // The request carries the parsed value, while the log and the records show the profile's own
      // key.value.
      auto reply = put(ConfigPutBody{name, sent_key, it->second});
      if (!reply) {
        Send(ch, key.name, kFailed, reply.error().message());
        continue;
      }
      log::Infof("active parameter, key: {}, value: {}, status:{}", sent_key, key.value, reply->Status);
      // "WARNING" in any case becomes a suggestion; any other word fails and is itself shown as
      // the real value.
      const std::string status = AsciiUpper(reply->Status);
      if (status == "OK") {
        Send(ch, key.name, kSuccess, fmt::format("value: {}", key.value));
      } else {
        Send(ch, key.name, status == "WARNING" ? progress::kSuggest : kFailed,
             fmt::format("expext value: {}, real value: {}", key.value, status));
      }
    }
  }
  return {};
}

}  // namespace orveld::profile
