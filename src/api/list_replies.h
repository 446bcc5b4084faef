// Finished bodies of list replies, served again while the database's content stays the same: a
// screen polling a long list costs one check of the database instead of reading and writing every
// row each time.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/server.h"
#include "base/error.h"
#include "db/db.h"

namespace moxel::api {

// Bodies by request target, all of one database generation: a body is found only at the
// generation it was kept at, and keeping one at another generation drops every other. Holds at
// most `max_entries` bodies and `max_bytes` bytes of them; past either, the body used least
// recently goes, and a body larger than `max_bytes` is not kept. Bodies are shared and never
// change, so a reply sends one while another thread replaces it. Thread-safe.
class ListReplies {
 public:
  using Body = std::shared_ptr<const std::string>;

  static constexpr size_t kMaxEntries = 8;
  static constexpr size_t kMaxBytes = 4u << 20;

  explicit ListReplies(size_t max_entries = kMaxEntries, size_t max_bytes = kMaxBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The body kept for `key` at `generation`; null when there is none.
  Body Find(std::string_view key, const db::Generation& generation);
  void Keep(std::string_view key, const db::Generation& generation, Body body);
  // The bodies kept and their bytes.
  size_t Count() const;
  size_t Bytes() const;

 private:
  struct Entry {
    std::string key;
    Body body;
  };
  // Drops every body when `generation` is not the one kept; the caller holds mu_.
  void Follow(const db::Generation& generation);

  const size_t max_entries_;
  const size_t max_bytes_;
  mutable std::mutex mu_;
  db::Generation generation_;  // guarded by mu_
  std::list<Entry> entries_;   // guarded by mu_; most recently used first
  size_t bytes_ = 0;           // guarded by mu_
};

// Answers a list request with 200 and a JSON document: the body kept for the request's target
// when the database has not changed since, else `write`'s text and "\n" (then kept). The body
// goes out with its length declared, from the shared text. A failure of `write` is a 500 with its
// text, and nothing is kept.
void ServeList(ListReplies& replies, db::DB& db, const Request& request, ResponseWriter& w,
               const std::function<Result<std::string>()>& write);

}  // namespace moxel::api
