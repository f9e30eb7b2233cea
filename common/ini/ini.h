// INI document that keeps section and key order, letter case and comments, so
// a file can be read, changed and written back. Keys before the first section
// header belong to the implicit section "DEFAULT". Not thread-safe: one writer,
// or readers only.
//
// Dialect: "[name]" headers, "key = value" or "key: value" lines (the first '='
// or ':' separates), whole-line comments starting with ';' or '#', and inline
// comments starting with ';' or '#' after white space. A value wholly enclosed
// in double quotes loses the quotes. Names and values are trimmed; names are
// matched exactly, letter case included. A repeated section continues the
// earlier one; a repeated key replaces the earlier value in its place.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/error.h"
#include "common/base/text.h"

namespace orveld::ini {

inline constexpr std::string_view kDefaultSection = "DEFAULT";

struct Key {
  std::string name;
  std::string value;
  std::vector<std::string> comments;  // comment lines above the key, verbatim
  std::string inline_comment;         // comment after the value, verbatim, or empty
};

class Section {
 public:
  explicit Section(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  bool HasKey(std::string_view key) const;
  // Value of the key, or empty text when it is absent.
  std::string Value(std::string_view key) const;
  // Value of the key; when absent or empty, stores `def` and returns it.
  std::string ValueOr(std::string_view key, std::string_view def);
  // Sets the value, appending the key when it is new. Names and values are
  // single lines; SaveFile refuses a document holding a line break.
  void Set(std::string_view key, std::string_view value);
  bool Remove(std::string_view key);
  // nullptr when absent.
  const Key* FindKey(std::string_view key) const;
  const std::vector<Key>& keys() const { return keys_; }
  std::vector<std::string>& comments() { return comments_; }
  const std::vector<std::string>& comments() const { return comments_; }

 private:
  friend class Document;
  Key* FindKey(std::string_view key);
  Key& Append(Key key);

  std::string name_;
  std::vector<Key> keys_;
  // Position of each key in keys_, so lookups stay constant-time in large
  // sections (a profile may carry thousands of settings).
  std::unordered_map<std::string, std::size_t, StringViewHash, std::equal_to<>> index_;
  std::vector<std::string> comments_;  // comment lines above the header
  std::string header_comment_;         // comment after the header
};

// Section pointers and references handed out stay valid until the next
// section is added (Ensure of a new name, or parsing into the document).
class Document {
 public:
  Document();  // holds the empty "DEFAULT" section

  // Parses INI text. A syntax error names the line: "line N: ...".
  static Result<Document> Parse(std::string_view text);
  static Result<Document> ParseFile(const std::string& path);

  // nullptr when the section does not exist.
  Section* Find(std::string_view name);
  const Section* Find(std::string_view name) const;
  // The section, or the error `section "NAME" does not exist`.
  Result<Section*> GetSection(std::string_view name);
  // The section, created at the end when missing.
  Section& Ensure(std::string_view name);
  bool HasSection(std::string_view name) const { return Find(name) != nullptr; }
  // Every section name in order, "DEFAULT" first.
  std::vector<std::string> SectionNames() const;
  const std::vector<Section>& sections() const { return sections_; }

  // The DEFAULT keys come first without a header; other sections follow in
  // order, separated by blank lines.
  std::string Serialize() const;
  // Writes to a temporary file in the same directory and renames it over
  // `path`, keeping the mode of an existing file (0600 for a new one). The
  // file at `path` is never left half written.
  Result<> SaveFile(const std::string& path) const;

 private:
  std::vector<Section> sections_;
  std::vector<std::string> trailing_comments_;
};

}  // namespace orveld::ini
