/*
 * Lends compiled statements by SQL text and takes them back when the lease ends. Take looks the
 * text up in the index, moves a free entry to the front of the list and marks it lent; the lease's
 * destructor resets the statement and clears that mark. A statement that cannot be shared or kept
 * travels inside its lease instead.
 */
#include "db/statement_cache.h"

#include <utility>

namespace moxel::db {

StatementCache::Lease::Lease(Statement own) : lent_(nullptr), own_(std::move(own)) {
  statement_ = &*own_;
}

StatementCache::Lease::Lease(Lease&& other) noexcept
    : statement_(other.statement_),
      lent_(std::exchange(other.lent_, nullptr)),
      own_(std::move(other.own_)) {
  // An own statement sits inside the lease object, so the pointer copied above still aims into the
  // lease being moved from.
  if (own_) statement_ = &*own_;
  other.statement_ = nullptr;
  other.own_.reset();
}

StatementCache::Lease::~Lease() {
  if (lent_ == nullptr) return;
  statement_->Reset();
  *lent_ = false;
}

Result<StatementCache::Lease> StatementCache::Take(sqlite3* conn, std::string_view sql) {
  if (auto found = index_.find(sql); found != index_.end()) {
    Entry& entry = *found->second;
    if (entry.lent) {
      auto own = Statement::Prepare(conn, sql);
      if (!own) return std::unexpected(own.error());
      return Lease(std::move(*own));
    }
    entries_.splice(entries_.begin(), entries_, found->second);
    entry.lent = true;
    return Lease(&entry.statement, &entry.lent);
  }
  auto prepared = Statement::Prepare(conn, sql);
  if (!prepared) return std::unexpected(prepared.error());
  if (entries_.size() >= capacity_) {
    // The least recently used statement that is not lent out makes room.
    for (auto it = entries_.end(); it != entries_.begin();) {
      --it;
      if (it->lent) continue;
      // The key is a view of the entry's text, so it leaves the index while that text still
      // exists.
      index_.erase(it->sql);
      entries_.erase(it);
      break;
    }
  }
  if (entries_.size() >= capacity_) return Lease(std::move(*prepared));
  entries_.push_front(Entry{std::string(sql), std::move(*prepared), true});
  Entry& entry = entries_.front();
  index_.emplace(entry.sql, entries_.begin());
  return Lease(&entry.statement, &entry.lent);
}

void StatementCache::Clear() {
  index_.clear();
  entries_.clear();
}

}  // namespace moxel::db
