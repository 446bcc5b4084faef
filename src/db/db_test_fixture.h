// Test fixture: a fresh database file in a temporary folder, with an in-memory
// secret store.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "db/db.h"
#include "testing/memory_secret_store.h"
#include "testing/temp_dir.h"

namespace moxel::db {

class DbTest : public moxel::testing::TempDirTest {
 protected:
  void SetUp() override {
    auto opened = DB::Open(DbPath(), secrets_);
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
  }

  std::filesystem::path DbPath() const { return tmp_.path() / "data" / "quorlin.db"; }

  // Runs a statement that must succeed (fixtures set up through raw SQL).
  void MustExec(std::string_view sql, const Params& params = {}) {
    auto r = db_->Exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }

  moxel::testing::MemorySecretStore secrets_;
  std::unique_ptr<DB> db_;
};

}  // namespace moxel::db
