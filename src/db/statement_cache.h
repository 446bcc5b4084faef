// Prepared statements kept for the next call with the same SQL text: the lists the interface
// asks for several times a second would otherwise spend more on compiling their statement than
// on reading their rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "db/sqlite.h"

namespace moxel::db {

// Not thread-safe: its owner's lock guards it, and every statement lent out is given back before
// that lock is released.
class StatementCache {
 public:
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // A statement lent out. When it goes it is reset and its binds cleared, so it holds no read
  // snapshot of the database and no bound value (a secret, say) past its use.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Statement* operator->() const { return statement_; }
    Statement& operator*() const { return *statement_; }

   private:
    friend class StatementCache;
    Lease(Statement* statement, bool* lent) : statement_(statement), lent_(lent) {}
    explicit Lease(Statement own);
    Statement* statement_;
    bool* lent_;  // the cache entry's flag; null for a statement of the lease's own
    std::optional<Statement> own_;
  };

  // The statement for `sql` on `conn`, compiled on first use. A statement already lent out is
  // not lent twice: that caller gets one of its own, finalised with its lease.
  Result<Lease> Take(sqlite3* conn, std::string_view sql);
  // Finalises every statement kept; none may be lent out.
  void Clear();
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string sql;
    Statement statement;
    bool lent = false;
  };
  using Order = std::list<Entry>;  // most recently used first

  size_t capacity_;
  Order entries_;
  // Keyed by views of the entries' own texts.
  std::unordered_map<std::string_view, Order::iterator> index_;
};

}  // namespace moxel::db
