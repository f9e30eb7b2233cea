/*
 * Parses INI text into a Document of ordered Sections of Keys, supports editing it, and writes it
 * back as text or to a file. Parse walks the text line by line and collects comment lines in a
 * pending list. That list is attached to the next section header or key, or kept as trailing
 * comments at the end. Each Section keeps keys_ in order, plus index_, which maps each name to its
 * position; Append and Remove keep the two in step. SaveFile refuses line breaks in names and
 * values, then writes through a temporary file that is renamed over the target.
 */
#include "common/ini/ini.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/base/fd.h"
#include "common/base/file.h"
#include "common/base/path_name.h"
#include "common/base/text.h"

namespace orveld::ini {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool IsCommentStart(char c) { return c == ';' || c == '#'; }

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Splits the text after the delimiter into the value and an inline comment.
void SplitValue(std::string_view text, std::string& value, std::string& comment) {
  // A quoted value counts only when nothing or a comment follows the closing quote. So `"quoted" ;
  // note` gives the value quoted with the comment "; note". `"not" closed` falls through to the
  // loop below and is kept whole, quotes included.
  if (text.size() >= 2 && text.front() == '"') {
    auto close = text.find('"', 1);
    if (close != std::string_view::npos) {
      std::string_view rest = Trim(text.substr(close + 1));
      if (rest.empty() || IsCommentStart(rest.front())) {
        value.assign(text.substr(1, close - 1));
        comment.assign(rest);
        return;
      }
    }
  }
  // A comment sign splits the text only after a blank. "10 ; ten" splits at index 3 into "10" and
  // "; ten", while "a#b;c" has no such blank and stays one value. A sign at index 0 has no blank
  // before it, so it stays in the value.
  for (size_t i = 1; i < text.size(); ++i) {
    if (IsCommentStart(text[i]) && IsBlank(text[i - 1])) {
      value.assign(Trim(text.substr(0, i)));
      comment.assign(text.substr(i));
      return;
    }
  }
  value.assign(text);
  comment.clear();
}

// Whether the value would read back differently when written bare.
bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return false;
  // Parse trims blanks at either end and takes a leading quote as quoting, so such values would
  // read back changed unless written in quotes.
  if (IsBlank(v.front()) || IsBlank(v.back()) || v.front() == '"') return true;
  for (size_t i = 1; i < v.size(); ++i) {
    // This is the same rule that SplitValue splits on; a bare value like "a ;b" would otherwise be
    // read back as "a" plus a comment.
    if (IsCommentStart(v[i]) && IsBlank(v[i - 1])) return true;
  }
  return false;
}

void AppendKey(std::string& out, const Key& key) {
  for (const auto& c : key.comments) {
    out += c;
    out += '\n';
  }
  out += key.name;
  out += " =";
  // An empty value is written as "k =" without a trailing space, and Parse reads it back as empty.
  if (!key.value.empty()) {
    out += ' ';
    // A value holding a quote of its own cannot be quoted in this dialect.
    bool quote = NeedsQuotes(key.value) && key.value.find('"') == std::string::npos;
    if (quote) out += '"';
    out += key.value;
    if (quote) out += '"';
  }
  if (!key.inline_comment.empty()) {
    out += ' ';
    out += key.inline_comment;
  }
  out += '\n';
}

}  // namespace

// ---- Section ----------------------------------------------------------------

const Key* Section::FindKey(std::string_view key) const {
  auto it = index_.find(key);
  // The pointer is into keys_, so it becomes invalid once Append grows the vector or Remove shifts
  // the elements after it.
  return it == index_.end() ? nullptr : &keys_[it->second];
}

Key* Section::FindKey(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &keys_[it->second];
}

Key& Section::Append(Key key) {
  // emplace leaves an existing entry untouched, so every caller checks FindKey first; that is what
  // keeps names unique within a section.
  index_.emplace(key.name, keys_.size());
  return keys_.emplace_back(std::move(key));
}

bool Section::HasKey(std::string_view key) const { return FindKey(key) != nullptr; }

std::string Section::Value(std::string_view key) const {
  const Key* k = FindKey(key);
  return k ? k->value : std::string();
}

std::string Section::ValueOr(std::string_view key, std::string_view def) {
  Key* k = FindKey(key);
  if (k == nullptr) {
    Append(Key{std::string(key), std::string(def), {}, {}});
    return std::string(def);
  }
  // A present but empty value is also replaced by the default and stored, so later reads and
  // Serialize see it.
  if (k->value.empty()) k->value.assign(def);
  return k->value;
}

void Section::Set(std::string_view key, std::string_view value) {
  if (Key* k = FindKey(key)) {
    k->value.assign(value);
    return;
  }
  Append(Key{std::string(key), std::string(value), {}, {}});
}

bool Section::Remove(std::string_view key) {
  auto found = index_.find(key);
  if (found == index_.end()) return false;
  // The position is copied out before erase, because the iterator `found` is invalid afterwards.
  const std::size_t at = found->second;
  index_.erase(found);
  keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(at));
  // The erase shifts every later key down by one, so their indexes are rewritten. For example,
  // removing k1 from k0,k1,k2 changes k2's entry from 2 to 1.
  for (std::size_t i = at; i < keys_.size(); ++i) index_[keys_[i].name] = i;
  return true;
}

// ---- Document ---------------------------------------------------------------

Document::Document() { sections_.emplace_back(std::string(kDefaultSection)); }

Result<Document> Document::Parse(std::string_view text) {
  // The new Document already holds DEFAULT at index 0, so keys before any header land there, since
  // current starts at 0.
  Document doc;
  // current is an index rather than a pointer, because Ensure may grow sections_ and move every
  // Section.
  size_t current = 0;
  std::vector<std::string> pending;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    // Lines are split on '\n' only; a '\r' before it is a blank and is removed by Trim.
    auto eol = text.find('\n');
    std::string_view raw = text.substr(0, eol);
    // A last line without '\n' leaves text empty, so the loop ends after handling it.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    std::string_view line = Trim(raw);
    if (line.empty()) continue;

    if (IsCommentStart(line.front())) {
      pending.emplace_back(line);
      continue;
    }

    if (line.front() == '[') {
      auto close = line.find(']');
      if (close == std::string_view::npos) {
        return Errf("line {}: unclosed section: {}", line_no, line);
      }
      std::string_view name = Trim(line.substr(1, close - 1));
      if (name.empty()) return Errf("line {}: empty section name: {}", line_no, line);
      // Only a comment may follow ']'. For "[a] ; c" the name is "a" and "; c" becomes the header
      // comment.
      std::string_view rest = Trim(line.substr(close + 1));
      if (!rest.empty() && !IsCommentStart(rest.front())) {
        return Errf("line {}: unexpected text after section header: {}", line_no, line);
      }
      Section& section = doc.Ensure(name);
      // The reference is turned into an index straight away, before a later Ensure can reallocate
      // sections_.
      current = static_cast<size_t>(&section - doc.sections_.data());
      // Comments gathered since the last header or key go above this header; for a repeated
      // section they are added after its earlier comments.
      std::move(pending.begin(), pending.end(), std::back_inserter(section.comments_));
      pending.clear();
      if (!rest.empty()) section.header_comment_.assign(rest);
      continue;
    }

    // Only the first '=' or ':' splits, so "k = a=b:c" keeps "a=b:c" as the value.
    auto delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return Errf("line {}: key-value delimiter not found: {}", line_no, line);
    }
    std::string_view name = Trim(line.substr(0, delim));
    if (name.empty()) return Errf("line {}: empty key name: {}", line_no, line);
    Key parsed;
    SplitValue(Trim(line.substr(delim + 1)), parsed.value, parsed.inline_comment);

    Section& section = doc.sections_[current];
    Key* key = section.FindKey(name);
    if (key == nullptr) {
      parsed.name.assign(name);
      key = &section.Append(std::move(parsed));
    } else {
      // A repeated key keeps its position and earlier comments. Its inline comment is replaced
      // only when the new line has one.
      key->value = std::move(parsed.value);
      if (!parsed.inline_comment.empty()) key->inline_comment = std::move(parsed.inline_comment);
    }
    std::move(pending.begin(), pending.end(), std::back_inserter(key->comments));
    pending.clear();
  }
  // Comments after the last key or header are kept and written at the end by Serialize.
  doc.trailing_comments_ = std::move(pending);
  return doc;
}

Result<Document> Document::ParseFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Err(data.error());
  return Parse(*data);
}

Section* Document::Find(std::string_view name) {
  for (auto& s : sections_) {
    if (s.name() == name) return &s;
  }
  return nullptr;
}

const Section* Document::Find(std::string_view name) const {
  for (const auto& s : sections_) {
    if (s.name() == name) return &s;
  }
  return nullptr;
}

Result<Section*> Document::GetSection(std::string_view name) {
  if (Section* s = Find(name)) return s;
  return Errf("section \"{}\" does not exist", name);
}

Section& Document::Ensure(std::string_view name) {
  if (Section* s = Find(name)) return *s;
  return sections_.emplace_back(std::string(name));
}

std::vector<std::string> Document::SectionNames() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const auto& s : sections_) names.push_back(s.name());
  return names;
}

std::string Document::Serialize() const {
  std::string out;
  // The front section is DEFAULT, added by the constructor; its keys are written without a header.
  const Section& def = sections_.front();
  for (const auto& c : def.comments_) {
    out += c;
    out += '\n';
  }
  if (!def.header_comment_.empty()) {
    out += def.header_comment_;
    out += '\n';
  }
  for (const auto& k : def.keys_) AppendKey(out, k);

  for (size_t i = 1; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    // A blank line goes before each section except when nothing has been written yet, so a file
    // without DEFAULT keys starts with its first header.
    if (!out.empty()) out += '\n';
    for (const auto& c : s.comments_) {
      out += c;
      out += '\n';
    }
    out += '[';
    out += s.name_;
    out += ']';
    if (!s.header_comment_.empty()) {
      out += ' ';
      out += s.header_comment_;
    }
    out += '\n';
    for (const auto& k : s.keys_) AppendKey(out, k);
  }

  if (!trailing_comments_.empty()) {
    if (!out.empty()) out += '\n';
    for (const auto& c : trailing_comments_) {
      out += c;
      out += '\n';
    }
  }
  return out;
}

Result<> Document::SaveFile(const std::string& path) const {
  for (const auto& s : sections_) {
    // These checks run before any file is touched, so a refused document leaves the target as it
    // was. A line break could otherwise add lines such as a new section header.
    if (HasLineBreak(s.name_)) return Errf("section name \"{}\" holds a line break", s.name_);
    for (const auto& k : s.keys_) {
      if (HasLineBreak(k.name) || HasLineBreak(k.value)) {
        return Errf("key \"{}\" of section {} holds a line break", k.name, s.name_);
      }
    }
  }

  mode_t mode = 0600;
  struct stat st;
  // An existing file's permission bits are kept; only a missing file (ENOENT) falls back to 0600,
  // and any other stat error aborts.
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return Errf("stat {}: {}", path, ErrnoText(errno));
  }

  const std::string dir(DirName(path));
  // The temporary file sits beside the target, so rename stays within one file system and replaces
  // the file in one step.
  std::string tmp = path + ".tmpXXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return Errf("create temporary file for {}: {}", path, ErrnoText(errno));

  // Every failure after mkostemp closes and unlinks the temporary file, so no stray file is left
  // in the directory.
  auto fail = [&](Error error) -> Result<> {
    fd.reset();
    ::unlink(tmp.c_str());
    return Err(std::move(error));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(PathError("chmod", tmp, errno));
  if (auto w = WriteAll(fd.get(), Serialize(), tmp); !w) return fail(w.error());
  // The data is flushed to disk before the rename, so the name never points at a file whose
  // content was not yet written.
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", tmp, errno));
  // Close is checked because it can report a write that failed late.
  if (fd.Close() != 0) return fail(PathError("close", tmp, errno));
  // rename replaces the target in one step, so a reader sees either the old file or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(Error(fmt::format("rename {} to {}: {}", tmp, path, ErrnoText(errno))));
  }
  // Make the rename itself durable; the file is complete either way.
  if (UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd.valid()) {
    ::fsync(dir_fd.get());
  }
  return {};
}

}  // namespace orveld::ini
