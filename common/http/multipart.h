// Builder of a multipart/form-data body (RFC 7578) held in memory, for
// uploads sent with httpClient::Do. One builder belongs to one thread.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace orveld::http {

/// Parts are written in the order they are added; Finish closes the form.
/// The boundary is random (60 hex digits).
class MultipartForm {
 public:
  MultipartForm();

  const std::string& Boundary() const { return boundary_; }
  /// "multipart/form-data; boundary=<boundary>".
  std::string ContentType() const;

  /// Starts a file part (content type application/octet-stream); its content
  /// is what Append/AppendFrom add until the next part starts.
  void BeginFile(std::string_view field, std::string_view file_name);
  void Append(std::string_view bytes) { body_.append(bytes); }
  /// Appends everything readable from the descriptor; fails with the read error.
  Result<> AppendFrom(int fd);
  /// A text field.
  void AddField(std::string_view name, std::string_view value);

  /// Writes the closing boundary and hands the body over.
  std::string Finish() &&;

 private:
  void BeginPart(std::string_view disposition, std::string_view content_type);

  std::string boundary_;
  std::string body_;
  bool first_ = true;
};

}  // namespace orveld::http
