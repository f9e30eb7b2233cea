/*
 * Builds a multipart/form-data body as one string in memory. Each part begins with a boundary line
 * and its headers, and the part's content is appended after them. Finish writes the closing
 * boundary and moves the body out. The first_ flag decides whether a boundary line gets a CRLF in
 * front of it, so the first boundary starts the body directly and later ones end the previous
 * part's content.
 */
#include "common/http/multipart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "common/base/file.h"

namespace orveld::http {
namespace {

// Quotes and backslashes in names are escaped with a backslash.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

MultipartForm::MultipartForm() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  boundary_.reserve(60);
  for (int i = 0; i < 30; ++i) {
    // Each draw gives one byte, written as two hex digits, so 30 draws make a 60-digit boundary;
    // for example, byte 0xa7 adds "a" and then "7".
    unsigned byte = random() & 0xffU;
    boundary_ += kHex[byte >> 4];
    boundary_ += kHex[byte & 0xfU];
  }
}

std::string MultipartForm::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

void MultipartForm::BeginPart(std::string_view disposition, std::string_view content_type) {
  // The CRLF is written before every boundary but the first, so appended content never needs a
  // terminator of its own.
  body_ += first_ ? "--" : "\r\n--";
  first_ = false;
  body_ += boundary_;
  body_ += "\r\nContent-Disposition: ";
  body_ += disposition;
  body_ += "\r\n";
  if (!content_type.empty()) {
    body_ += "Content-Type: ";
    body_ += content_type;
    body_ += "\r\n";
  }
  body_ += "\r\n";
}

void MultipartForm::BeginFile(std::string_view field, std::string_view file_name) {
  BeginPart(fmt::format("form-data; name=\"{}\"; filename=\"{}\"", Escape(field), Escape(file_name)),
            "application/octet-stream");
}

Result<> MultipartForm::AppendFrom(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errf("read: {}", ErrnoText(errno, ErrnoCase::kCapital));
    }
    if (n == 0) return {};
    body_.append(buf, static_cast<size_t>(n));
  }
}

void MultipartForm::AddField(std::string_view name, std::string_view value) {
  BeginPart(fmt::format("form-data; name=\"{}\"", Escape(name)), {});
  body_ += value;
}

std::string MultipartForm::Finish() && {
  // With no parts added, first_ is still true and the whole body becomes just "--", the boundary,
  // "--\r\n".
  body_ += first_ ? "--" : "\r\n--";
  body_ += boundary_;
  body_ += "--\r\n";
  return std::move(body_);
}

}  // namespace orveld::http
