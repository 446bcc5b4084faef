// The reply helpers every endpoint uses: JSON replies, {"error": text} replies and the {id}
// wildcard.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/server.h"
#include "base/error.h"
#include "base/json.h"

namespace moxel::api {

// Sets "Content-Type: application/json", writes the status, then the value as compact JSON and
// "\n". Invalid UTF-8 in a text becomes U+FFFD instead of failing. Ad-hoc replies use
// nlohmann::json (keys come out sorted); records use ordered_json (declared order).
void WriteJSON(ResponseWriter& w, int status, const nlohmann::json& value);
void WriteJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value);

// As WriteJSON for a document already written as compact JSON text (without the "\n").
void WriteJSONText(ResponseWriter& w, int status, std::string text);

// 200 with a JSON document already written whole, "\n" included, its length declared: the body
// goes out from `body` itself, with the head, not copied into the writer.
void WriteJSONBody(ResponseWriter& w, std::string_view body);

// WriteJSON of {"error": message}.
void WriteError(ResponseWriter& w, int status, std::string_view message);

// The request body as a JSON object. Null counts as an empty object; anything else that is not
// an object fails, with the reason.
Result<Json> DecodeObject(const Request& request);

// A signed 64-bit decimal ("+3" and "-3" read); nothing for anything else, "" included.
std::optional<int64_t> ParseDecimal(std::string_view text);

// The {id} wildcard as a signed 64-bit decimal ("+3" and "-3" read); nothing for text, an empty
// value or a value out of range.
std::optional<int64_t> ParseID(const Request& request);
// ParseID, answering 400 {"error":"invalid id"} itself when there is no id.
std::optional<int64_t> ParseIDOrReply(const Request& request, ResponseWriter& w);

}  // namespace moxel::api
