/*
 * Parses a condition text once into a flat program and evaluates that program against records. The
 * Parser reads one token at a time and, by recursive descent, appends nodes, child indices and
 * operands to the Program's vectors. Nodes refer to one another and to operands by index, and a
 * node is added only after its children, so the root comes last. Operands keep views into the
 * Program's own copy of the text for their messages, so that text must not change once parsing
 * starts. The Evaluator walks the nodes from the root, looks keys up in the Record each time they
 * are read, and keeps nothing between calls.
 */
#include "common/expr/matcher.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "common/base/number.h"
#include "common/base/text.h"

namespace orveld::expr {

Record::~Record() = default;

// Every held value is text; a number stored as text meets a number literal through ReadNumber at
// evaluation. The transparent comparator lets find take the view without building a string.
std::optional<Value> MapRecord::Lookup(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return Value::Text(it->second);
}

namespace {

// Limit on how many NOT and '(' may enclose one another; AND and OR chains are parsed in a loop
// and do not count toward it.
constexpr int kMaxDepth = 100;

enum class Op { kEq, kNe, kLt, kLe, kGt, kGe };

// The operator as shown in evaluation errors; '<>' parses to kNe and therefore shows as '!='.
constexpr std::string_view OpText(Op op) {
  switch (op) {
    case Op::kEq: return "=";
    case Op::kNe: return "!=";
    case Op::kLt: return "<";
    case Op::kLe: return "<=";
    case Op::kGt: return ">";
    case Op::kGe: return ">=";
  }
  return "?";
}

// A literal or a key, stored as one entry of Program::operands. For a key only `key` is used, and
// its value comes from the record at evaluation; for a literal, `value` is fixed at parse time.
struct Operand {
  bool is_key = false;
  std::string key;
  Value value;            // of a literal
  std::string_view text;  // as written, for messages (a view of Program::text)
};

enum class NodeKind { kAnd, kOr, kNot, kCompare, kIn };

// One node of the parsed tree, whose index fields mean different things by kind. For kIn the
// subject is operand lhs, and the list is `count` operands starting at `first`.
struct Node {
  NodeKind kind = NodeKind::kAnd;
  Op op = Op::kEq;
  bool negated = false;    // NOT IN
  std::uint32_t lhs = 0;   // kCompare, kIn: operand; kNot: node
  std::uint32_t rhs = 0;   // kCompare: operand
  std::uint32_t first = 0; // kAnd, kOr: into children; kIn: into operands
  std::uint32_t count = 0;
};

// A number when `text` is one whole finite number in the literal syntax
// (an optional sign, digits, a fraction and an exponent).
std::optional<double> ReadNumber(std::string_view text) {
  // The isfinite check drops any infinite or NaN result, so a literal that converts to infinity is
  // reported out of range, and such a text never compares as a number.
  std::optional<double> v = ToNumber<double>(text);
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

}  // namespace

// The whole parsed form, shared by copies of an Expression and only read after parsing. `root`
// indexes `nodes`, and each kAnd or kOr node owns a contiguous run of `children`.
struct Expression::Program {
  std::string text;
  std::vector<Node> nodes;
  std::vector<std::uint32_t> children;
  std::vector<Operand> operands;
  std::uint32_t root = 0;
};

namespace {

using Program = Expression::Program;

enum class Tok { kEnd, kKey, kNumber, kText, kAnd, kOr, kNot, kIn, kOp, kOpen, kClose, kComma };

struct Token {
  Tok kind = Tok::kEnd;
  std::size_t begin = 0;
  std::size_t end = 0;
  Op op = Op::kEq;
  std::string value;  // key name or text content
  double number = 0;
};

bool IsKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// '.' is allowed after the first character, so a dotted name like procs.r is one key; a digit
// cannot start a key, because it starts a number.
bool IsKeyChar(char c) { return IsKeyStart(c) || (c >= '0' && c <= '9') || c == '.'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Parser {
 public:
  // s_ views p.text, so the text must already be in place and must not change while the parser, or
  // the operands it writes, are in use.
  explicit Parser(Program& p) : p_(p), s_(p.text) {}

  // Next primes tok_ with the first token; every later step expects tok_ to hold the token it must
  // look at. Whitespace-only text also fails at position 1. After the condition, anything but the
  // end fails; in 'util > 1)', for example, the stray ')' is reported.
  Result<> Run() {
    if (auto ok = Next(); !ok) return ok;
    if (tok_.kind == Tok::kEnd) return Fail(0, "empty expression");
    auto root = Condition(0);
    if (!root) return Err(std::move(root.error()));
    if (tok_.kind != Tok::kEnd) return Fail(tok_.begin, fmt::format("unexpected {} after the condition", Describe()));
    p_.root = *root;
    return {};
  }

 private:
  std::unexpected<Error> Fail(std::size_t pos, std::string_view what) const {
    // Positions are counted from 1, so a token at offset 0 is reported "at 1".
    return Errf("syntax error at {}: {}", pos + 1, what);
  }

  std::string Describe() const {
    if (tok_.kind == Tok::kEnd) return "end of expression";
    return fmt::format("'{}'", s_.substr(tok_.begin, tok_.end - tok_.begin));
  }

  // Reads the token after the current one into tok_.
  Result<> Next() {
    // pos_ is where the previous token ended. At the end of the text the token is kEnd, with begin
    // equal to the length, so 'util >' (6 bytes) reports its missing operand at 7.
    std::size_t i = pos_;
    while (i < s_.size() && IsSpace(s_[i])) ++i;
    tok_ = Token{};
    tok_.begin = i;
    if (i == s_.size()) {
      tok_.end = pos_ = i;
      return {};
    }
    const char c = s_[i];
    auto single = [&](Tok kind, std::size_t len) {
      tok_.kind = kind;
      tok_.end = pos_ = i + len;
      return Result<>{};
    };
    auto op = [&](Op o, std::size_t len) {
      tok_.op = o;
      return single(Tok::kOp, len);
    };
    const char n = i + 1 < s_.size() ? s_[i + 1] : '\0';
    switch (c) {
      case '(': return single(Tok::kOpen, 1);
      case ')': return single(Tok::kClose, 1);
      case ',': return single(Tok::kComma, 1);
      case '=': return op(Op::kEq, 1);
      // A lone '!' falls through and fails below as an unexpected character.
      case '!':
        if (n == '=') return op(Op::kNe, 2);
        break;
      case '<':
        if (n == '=') return op(Op::kLe, 2);
        if (n == '>') return op(Op::kNe, 2);
        return op(Op::kLt, 1);
      case '>':
        if (n == '=') return op(Op::kGe, 2);
        return op(Op::kGt, 1);
      case '\'':
      case '"': return QuotedText(i, c);
      case '`': {
        // A backquoted key has no escapes: it ends at the next backquote. It is never taken as a
        // keyword, so `and` names a key.
        const std::size_t close = s_.find('`', i + 1);
        if (close == std::string_view::npos) return Fail(i, "unterminated quoted key");
        if (close == i + 1) return Fail(i, "empty quoted key");
        tok_.kind = Tok::kKey;
        tok_.value = s_.substr(i + 1, close - i - 1);
        tok_.end = pos_ = close + 1;
        return {};
      }
      default: break;
    }
    // '-' starts a number only when a digit follows; otherwise it cannot start a key either, hence
    // the hint about backquotes below.
    if (IsDigit(c) || (c == '-' && IsDigit(n))) return NumberLiteral(i);
    if (IsKeyStart(c)) {
      std::size_t j = i + 1;
      while (j < s_.size() && IsKeyChar(s_[j])) ++j;
      const std::string_view word = s_.substr(i, j - i);
      // Keywords match in any letter case, and only as whole words, so 'order' is a key even
      // though it starts with 'or'.
      tok_.kind = EqualFoldAscii(word, "and")   ? Tok::kAnd
                  : EqualFoldAscii(word, "or")  ? Tok::kOr
                  : EqualFoldAscii(word, "not") ? Tok::kNot
                  : EqualFoldAscii(word, "in")  ? Tok::kIn
                                                : Tok::kKey;
      tok_.value = word;
      tok_.end = pos_ = j;
      return {};
    }
    if (c == '-') return Fail(i, "unexpected '-' (a key holding '-' is written in backquotes)");
    return Fail(i, fmt::format("unexpected character '{}'", c));
  }

  // A doubled quote inside stands for one quote, and the scan goes on: 'it''s' reads as it's. The
  // other quote character needs no doubling. Errors point at the opening quote.
  Result<> QuotedText(std::size_t i, char quote) {
    std::string value;
    std::size_t j = i + 1;
    for (;;) {
      const std::size_t q = s_.find(quote, j);
      if (q == std::string_view::npos) return Fail(i, "unterminated text");
      value.append(s_.substr(j, q - j));
      if (q + 1 < s_.size() && s_[q + 1] == quote) {
        value += quote;
        j = q + 2;
        continue;
      }
      j = q + 1;
      break;
    }
    tok_.kind = Tok::kText;
    tok_.value = std::move(value);
    tok_.end = pos_ = j;
    return {};
  }

  // Scans the sign, digits, fraction and exponent itself before converting, so '1.' and '1e' fail
  // with a reason instead of being read in part.
  Result<> NumberLiteral(std::size_t i) {
    std::size_t j = i;
    if (s_[j] == '-') ++j;
    while (j < s_.size() && IsDigit(s_[j])) ++j;
    if (j < s_.size() && s_[j] == '.') {
      ++j;
      if (j == s_.size() || !IsDigit(s_[j])) return Fail(i, "a number needs digits after its '.'");
      while (j < s_.size() && IsDigit(s_[j])) ++j;
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      std::size_t k = j + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (k == s_.size() || !IsDigit(s_[k])) return Fail(i, "a number needs digits in its exponent");
      while (k < s_.size() && IsDigit(s_[k])) ++k;
      j = k;
    }
    // A letter, digit, '_' or '.' right after the number makes it malformed. The message includes
    // that character, so '1abc' shows as '1a' and '1.2.3' as '1.2.'.
    if (j < s_.size() && IsKeyChar(s_[j]))
      return Fail(i, fmt::format("malformed number '{}'", s_.substr(i, j + 1 - i)));
    auto v = ReadNumber(s_.substr(i, j - i));
    if (!v) return Fail(i, fmt::format("number '{}' is out of range", s_.substr(i, j - i)));
    tok_.kind = Tok::kNumber;
    tok_.number = *v;
    tok_.end = pos_ = j;
    return {};
  }

  std::uint32_t Add(Node node) {
    p_.nodes.push_back(node);
    return static_cast<std::uint32_t>(p_.nodes.size() - 1);
  }

  // One AND or OR chain of `kind` over the items `item` parses; a single item
  // stands for itself.
  template <class Item>
  Result<std::uint32_t> Chain(NodeKind kind, Tok joiner, Item item) {
    auto first = item();
    if (!first) return first;
    if (tok_.kind != joiner) return first;
    // The item indices are gathered locally and copied into children only at the end, because
    // parsing each item may itself append children for nested chains; this keeps one chain's
    // children contiguous.
    std::vector<std::uint32_t> items{*first};
    // A loop, not recursion, so a chain of 100001 terms costs no stack depth.
    while (tok_.kind == joiner) {
      if (auto ok = Next(); !ok) return Err(std::move(ok.error()));
      auto next = item();
      if (!next) return next;
      items.push_back(*next);
    }
    Node node;
    node.kind = kind;
    node.first = static_cast<std::uint32_t>(p_.children.size());
    node.count = static_cast<std::uint32_t>(items.size());
    p_.children.insert(p_.children.end(), items.begin(), items.end());
    return Add(node);
  }

  Result<std::uint32_t> Condition(int depth) {
    // OR binds loosest, so 'a AND b OR c' is (a AND b) OR c.
    return Chain(NodeKind::kOr, Tok::kOr, [&] { return Term(depth); });
  }
  Result<std::uint32_t> Term(int depth) {
    return Chain(NodeKind::kAnd, Tok::kAnd, [&] { return Factor(depth); });
  }

  Result<std::uint32_t> Factor(int depth) {
    if (tok_.kind == Tok::kNot || tok_.kind == Tok::kOpen) {
      // Only NOT and '(' deepen the recursion. The check comes before anything more is read, so
      // 200000 '(' fail at the 101st.
      if (depth >= kMaxDepth) return Fail(tok_.begin, fmt::format("nested deeper than {} levels", kMaxDepth));
      // `at` keeps the position of the '(' for the error when its ')' is missing.
      const bool open = tok_.kind == Tok::kOpen;
      const std::size_t at = tok_.begin;
      if (auto ok = Next(); !ok) return Err(std::move(ok.error()));
      if (!open) {
        // NOT applies to one factor, so 'NOT a = 1 AND b = 2' negates only the first comparison.
        auto inner = Factor(depth + 1);
        if (!inner) return inner;
        Node node;
        node.kind = NodeKind::kNot;
        node.lhs = *inner;
        return Add(node);
      }
      auto inner = Condition(depth + 1);
      if (!inner) return inner;
      if (tok_.kind != Tok::kClose)
        return Fail(tok_.begin, fmt::format("expected ')' to close the '(' at {}, found {}", at + 1, Describe()));
      if (auto ok = Next(); !ok) return Err(std::move(ok.error()));
      // Parentheses add no node: the inner condition's index is used directly.
      return inner;
    }
    return Comparison();
  }

  Result<std::uint32_t> ReadOperand() {
    Operand o;
    switch (tok_.kind) {
      case Tok::kKey:
        o.is_key = true;
        // The value is moved out before Next overwrites tok_.
        o.key = std::move(tok_.value);
        break;
      case Tok::kNumber: o.value = Value::Number(tok_.number); break;
      case Tok::kText: o.value = Value::Text(std::move(tok_.value)); break;
      default:
        return Fail(tok_.begin, fmt::format("expected a key, a number or a text, found {}", Describe()));
    }
    // The view spans the token as written, quotes included, for use in messages.
    o.text = s_.substr(tok_.begin, tok_.end - tok_.begin);
    p_.operands.push_back(std::move(o));
    if (auto ok = Next(); !ok) return Err(std::move(ok.error()));
    return static_cast<std::uint32_t>(p_.operands.size() - 1);
  }

  Result<std::uint32_t> Comparison() {
    auto lhs = ReadOperand();
    if (!lhs) return lhs;
    Node node;
    node.lhs = *lhs;
    if (tok_.kind == Tok::kOp) {
      node.kind = NodeKind::kCompare;
      node.op = tok_.op;
      if (auto ok = Next(); !ok) return Err(std::move(ok.error()));
      auto rhs = ReadOperand();
      if (!rhs) return rhs;
      node.rhs = *rhs;
      return Add(node);
    }
    // NOT here can only begin NOT IN, so "name NOT = 'a'" fails, pointing at the '='.
    if (tok_.kind == Tok::kNot) {
      node.negated = true;
      if (auto ok = Next(); !ok) return Err(std::move(ok.error()));
      if (tok_.kind != Tok::kIn) return Fail(tok_.begin, fmt::format("expected IN after NOT, found {}", Describe()));
    }
    if (tok_.kind != Tok::kIn) {
      return Fail(tok_.begin, fmt::format("expected a comparison operator or IN after {}, found {}",
                                          p_.operands[*lhs].text, Describe()));
    }
    if (auto ok = Next(); !ok) return Err(std::move(ok.error()));
    if (tok_.kind != Tok::kOpen) return Fail(tok_.begin, fmt::format("expected '(' after IN, found {}", Describe()));
    // The list's operands follow the subject's, one after another.
    node.kind = NodeKind::kIn;
    // Each ReadOperand appends exactly one operand, so the list occupies operands[first, first +
    // count). The do-while needs at least one item, so 'IN ()' fails on the ')'.
    node.first = static_cast<std::uint32_t>(p_.operands.size());
    do {
      if (auto ok = Next(); !ok) return Err(std::move(ok.error()));
      auto item = ReadOperand();
      if (!item) return item;
      ++node.count;
    } while (tok_.kind == Tok::kComma);
    if (tok_.kind != Tok::kClose)
      return Fail(tok_.begin, fmt::format("expected ',' or ')' in the IN list, found {}", Describe()));
    if (auto ok = Next(); !ok) return Err(std::move(ok.error()));
    return Add(node);
  }

  Program& p_;
  std::string_view s_;
  std::size_t pos_ = 0;
  Token tok_;
};

// For kOther, the value's text already holds the name of its kind, such as bool or array.
std::string_view KindText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNumber: return "number";
    case Value::Kind::kText: return "text";
    case Value::Kind::kOther: return v.text;
  }
  return "value";
}

class Evaluator {
 public:
  Evaluator(const Program& p, const Record& record) : p_(p), record_(record) {}

  Result<bool> Eval(std::uint32_t index) const {
    const Node& n = p_.nodes[index];
    switch (n.kind) {
      case NodeKind::kAnd:
      case NodeKind::kOr: {
        // OR stops at the first true and AND at the first false. An error also returns at once, so
        // later operands are never looked up. When nothing stops the loop, OR gives false and AND
        // gives true.
        const bool stop_at = n.kind == NodeKind::kOr;
        for (std::uint32_t i = 0; i < n.count; ++i) {
          auto r = Eval(p_.children[n.first + i]);
          if (!r || *r == stop_at) return r;
        }
        return !stop_at;
      }
      case NodeKind::kNot: {
        auto r = Eval(n.lhs);
        if (!r) return r;
        return !*r;
      }
      case NodeKind::kCompare: {
        Value ls, rs;
        auto l = Resolve(n.lhs, ls);
        if (!l) return Err(std::move(l.error()));
        auto r = Resolve(n.rhs, rs);
        if (!r) return Err(std::move(r.error()));
        return Compare(n.op, n.lhs, **l, n.rhs, **r);
      }
      case NodeKind::kIn: {
        Value ls;
        auto l = Resolve(n.lhs, ls);
        if (!l) return Err(std::move(l.error()));
        for (std::uint32_t i = 0; i < n.count; ++i) {
          Value rs;
          // Items are resolved and compared in order; items after the first match are never
          // resolved.
          auto r = Resolve(n.first + i, rs);
          if (!r) return Err(std::move(r.error()));
          auto eq = Compare(Op::kEq, n.lhs, **l, n.first + i, **r);
          if (!eq) return eq;
          // NOT IN inverts the outcome: a match gives false, and no match gives true.
          if (*eq) return !n.negated;
        }
        return n.negated;
      }
    }
    return false;
  }

 private:
  // A literal is returned from the program itself. A looked-up value is moved into the caller's
  // scratch, so the pointer stays valid while Compare uses it.
  Result<const Value*> Resolve(std::uint32_t index, Value& scratch) const {
    const Operand& o = p_.operands[index];
    if (!o.is_key) return &o.value;
    auto v = record_.Lookup(o.key);
    if (!v) return Errf("key {} is not in the record", o.key);
    scratch = std::move(*v);
    return &scratch;
  }

  Result<bool> Compare(Op op, std::uint32_t li, const Value& l, std::uint32_t ri, const Value& r) const {
    int order = 0;
    using K = Value::Kind;
    // Two texts compare as strings even when both read as numbers: '95' > '100' is true.
    if (l.kind == K::kText && r.kind == K::kText) {
      order = l.text.compare(r.text);
    } else {
      // Otherwise both sides must be numbers, or texts that read whole as one: the text '42'
      // against 41 compares 42 with 41. A kOther value gives nullopt and so an error.
      std::optional<double> a = l.kind == K::kNumber ? std::optional(l.number)
                                : l.kind == K::kText ? ReadNumber(l.text)
                                                     : std::nullopt;
      std::optional<double> b = r.kind == K::kNumber ? std::optional(r.number)
                                : r.kind == K::kText ? ReadNumber(r.text)
                                                     : std::nullopt;
      // A record may hand over NaN, which has no order.
      if (!a || !b || std::isnan(*a) || std::isnan(*b)) {
        return Errf("cannot compare {} ({}) with {} ({}) by {}", p_.operands[li].text, KindText(l),
                    p_.operands[ri].text, KindText(r), OpText(op));
      }
      order = *a < *b ? -1 : *a > *b ? 1 : 0;
    }
    switch (op) {
      case Op::kEq: return order == 0;
      case Op::kNe: return order != 0;
      case Op::kLt: return order < 0;
      case Op::kLe: return order <= 0;
      case Op::kGt: return order > 0;
      case Op::kGe: return order >= 0;
    }
    return false;
  }

  const Program& p_;
  const Record& record_;
};

}  // namespace

// The Program is built in place on the heap and never moved, so the views its operands hold into
// its text stay valid, and copies of the Expression share it.
Result<Expression> Expression::Parse(std::string_view text) {
  auto program = std::make_shared<Program>();
  program->text = std::string(text);
  Parser parser(*program);
  if (auto ok = parser.Run(); !ok) return Err(std::move(ok.error()));
  return Expression(std::move(program));
}

// A fresh Evaluator per call holds only references, so calls share nothing but the program, which
// they only read.
Result<bool> Expression::Evaluate(const Record& record) const {
  return Evaluator(*program_, record).Eval(program_->root);
}

const std::string& Expression::text() const { return program_->text; }

}  // namespace orveld::expr
