#include "common/tuning/rule_tuning.h"

#include <string>

#include "common/base/text.h"
#include "common/config/config.h"
#include "common/expr/matcher.h"
#include "common/http/http.h"
#include "common/log/log.h"
#include "common/sqlstore/sqlstore.h"
#include "common/tuning/vrex_tuning.h"

namespace orveld::tuning {

void to_json(Json& j, const RuleBody& b) {
  j = Json::object();
  j["module"] = b.Module;
  j["purpose"] = b.Purpose;
  j["field"] = b.Field;
}

Result<Json> RuleBody::Post() const {
  const http::Services& services = config::Current().Rest;
  const std::string url = services.GetURL("monitor");
  auto reply = http::Post(services, url, *this);
  if (!reply) return Err(std::move(reply.error()));
  if (reply->status != 200) {
    log::Errorf("URL: {}, response code: {}", url, reply->status);
    return Errf("get monitor data failed, url: {}", url);
  }
  auto doc = expr::Parse(reply->body);
  if (!doc) return Err(std::move(doc.error()));
  if (doc->is_null()) return Json::object();
  // Decoding into no members checks only that the reply is an object.
  if (auto ok = expr::Decode(*doc, "map", {}); !ok) return Err(std::move(ok.error()));
  return std::move(*doc);
}

namespace {

// Fails once the call running the rules was given up, so that no query or
// setting of a rule follows.
Result<> StillWanted(const RuleOptions& options, const sqlstore::RuleTuned& rule) {
  if (!options.cancelled || !options.cancelled()) return {};
  return Errf("rule {} not run: {}", rule.ID, http::kCallGivenUp);
}

// Applies `action` to the settings of the class's profile, unless the call
// was given up. Failures of applying show only in the log lines of loading
// and applying.
Result<> ruleAction(std::string_view cls, std::string_view action, const RuleOptions& options,
                    const sqlstore::RuleTuned& rule) {
  if (auto ok = StillWanted(options, rule); !ok) return ok;
  auto [profile, loaded] = profile::LoadFromWorkloadType(cls, options.load);
  (void)loaded;
  (void)profile::ActiveTuned(profile, nullptr, action, options.settings);
  return {};
}

}  // namespace

Result<> RuleTuned(std::string_view cls, const RuleOptions& options) {
  sqlstore::GetRuleTuned query;
  query.Class = std::string(cls);
  if (auto ok = sqlstore::GetRuleTuneds(query); !ok) return ok;
  if (query.Result.empty()) {
    log::Info("no rules to tuned");
    return {};
  }

  for (const sqlstore::RuleTuned& rule : query.Result) {
    const std::vector<std::string> parts = Split(rule.Monitor, '.');
    if (parts.size() != 2) {
      log::Errorf("profile: {}, rule: {}, Monitor is not correct", cls, rule.ID);
      continue;
    }
    if (auto ok = StillWanted(options, rule); !ok) return ok;
    auto reply = RuleBody{parts[0], parts[1], rule.Field}.Post();
    if (!reply) return Err(std::move(reply.error()));

    if (rule.Name == "vrex") {
      auto support = IsSupportVrex();
      if (!support) continue;
      if (!*support) {
        log::Info("current system is not support vrex");
        continue;
      }
      // No rule after an evaluated accelerator rule runs.
      return ruleAction(cls, VrexTuned(*reply, rule.Expression) ? rule.Action : rule.OppositeAction, options, rule);
    }

    log::Infof("response from server:{}", expr::ValueText(*reply));
    auto expression = expr::Expression::Parse(rule.Expression);
    Result<bool> match = expression ? expression->Evaluate(expr::JsonRecord<Json>(*reply))
                                    : Result<bool>(Err(expression.error()));
    if (!match) {
      log::Errorf("profile: {}, rule: {}, match error: {}", cls, rule.ID, match.error());
      continue;
    }
    if (auto ok = ruleAction(cls, *match ? rule.Action : rule.OppositeAction, options, rule); !ok) return ok;
  }
  return {};
}

}  // namespace orveld::tuning
