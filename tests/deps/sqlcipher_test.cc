// SQLCipher is the process's only SQLite, reached both directly and through
// SQLiteC++; a database written under a key is unreadable without it.
#include <sqlite3.h>  // SQLCipher's, with the codec calls (SQLITE_HAS_CODEC)

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr char kFile[] = "keyed.db";
constexpr char kKey[] = "correct horse";
constexpr char kSecretRow[] = "plain-text-marker";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opens the file, applies the key when given, and runs one statement.
int Exec(const char* key, const char* sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(kFile, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK && key != nullptr) {
    rc = sqlite3_key(db, key, static_cast<int>(std::string(key).size()));
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc;
}

TEST(SqlcipherTest, KeyedFileIsUnreadableWithoutTheKey) {
  ASSERT_EQ(Exec(kKey, "CREATE TABLE t(v TEXT);"
                       "INSERT INTO t VALUES('plain-text-marker');"),
            SQLITE_OK);

  const std::string raw = ReadFile(kFile);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(raw.find(kSecretRow), std::string::npos);

  EXPECT_EQ(Exec(nullptr, "SELECT count(*) FROM t;"), SQLITE_NOTADB);
  EXPECT_EQ(Exec("wrong key", "SELECT count(*) FROM t;"), SQLITE_NOTADB);

  // SQLiteC++ over the same library reads it once the key is applied.
  SQLite::Database db(kFile, SQLite::OPEN_READWRITE);
  ASSERT_EQ(sqlite3_key(db.getHandle(), kKey, sizeof(kKey) - 1), SQLITE_OK);
  SQLite::Statement select(db, "SELECT v FROM t");
  ASSERT_TRUE(select.executeStep());
  EXPECT_EQ(select.getColumn(0).getString(), kSecretRow);
}

TEST(SqlcipherTest, OnlySqlcipherIsLoaded) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA cipher_version;", -1, &stmt, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW) << "not SQLCipher";
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  const std::string maps = ReadFile("/proc/self/maps");
  EXPECT_NE(maps.find("libsqlcipher"), std::string::npos);
  EXPECT_EQ(maps.find("libsqlite3"), std::string::npos) << "two SQLite copies in one process";
}

}  // namespace
