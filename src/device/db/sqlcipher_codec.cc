/*
 * Wraps the SQLCipher and SQLite C calls that work on a raw handle, and copies SQLite's message
 * into a string when one fails. ProveKeyOnFile stands apart: it opens, keys, reads and closes a
 * connection of its own, so the caller's connection is not touched.
 */
#include "device/db/sqlcipher_codec.h"

// SQLCipher's header, never the plain one: it declares the codec entry points.
#include <sqlcipher/sqlite3.h>

#ifndef SQLITE_HAS_CODEC
#error "the database needs SQLCipher's sqlite3.h with SQLITE_HAS_CODEC"
#endif

namespace oxa::db {

// SQLITE_OK means only that the key was accepted for use. SQLCipher finds a wrong key at the first
// read of the file, which is why ProveKeyOnFile goes on to query.
int CodecSetKey(sqlite3* handle, const std::string& key, std::string* error) {
  int rc = sqlite3_key(handle, key.data(), static_cast<int>(key.size()));
  if (rc != SQLITE_OK) *error = sqlite3_errmsg(handle);
  return rc;
}

int CodecRekey(sqlite3* handle, const std::string& key, std::string* error) {
  int rc = sqlite3_rekey(handle, key.data(), static_cast<int>(key.size()));
  if (rc != SQLITE_OK) *error = sqlite3_errmsg(handle);
  return rc;
}

bool ExecOnHandle(sqlite3* handle, const char* sql, std::string* error) {
  char* message = nullptr;
  int rc = sqlite3_exec(handle, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return true;
  *error = message != nullptr ? message : sqlite3_errmsg(handle);
  // The message belongs to SQLite's allocator and is freed only after the copy above; freeing null
  // does nothing.
  sqlite3_free(message);
  return false;
}

std::string MainFilePath(sqlite3* handle) {
  const char* path = sqlite3_db_filename(handle, "main");
  // An in-memory or temporary database has no file and gives an empty string.
  return path != nullptr ? path : "";
}

bool ProveKeyOnFile(const std::string& path, const std::string& key,
                    std::string* error) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  bool proven = false;
  if (rc != SQLITE_OK) {
    *error = handle != nullptr ? sqlite3_errmsg(handle) : "cannot open";
  } else if (sqlite3_key(handle, key.data(), static_cast<int>(key.size())) !=
             SQLITE_OK) {
    *error = sqlite3_errmsg(handle);
  } else {
    sqlite3_stmt* statement = nullptr;
    // Reading sqlite_master forces the first page to be decrypted. count(*) yields one row even
    // for an empty schema, so SQLITE_ROW is the expected result.
    rc = sqlite3_prepare_v2(handle, "SELECT count(*) FROM sqlite_master", -1,
                            &statement, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(statement);
    proven = rc == SQLITE_ROW;
    if (!proven) *error = sqlite3_errmsg(handle);
    // Finalized after the error text is copied and before the close, because sqlite3_close refuses
    // a handle with open statements.
    sqlite3_finalize(statement);
  }
  // Reached on failed opens too, since SQLite usually returns a handle even then; closing null
  // does nothing.
  sqlite3_close(handle);
  return proven;
}

}  // namespace oxa::db
