/*
 * Turns values into JSON replies and reads JSON bodies and ids from requests. Both WriteJSON
 * overloads go through WriteDump to WriteJSONText, which adds the newline and sends the reply;
 * WriteError builds on WriteJSON. WriteJSONBody stands apart and sends a finished text as it is.
 */
#include "api/reply.h"

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <utility>

namespace moxel::api {

namespace {

// A template because each JSON type has its own error_handler_t. The indent of -1 gives compact
// text, and `false` leaves non-ASCII characters as UTF-8.
template <class J>
void WriteDump(ResponseWriter& w, int status, const J& value) {
  WriteJSONText(w, status, value.dump(-1, ' ', false, J::error_handler_t::replace));
}

}  // namespace

void WriteJSON(ResponseWriter& w, int status, const nlohmann::json& value) {
  WriteDump(w, status, value);
}

void WriteJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  WriteDump(w, status, value);
}

void WriteJSONText(ResponseWriter& w, int status, std::string text) {
  text += '\n';
  // Headers must be set before WriteHeader sends them out.
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  // The status is out; a failed write (the client left) has nobody to tell.
  (void)w.Write(text);
}

void WriteJSONBody(ResponseWriter& w, std::string_view body) {
  w.SetHeader("Content-Type", "application/json");
  // Counts `body` as given, so its final newline must already be there.
  w.SetHeader("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  // As in WriteJSONText: once the status is out, nobody hears of a failed write.
  (void)w.Write(body);
}

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  WriteJSON(w, status, nlohmann::json{{"error", std::string(message)}});
}

Result<Json> DecodeObject(const Request& request) {
  auto body = request.Body();
  if (!body) return Fail(body.error());
  auto parsed = ParseJson(*body);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object()) {
    return Fail(fmt::format("json: cannot read {} as an object", parsed->type_name()));
  }
  return std::move(*parsed);
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // Takes one sign only: "+-3" leaves "-3", which from_chars refuses for an unsigned type.
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Read the magnitude unsigned, so that the most negative value fits too.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The end must be checked too: "1.5" reads as 1 without an error and stops at the dot.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The magnitude 9223372036854775808 does not fit int64_t, so it cannot be cast and negated
    // like the others.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<int64_t> ParseID(const Request& request) {
  return ParseDecimal(request.PathValue("id"));
}

std::optional<int64_t> ParseIDOrReply(const Request& request, ResponseWriter& w) {
  auto id = ParseID(request);
  // The reply is already sent here, so a caller that gets nothing must just return.
  if (!id) WriteError(w, 400, "invalid id");
  return id;
}

}  // namespace moxel::api
