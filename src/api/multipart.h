// A bounded reader of "multipart/form-data" bodies. The body is already in memory and capped by
// the server, so the parts are views into it: an uploaded file is never copied a second time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moxel::api {

struct MultipartLimits {
  // The largest header block of one part.
  size_t max_part_header_bytes = 8 * 1024;
  size_t max_parts = 128;
};

struct FormPart {
  std::string name;
  // Set when the part is a file: its Content-Disposition carried a non-empty "filename".
  std::optional<std::string> filename;
  std::string content_type;
  // Points into the body given to ParseMultipart.
  std::string_view data;
};

struct MultipartForm {
  std::vector<FormPart> parts;

  // The first file part of that name.
  const FormPart* File(std::string_view name) const;
  // The first plain (non-file) part of that name.
  std::optional<std::string_view> Value(std::string_view name) const;
};

// The boundary parameter of a "multipart/form-data" Content-Type, quoted or not.
Result<std::string> MultipartBoundary(std::string_view content_type);

// Splits `body` by the boundary of `content_type`. The views of the result point into `body`,
// which must outlive it. Fails on another media type, a missing or broken boundary, a part
// header block past the limit, too many parts, or a body that ends before the closing delimiter.
Result<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body,
                                     const MultipartLimits& limits = {});

}  // namespace moxel::api
