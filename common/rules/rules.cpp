/*
 * Builds rule text into a KnowledgeBase and runs it over a DataContext. FileParser walks the lines
 * with a state machine: rule, when, then, actions, end. It hands each condition to
 * expr::Expression::Parse and each action line to ActionParser. Parse then stable-sorts the rules
 * by salience, so the Runner only has to fire the first rule whose condition holds in each cycle.
 * ContextRecord exposes the facts to conditions as "Fact.Field" keys. Retract flags are kept per
 * run, so the shared rules are never changed.
 */
#include "common/rules/rules.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/base/file.h"
#include "common/base/format.h"
#include "common/base/number.h"
#include "common/base/text.h"

namespace orveld::rules {

Fact::~Fact() = default;

namespace {

// Only ASCII letters and underscore can start an identifier.
bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

bool IsIdentifier(std::string_view s) {
  return !s.empty() && IsIdentStart(s.front()) && std::all_of(s.begin() + 1, s.end(), IsIdentChar);
}

// Unlike a fact name, a rule name may start with a digit and may contain '.' and '-', as in
// "net.buffers-1".
bool IsRuleName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsIdentChar(c) || c == '.' || c == '-'; });
}

// When retract is set, the other members stay empty.
struct Action {
  bool retract = false;
  std::string fact;
  std::string method;
  std::vector<expr::Value> args;
};

}  // namespace

struct KnowledgeBase::Rules {
  struct Rule {
    std::string name;
    int salience = 0;
    expr::Expression when;
    std::vector<Action> actions;
  };
  // Parse leaves the rules in descending salience, keeping file order among equal saliences.
  std::vector<Rule> rules;  // in firing order
};

namespace {

using Rule = KnowledgeBase::Rules::Rule;

// Reads one action line: `retract` or Fact.Method(ARG, ...).
class ActionParser {
 public:
  explicit ActionParser(std::string_view text) : s_(text) {}

  // The whole line must equal "retract". For "retract now", Ident reads "retract" and the missing
  // '.' fails at column 8.
  Result<Action> Run() {
    Action a;
    if (s_ == "retract") {
      a.retract = true;
      return a;
    }
    a.fact = Ident();
    // No blanks are allowed around the dot, because Ident stops at the first character that is not
    // an identifier character.
    if (a.fact.empty() || !Eat('.')) return Fail("expected Fact.Method(...) or retract");
    a.method = Ident();
    if (a.method.empty()) return Fail("expected a method name after the fact");
    Blanks();
    if (!Eat('(')) return Fail("expected '(' after the method name");
    Blanks();
    // "( )" is accepted, because blanks were skipped before this test, and it gives an action with
    // no arguments.
    if (!Eat(')')) {
      for (;;) {
        auto arg = Arg();
        if (!arg) return Err(std::move(arg.error()));
        a.args.push_back(std::move(*arg));
        Blanks();
        if (Eat(')')) break;
        if (!Eat(',')) return Fail("expected ',' or ')' after an argument");
        Blanks();
      }
    }
    Blanks();
    if (i_ != s_.size()) return Fail("unexpected text after ')'");
    return a;
  }

 private:
  // The column is 1-based within the trimmed action text. For "  F.Note(", the failure at i_ = 7
  // reports column 8.
  std::unexpected<Error> Fail(std::string_view what) const { return Errf("action at column {}: {}", i_ + 1, what); }

  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  void Blanks() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }

  std::string Ident() {
    const std::size_t begin = i_;
    if (i_ < s_.size() && IsIdentStart(s_[i_])) {
      while (i_ < s_.size() && IsIdentChar(s_[i_])) ++i_;
    }
    return std::string(s_.substr(begin, i_ - begin));
  }

  // Inside a quoted argument, a doubled quote stands for one quote, so 'say ''hi''' becomes say
  // 'hi'. Reaching the end of the text before the closing quote fails.
  Result<expr::Value> Arg() {
    if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'')) {
      const char quote = s_[i_++];
      std::string text;
      for (;;) {
        if (i_ == s_.size()) return Fail("unterminated text");
        if (s_[i_] == quote) {
          if (i_ + 1 < s_.size() && s_[i_ + 1] == quote) {
            text += quote;
            i_ += 2;
            continue;
          }
          ++i_;
          return expr::Value::Text(std::move(text));
        }
        text += s_[i_++];
      }
    }
    const std::size_t begin = i_;
    while (i_ < s_.size() && (std::string_view("0123456789.eE+-").find(s_[i_]) != std::string_view::npos)) ++i_;
    const std::optional<double> v = ToNumber<double>(s_.substr(begin, i_ - begin));
    if (!v || !std::isfinite(*v)) {
      // Rewinds to the start of the argument so the error column points at it, not past it.
      i_ = begin;
      return Fail("expected a number or a quoted text");
    }
    return expr::Value::Number(*v);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Reads a rule file line by line.
class FileParser {
 public:
  explicit FileParser(std::string_view text) : text_(text) {}

  // Blank and # lines are skipped in every state, including between actions. A state change
  // happens only on a line that fits the current state.
  Result<std::vector<Rule>> Run() {
    enum class Want { kRule, kWhen, kThen, kAction } want = Want::kRule;
    std::vector<Rule> rules;
    // Maps each rule name to its line so a redefinition can name the first one. std::less<> allows
    // lookup by string_view.
    std::map<std::string, int, std::less<>> first_line;
    std::string name;
    int salience = 0;
    int rule_line = 0;
    std::optional<expr::Expression> when;
    std::vector<Action> actions;

    std::string_view line;
    while (NextLine(line)) {
      const std::string_view t = Trim(line);
      if (t.empty() || t.front() == '#') continue;
      const std::vector<std::string_view> words = Fields(t);
      switch (want) {
        case Want::kRule: {
          const bool shape = words[0] == "rule" && (words.size() == 2 || (words.size() == 4 && words[2] == "salience"));
          if (!shape) return Fail("expected \"rule NAME\" or \"rule NAME salience N\"");
          if (!IsRuleName(words[1])) return Fail(fmt::format("invalid rule name \"{}\"", Clip(words[1])));
          if (auto seen = first_line.find(words[1]); seen != first_line.end()) {
            return Fail(fmt::format("rule \"{}\" is defined again (first at line {})", words[1], seen->second));
          }
          salience = 0;
          if (words.size() == 4) {
            // The whole word must be an integer, so "1x" is refused just as "high" is.
            if (!ToNumber(words[3], salience)) {
              return Fail(fmt::format("salience \"{}\" is not an integer", Clip(words[3])));
            }
          }
          name = std::string(words[1]);
          rule_line = line_no_;
          // The name is recorded as soon as the rule line is accepted, before the rule's end is
          // seen.
          first_line.emplace(name, rule_line);
          want = Want::kWhen;
          break;
        }
        case Want::kWhen: {
          // The first word must be exactly "when", and the condition is the text after its four
          // letters. A bare "when" therefore reaches the expression parser as an empty condition.
          if (words[0] != "when") return Fail("expected \"when CONDITION\"");
          auto parsed = expr::Expression::Parse(Trim(t.substr(4)));
          if (!parsed) return Fail(fmt::format("condition: {}", parsed.error()));
          when = std::move(*parsed);
          want = Want::kThen;
          break;
        }
        case Want::kThen:
          if (t != "then") return Fail("expected \"then\"");
          want = Want::kAction;
          break;
        case Want::kAction: {
          if (t == "end") {
            // The moved-from name is reassigned by the next rule line. Clearing actions and when
            // starts the next rule empty.
            rules.push_back(Rule{std::move(name), salience, std::move(*when), std::move(actions)});
            actions.clear();
            when.reset();
            want = Want::kRule;
            break;
          }
          // A new rule line inside the actions is reported as the previous rule lacking "end", not
          // as a malformed action.
          if (words[0] == "rule") return Fail(fmt::format("rule \"{}\" of line {} has no \"end\"", name, rule_line));
          auto action = ActionParser(t).Run();
          if (!action) return Fail(action.error().message());
          actions.push_back(std::move(*action));
          break;
        }
      }
    }
    // Input that ends in any state other than kRule is reported against the last line counted,
    // even when that line is blank.
    if (want != Want::kRule) {
      return Errf("line {}: rule \"{}\" of line {} has no \"end\"", line_no_, name, rule_line);
    }
    return rules;
  }

 private:
  bool NextLine(std::string_view& line) {
    // A final line feed ends the last line; it starts no line of its own.
    if (pos_ > text_.size() || (pos_ == text_.size() && pos_ > 0)) return false;
    const std::size_t nl = text_.find('\n', pos_);
    const std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
    line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    ++line_no_;
    return true;
  }

  std::unexpected<Error> Fail(std::string_view what) const { return Errf("line {}: {}", line_no_, what); }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_no_ = 0;
};

// The facts of a context as a matcher record: "Fact.Field" is field Field of
// the fact named Fact.
class ContextRecord final : public expr::Record {
 public:
  explicit ContextRecord(const DataContext& context) : context_(context) {}
  // The key is split at its first dot, so "F.a.b" asks fact F for field "a.b", and a key with no
  // dot is absent.
  std::optional<expr::Value> Lookup(std::string_view key) const override {
    const std::size_t dot = key.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const Fact* fact = context_.Find(key.substr(0, dot));
    if (fact == nullptr) return std::nullopt;
    return fact->Field(key.substr(dot + 1));
  }

 private:
  const DataContext& context_;
};

}  // namespace

Result<> DataContext::Add(std::string name, Fact& fact) {
  if (!IsIdentifier(name)) return Errf("invalid fact name \"{}\"", Clip(name));
  // emplace never overwrites, so a duplicate name leaves the first fact in place.
  if (!facts_.emplace(name, &fact).second) return Errf("fact \"{}\" is already in the data context", name);
  return {};
}

Fact* DataContext::Find(std::string_view name) const {
  auto it = facts_.find(name);
  return it == facts_.end() ? nullptr : it->second;
}

// A default KnowledgeBase shares an empty rule set, so size() and Run need no null check.
KnowledgeBase::KnowledgeBase() : rules_(std::make_shared<const Rules>()) {}

Result<KnowledgeBase> KnowledgeBase::Parse(std::string_view text) {
  auto rules = FileParser(text).Run();
  if (!rules) return Err(std::move(rules.error()));
  // stable_sort keeps file order among equal saliences, which the firing order depends on.
  std::stable_sort(rules->begin(), rules->end(), [](const Rule& a, const Rule& b) { return a.salience > b.salience; });
  return KnowledgeBase(std::make_shared<const Rules>(Rules{std::move(*rules)}));
}

Result<KnowledgeBase> KnowledgeBase::LoadFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Err(std::move(text.error()));
  auto kb = Parse(*text);
  // Build errors get the path as a prefix, while a read error is passed on unchanged.
  if (!kb) return Errf("{}: {}", path, kb.error());
  return kb;
}

std::size_t KnowledgeBase::size() const { return rules_->rules.size(); }

// The retract flags are local to the call, so the const KnowledgeBase can be run by several
// threads at once.
Result<> Runner::Run(DataContext& context, const KnowledgeBase& knowledge) const {
  const std::vector<Rule>& rules = knowledge.rules_->rules;
  std::vector<bool> retracted(rules.size(), false);
  const ContextRecord record(context);
  // Each cycle rescans from the top. The first condition that fails to evaluate aborts the run,
  // even if a later rule would match.
  for (int cycle = 0;; ++cycle) {
    const Rule* match = nullptr;
    std::size_t index = 0;
    for (; index < rules.size(); ++index) {
      if (retracted[index]) continue;
      auto holds = rules[index].when.Evaluate(record);
      if (!holds) return Errf("rule {}: {}", rules[index].name, holds.error());
      if (*holds) {
        match = &rules[index];
        break;
      }
    }
    if (match == nullptr) return {};
    // The limit is checked only once a match is found, so exactly max_cycles_ firings succeed.
    // With a limit of 4 and "count < 4", cycles 0 to 3 fire and cycle 4 finds no match.
    if (cycle >= max_cycles_) {
      return Errf("rules still match after {} cycles (rule {} would fire again)", max_cycles_, match->name);
    }
    // Retract only sets a flag, so the actions after it in the same firing still run.
    for (const Action& action : match->actions) {
      if (action.retract) {
        retracted[index] = true;
        continue;
      }
      Fact* fact = context.Find(action.fact);
      if (fact == nullptr) return Errf("rule {}: no fact named {}", match->name, action.fact);
      // Effects of earlier actions in the same firing remain when a later action fails.
      if (auto called = fact->Call(action.method, action.args); !called) {
        return Errf("rule {}: {}.{}: {}", match->name, action.fact, action.method, called.error());
      }
    }
  }
}

}  // namespace orveld::rules
