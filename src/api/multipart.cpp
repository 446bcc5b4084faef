#include "api/multipart.h"

#include <fmt/format.h>

#include "base/http/media_type.h"
#include "base/text.h"

namespace moxel::api {

namespace {

constexpr size_t kMaxBoundary = 70;

void SkipBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

// The media type of a header value; nothing when its parameters do not follow the grammar.
std::optional<http::MediaType> Params(std::string_view value) {
  http::MediaType media = http::ParseMediaType(value);
  if (media.malformed) return std::nullopt;
  return media;
}

// Reads one part's header block (up to and including the blank line) from the front of `rest`.
Result<FormPart> ReadPartHeaders(std::string_view& rest, const MultipartLimits& limits) {
  std::string_view block;
  if (rest.starts_with("\r\n")) {
    // A part without headers starts with the blank line itself.
    rest.remove_prefix(2);
  } else {
    const size_t end = rest.substr(0, limits.max_part_header_bytes + 4).find("\r\n\r\n");
    if (end == std::string_view::npos) {
      return Fail(rest.size() > limits.max_part_header_bytes
                      ? "multipart: part header too large"
                      : "multipart: unexpected end of part header");
    }
    block = rest.substr(0, end);
    rest.remove_prefix(end + 4);
  }

  FormPart part;
  bool has_disposition = false;
  while (!block.empty()) {
    const size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Fail("multipart: malformed part header");
    }
    const std::string_view name = TrimAscii(line.substr(0, colon));
    const std::string_view value = TrimAscii(line.substr(colon + 1));
    if (EqualsIgnoreAsciiCase(name, "Content-Disposition")) {
      auto params = Params(value);
      if (!params || params->type != "form-data") {
        return Fail("multipart: bad Content-Disposition");
      }
      has_disposition = true;
      part.name = params->Param("name");
      if (std::string f = params->Param("filename"); !f.empty()) part.filename = std::move(f);
    } else if (EqualsIgnoreAsciiCase(name, "Content-Type")) {
      part.content_type = std::string(value);
    }
  }
  if (!has_disposition) return Fail("multipart: part without Content-Disposition");
  return part;
}

// The next delimiter in `text` that really ends a part: followed by "--", or by optional blanks
// and a line end. A delimiter-like run inside data (followed by anything else) is data.
size_t FindDelimiter(std::string_view text, std::string_view delimiter) {
  for (size_t at = text.find(delimiter); at != std::string_view::npos;
       at = text.find(delimiter, at + 1)) {
    std::string_view after = text.substr(at + delimiter.size());
    if (after.starts_with("--")) return at;
    SkipBlanks(after);
    if (after.starts_with("\r\n")) return at;
  }
  return std::string_view::npos;
}

}  // namespace

const FormPart* MultipartForm::File(std::string_view name) const {
  for (const FormPart& part : parts) {
    if (part.filename && part.name == name) return &part;
  }
  return nullptr;
}

std::optional<std::string_view> MultipartForm::Value(std::string_view name) const {
  for (const FormPart& part : parts) {
    if (!part.filename && part.name == name) return part.data;
  }
  return std::nullopt;
}

Result<std::string> MultipartBoundary(std::string_view content_type) {
  auto params = Params(content_type);
  if (!params) return Fail("multipart: malformed Content-Type");
  if (params->type != "multipart/form-data") {
    return Fail(fmt::format("multipart: not a form: \"{}\"", params->type));
  }
  const std::string boundary = params->Param("boundary");
  if (boundary.empty()) return Fail("multipart: no boundary");
  if (boundary.size() > kMaxBoundary || boundary.back() == ' ') {
    return Fail("multipart: invalid boundary");
  }
  for (const char c : boundary) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) return Fail("multipart: invalid boundary");
  }
  return boundary;
}

Result<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body,
                                     const MultipartLimits& limits) {
  auto boundary = MultipartBoundary(content_type);
  if (!boundary) return Fail(boundary.error());
  const std::string dash = "--" + *boundary;
  const std::string delimiter = "\r\n" + dash;

  // The first delimiter may open the body or follow a preamble.
  size_t pos;
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    const size_t found = FindDelimiter(body, delimiter);
    if (found == std::string_view::npos) return Fail("multipart: no opening boundary");
    pos = found + delimiter.size();
  }

  MultipartForm form;
  while (true) {
    std::string_view rest = body.substr(pos);
    if (rest.starts_with("--")) return form;  // the closing delimiter; an epilogue is ignored
    // Blanks may follow a delimiter before its line ends.
    SkipBlanks(rest);
    if (!rest.starts_with("\r\n")) return Fail("multipart: malformed boundary line");
    rest.remove_prefix(2);
    if (form.parts.size() >= limits.max_parts) return Fail("multipart: too many parts");
    auto part = ReadPartHeaders(rest, limits);
    if (!part) return Fail(part.error());
    const size_t end = FindDelimiter(rest, delimiter);
    if (end == std::string_view::npos) return Fail("multipart: unexpected end of body");
    part->data = rest.substr(0, end);
    form.parts.push_back(std::move(*part));
    pos = static_cast<size_t>(rest.data() - body.data()) + end + delimiter.size();
  }
}

}  // namespace moxel::api
