#include "api/reply.h"

#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace moxel::api {

namespace {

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
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  // The status is out; a failed write (the client left) has nobody to tell.
  (void)w.Write(text);
}

void WriteJSONPiece(ResponseWriter& w, int status, std::string_view piece) {
  if (!w.HeaderWritten()) {
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(status);
  }
  // As in WriteJSONText: once the status is out, nobody hears of a failed write.
  (void)w.Write(piece);
}

namespace {

// A block past this size is closed before the next element. Blocks stay below the allocator's
// threshold for mapping fresh pages, so they come from its heap, and each is large enough to go
// out as one chunk without being copied into the writer's buffer.
constexpr size_t kArrayBlock = 64 * 1024;
// Room for the element that crosses the line.
constexpr size_t kArrayBlockRoom = kArrayBlock + 8 * 1024;

}  // namespace

struct JSONArrayWriter::Sender {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> blocks;
  // Written blocks, emptied, for the next ones.
  std::vector<std::string> spare;
  bool closed = false;
  bool sent = false;
  std::thread thread;

  // Writes the blocks in order until closed and drained.
  void Run(ResponseWriter& w) {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return closed || !blocks.empty(); });
      if (blocks.empty()) return;
      std::string block = std::move(blocks.front());
      blocks.pop_front();
      sent = true;
      lock.unlock();
      WriteJSONPiece(w, 200, block);
      block.clear();
      lock.lock();
      spare.push_back(std::move(block));
    }
  }
};

JSONArrayWriter::JSONArrayWriter(ResponseWriter& w) : w_(w) {
  block_.reserve(kArrayBlockRoom);
  block_ += '[';
}

JSONArrayWriter::~JSONArrayWriter() {
  if (sender_ && Finish(false)) w_.Abandon();
}

std::string& JSONArrayWriter::Next() {
  if (block_.size() >= kArrayBlock) Hand();
  if (!first_) block_ += ',';
  first_ = false;
  return block_;
}

void JSONArrayWriter::Hand() {
  if (!sender_) {
    sender_ = std::make_unique<Sender>();
    try {
      sender_->thread = std::thread([s = sender_.get(), &w = w_] { s->Run(w); });
    } catch (const std::system_error&) {
      // No thread to spare: the blocks wait for End, which writes them itself.
    }
  }
  std::string next;
  {
    std::lock_guard lock(sender_->mu);
    sender_->blocks.push_back(std::move(block_));
    if (!sender_->spare.empty()) {
      next = std::move(sender_->spare.back());
      sender_->spare.pop_back();
    }
  }
  sender_->cv.notify_one();
  if (next.capacity() < kArrayBlockRoom) next.reserve(kArrayBlockRoom);
  block_ = std::move(next);
}

bool JSONArrayWriter::Finish(bool write_rest) {
  {
    std::lock_guard lock(sender_->mu);
    sender_->closed = true;
    if (!write_rest) sender_->blocks.clear();
  }
  sender_->cv.notify_one();
  if (sender_->thread.joinable()) {
    sender_->thread.join();
  } else {
    // The sender never started: the blocks go out from here.
    sender_->Run(w_);
  }
  const bool sent = sender_->sent;
  sender_.reset();
  return sent;
}

void JSONArrayWriter::End() {
  block_ += "]\n";
  if (sender_) {
    Hand();
    Finish(true);
  } else {
    WriteJSONPiece(w_, 200, block_);
  }
  block_.clear();
}

void JSONArrayWriter::Fail(int status, std::string_view message) {
  if (sender_ && Finish(false)) {
    w_.Abandon();
    return;
  }
  WriteError(w_, status, message);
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
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Read the magnitude unsigned, so that the most negative value fits too.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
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
  if (!id) WriteError(w, 400, "invalid id");
  return id;
}

}  // namespace moxel::api
