// The reply helpers every endpoint uses: JSON replies, {"error": text} replies and the {id}
// wildcard.
#pragma once

#include <cstdint>
#include <memory>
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

// One piece of a long JSON reply written in order, the first one with the status and the
// content type; the caller writes the final "\n" as part of its last piece.
void WriteJSONPiece(ResponseWriter& w, int status, std::string_view piece);

// A JSON array written element by element as text into blocks of modest size: a long list is
// neither one large block of fresh memory nor moved from block to block as it grows. A reply of
// one block goes out whole at End, with its length; past it, a sender thread writes each full
// block while the writing thread goes on, so the rows' cost and the transfer overlap and the
// writer (who may hold the database) never waits for the peer. The writer is the sender's until
// End or Fail. Used by one thread; the status is 200.
class JSONArrayWriter {
 public:
  explicit JSONArrayWriter(ResponseWriter& w);
  // Without End or Fail, what went out stays cut short (see Fail).
  ~JSONArrayWriter();
  JSONArrayWriter(const JSONArrayWriter&) = delete;
  JSONArrayWriter& operator=(const JSONArrayWriter&) = delete;

  // The text to append the next element to, its separator already there.
  std::string& Next();
  // Closes the array ("]\n") and writes the rest of the reply.
  void End();
  // The rows could not all be written: answers WriteError(status, message) when nothing went
  // out yet; else ends the connection with the reply cut short, so the peer sees a broken
  // reply instead of a shorter whole one.
  void Fail(int status, std::string_view message);

 private:
  struct Sender;
  // Hands the full block to the sender, starting it on the first.
  void Hand();
  // Ends the sender once it wrote what it was given (`write_rest`) or dropped what it had not
  // started on; true when anything went out.
  bool Finish(bool write_rest);

  ResponseWriter& w_;
  std::string block_;
  bool first_ = true;
  std::unique_ptr<Sender> sender_;
};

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
