// The SQLCipher codec calls on a raw connection handle. Only the .cc file
// sees SQLCipher's own sqlite3.h, where sqlite3_key and sqlite3_rekey are
// declared. Keys are passed as their bytes, never logged, and never put in
// an error text.
#ifndef DEVICE_DB_SQLCIPHER_CODEC_H_
#define DEVICE_DB_SQLCIPHER_CODEC_H_

#include <string>

struct sqlite3;

namespace oxa::db {

// sqlite3_key with the bytes of |key|; on a nonzero result |error| gets
// SQLite's message.
int CodecSetKey(sqlite3* handle, const std::string& key, std::string* error);

// sqlite3_rekey with the bytes of |key|, likewise.
int CodecRekey(sqlite3* handle, const std::string& key, std::string* error);

// sqlite3_exec of |sql|; false with SQLite's error text in |error|.
bool ExecOnHandle(sqlite3* handle, const char* sql, std::string* error);

// The file of the connection's main database, as an absolute path.
std::string MainFilePath(sqlite3* handle);

// Opens |path| read-only on a second connection (never creating it), keys it
// with |key| and reads the schema. True only when the file opens and reads
// under |key|.
bool ProveKeyOnFile(const std::string& path, const std::string& key,
                    std::string* error);

}  // namespace oxa::db

#endif  // DEVICE_DB_SQLCIPHER_CODEC_H_
