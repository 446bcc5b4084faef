#include "api/list_replies.h"

#include <algorithm>
#include <utility>

#include "api/reply.h"

namespace moxel::api {

void ListReplies::Follow(const db::Generation& generation) {
  if (generation == generation_) return;
  entries_.clear();
  bytes_ = 0;
  generation_ = generation;
}

ListReplies::Body ListReplies::Find(std::string_view key, const db::Generation& generation) {
  std::lock_guard lock(mu_);
  Follow(generation);
  auto found = std::ranges::find(entries_, key, &Entry::key);
  if (found == entries_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, found);
  return found->body;
}

void ListReplies::Keep(std::string_view key, const db::Generation& generation, Body body) {
  if (!body || body->size() > max_bytes_ || max_entries_ == 0) return;
  std::lock_guard lock(mu_);
  Follow(generation);
  if (auto same = std::ranges::find(entries_, key, &Entry::key); same != entries_.end()) {
    bytes_ -= same->body->size();
    entries_.erase(same);
  }
  bytes_ += body->size();
  entries_.push_front(Entry{std::string(key), std::move(body)});
  while (entries_.size() > max_entries_ || bytes_ > max_bytes_) {
    bytes_ -= entries_.back().body->size();
    entries_.pop_back();
  }
}

size_t ListReplies::Count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t ListReplies::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void ServeList(ListReplies& replies, db::DB& db, const Request& request, ResponseWriter& w,
               const std::function<Result<std::string>()>& write) {
  // Read before the rows: a change between the two leaves a body newer than its generation,
  // which the next request then does not find.
  const auto generation = db.ContentGeneration();
  ListReplies::Body body = generation ? replies.Find(request.target, *generation) : nullptr;
  if (!body) {
    auto text = write();
    if (!text) return WriteError(w, 500, text.error().Text());
    *text += '\n';
    // A kept body holds no spare room.
    text->shrink_to_fit();
    body = std::make_shared<const std::string>(std::move(*text));
    if (generation) replies.Keep(request.target, *generation, body);
  }
  WriteJSONBody(w, *body);
}

}  // namespace moxel::api
