#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite_handle.h"
#include "tarnex/testing/store_fixture.h"

namespace tarnex_store::detail {
namespace {

using testing::must;
using testing::RawDb;

class StatementCacheTest : public ::testing::Test {
 protected:
  StatementCacheTest() : file_(dir_.path() / "cache.db"), conn_(must(Connection::open(file_.string(), {}))) {
    must(conn_->exec("CREATE TABLE t (x INTEGER UNIQUE); INSERT INTO t VALUES (1), (2), (3);"));
  }

  // The rest of a query's rows.
  static std::vector<std::int64_t> rest(Statement& stmt) {
    std::vector<std::int64_t> out;
    while (must(stmt.step())) out.push_back(must(stmt.int64(0)));
    return out;
  }

  std::vector<std::int64_t> all(const char* sql) {
    auto stmt = must(Statement::prepare(*conn_, sql));
    return rest(stmt);
  }

  tarnex_testing::TempDir dir_;
  std::filesystem::path file_;
  std::unique_ptr<Connection> conn_;
};

constexpr const char* kSelect = "SELECT x FROM t ORDER BY x";

TEST_F(StatementCacheTest, TextAskedForAgainWhileInUseGetsItsOwnStatement) {
  {
    auto outer = must(Statement::prepare(*conn_, kSelect));
    ASSERT_TRUE(must(outer.step()));
    EXPECT_EQ(must(outer.int64(0)), 1);
    // The same text inside the outer loop starts from the first row and leaves the outer
    // statement where it stood.
    EXPECT_EQ(all(kSelect), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(rest(outer), (std::vector<std::int64_t>{2, 3}));
  }
  EXPECT_EQ(conn_->statements().size(), 1u);
  // Half-read and given back: the next user starts from the first row again.
  {
    auto half = must(Statement::prepare(*conn_, kSelect));
    ASSERT_TRUE(must(half.step()));
  }
  EXPECT_EQ(all(kSelect), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(StatementCacheTest, KeptStatementHoldsNoLockAndNoValue) {
  {
    auto half = must(Statement::prepare(*conn_, kSelect));
    ASSERT_TRUE(must(half.step()));
  }
  // A read left open would keep another connection from committing.
  RawDb other(file_);
  sqlite3_busy_timeout(other.raw(), 0);
  other.exec("INSERT INTO t VALUES (4)");

  constexpr const char* kInsert = "INSERT INTO t (x) VALUES (?1)";
  auto first = must(prepare_bound(*conn_, kInsert, std::int64_t{5}));
  EXPECT_EQ(must(first.execute()), 1);
  // A statement given back keeps nothing of its last binding: unbound, it inserts NULL.
  auto unbound = must(Statement::prepare(*conn_, kInsert));
  EXPECT_EQ(must(unbound.execute()), 1);
  EXPECT_EQ(other.scalar("SELECT count(*) FROM t WHERE x IS NULL"), "1");
}

TEST_F(StatementCacheTest, StatementWorksAgainAfterAFailure) {
  constexpr const char* kInsert = "INSERT INTO t (x) VALUES (?1)";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto repeated = must(prepare_bound(*conn_, kInsert, std::int64_t{1}));
    const auto failed = repeated.execute();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), StoreError::Kind::ConstraintViolation);
  }
  auto fresh = must(prepare_bound(*conn_, kInsert, std::int64_t{7}));
  EXPECT_EQ(must(fresh.execute()), 1);
  // A statement that failed to prepare leaves nothing behind.
  EXPECT_FALSE(Statement::prepare(*conn_, "SELECT nothing FROM nowhere").has_value());
  EXPECT_EQ(all("SELECT x FROM t WHERE x > 3 ORDER BY x"), (std::vector<std::int64_t>{7}));
}

TEST_F(StatementCacheTest, CacheStaysBoundedAndEvictedTextsStillWork) {
  for (std::size_t i = 0; i < StatementCache::kCapacity + 6; ++i) {
    const std::string sql = "SELECT x + " + std::to_string(i) + " FROM t WHERE x = 1";
    EXPECT_EQ(all(sql.c_str()), (std::vector<std::int64_t>{1 + static_cast<std::int64_t>(i)}));
  }
  EXPECT_EQ(conn_->statements().size(), StatementCache::kCapacity);
  EXPECT_EQ(all("SELECT x + 0 FROM t WHERE x = 1"), (std::vector<std::int64_t>{1}));
}

}  // namespace
}  // namespace tarnex_store::detail
