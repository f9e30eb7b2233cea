// A forward-chaining rule engine: a knowledge base of rules built from a rule
// file, a data context of named facts, and a runner that fires matching rules
// until none matches. A built KnowledgeBase is immutable and any number of
// threads may run it at once; a DataContext and its facts belong to one run.
//
// The rule language. A file holds any number of rules:
//
//   # Large socket buffers for heavy traffic.
//   rule network-buffers salience 10
//   when TuningData.Ifutil > 70 OR TuningData.RxPcks > 50000
//   then
//     TuningFile.AppendObject("net.core.rmem_max")
//     retract
//   end
//
// - NAME is one or more of A-Z a-z 0-9 _ . - and unique in the file; the
//   salience is an integer (default 0). Keywords are lower case. Blank lines
//   and lines whose first non-blank character is # are ignored.
// - The condition is the rest of the `when` line, in the language of
//   common/expr/matcher.h; the key Fact.Field reads field Field of the fact
//   named Fact.
// - Each line between `then` and `end` is one action: Fact.Method(ARG, ...)
//   calls a method of a fact with numbers or quoted texts (' or ", the quote
//   doubled inside) as arguments; `retract` keeps the rule from firing again
//   in this run.
// - A cycle fires the first rule whose condition holds, in order of salience
//   (highest first, then file order), and runs its actions in order. A run
//   ends when no rule matches; it fails at the first error of a condition or
//   an action, and when rules still match after the cycle limit.
// - Build errors name the line: "line 7: expected \"then\"".
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/expr/matcher.h"

namespace orveld::rules {

/// Something the rules read and act on. Called only on the thread of the run.
class Fact {
 public:
  virtual ~Fact();
  /// The value of field `name`, or nullopt when the fact has no such field.
  virtual std::optional<expr::Value> Field(std::string_view name) const = 0;
  /// Calls method `name`; an unknown method or unfitting arguments fail.
  virtual Result<> Call(std::string_view name, std::span<const expr::Value> args) = 0;
};

/// The facts of a run by name. Holds no fact: each must outlive the context.
class DataContext {
 public:
  /// Adds `fact` as `name` ([A-Za-z_][A-Za-z0-9_]*); a taken or malformed
  /// name is refused.
  Result<> Add(std::string name, Fact& fact);
  /// The fact named `name`, or null.
  Fact* Find(std::string_view name) const;

 private:
  std::map<std::string, Fact*, std::less<>> facts_;
};

/// The rules of one rule file, in firing order. Copies share the rules.
class KnowledgeBase {
 public:
  /// No rule.
  KnowledgeBase();
  /// Builds the rules of a rule text; errors name the line.
  static Result<KnowledgeBase> Parse(std::string_view text);
  /// Parse of a file's content; errors are the read error or "PATH: line N: ...".
  static Result<KnowledgeBase> LoadFile(const std::string& path);

  std::size_t size() const;

  struct Rules;

 private:
  friend class Runner;
  explicit KnowledgeBase(std::shared_ptr<const Rules> rules) : rules_(std::move(rules)) {}
  std::shared_ptr<const Rules> rules_;
};

/// Runs a knowledge base over a data context on the caller's thread.
class Runner {
 public:
  explicit Runner(int max_cycles) : max_cycles_(max_cycles) {}

  /// Fires matching rules until none matches (at most max_cycles firings).
  /// Errors: "rule NAME: <what>" for a condition or action that fails, and
  /// "rules still match after N cycles (rule NAME would fire again)".
  Result<> Run(DataContext& context, const KnowledgeBase& knowledge) const;

  int max_cycles() const { return max_cycles_; }

 private:
  int max_cycles_;
};

}  // namespace orveld::rules
