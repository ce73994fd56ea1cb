// Connection-key storage of DatabaseService: three keys per connection
// (master, transport, auth), each with its current and old value, stored as
// Base64 text in host_conn_key.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <exception>

#include "base/base64.h"
#include "base/logging.h"
#include "device/db/database_service.h"
#include "device/db/stored_setting_names.h"
#include "device/db/table_host_conn_key_sqlite.h"

namespace oxa {

using db::DB_ACCESS_FAILED;
using db::DB_ACCESS_NORECORD;
using db::DB_ACCESS_SUCCEED;

namespace db {

// One step of a grouped save.
struct KeyStoreStep {
  // True writes key_value and inserts the row when it is absent. False writes last_expired_value
  // by update alone, so that step needs a row that already exists.
  bool current;          // store current, or store old
  const char* key_name;  // kTransportKeyName or kAuthKeyName
  const char* label;     // "transport" or "auth", for the error line
  // Borrowed, not copied: the string must outlive the RunKeyGroupLocked call. The group saves
  // point it at their own reference parameters, which do.
  const std::string* key;
};

}  // namespace db

namespace {

// Outputs of a load are written also when it fails: empty keys, time 0.
void ClearOutputs(std::string* key, std::string* old_key, int64_t* created,
                  int64_t* updated) {
  // A null pointer means the caller did not ask for that value, so one helper serves loads with
  // different sets of outputs.
  if (key) key->clear();
  if (old_key) old_key->clear();
  if (created) *created = 0;
  if (updated) *updated = 0;
}

// A stored text that is not Base64 is a damaged file: a failed load.
bool DecodeStored(const std::string& text, std::string* bytes) {
  if (base::Base64Decode(text, bytes)) return true;
  LOG(INFO) << "DatabaseService: stored key is not Base64 text";
  return false;
}

}  // namespace

// Tries an update first and inserts only when no row matched. The caller holds the lock and has
// checked available(), because conn_key_table_ is used here without a test.
int32_t DatabaseService::StoreCurrentKeyLocked(const char* operation,
                                               uint64_t connection_id,
                                               const char* key_name,
                                               const std::string& key) {
  if (key.empty()) {
    // Update leaves an empty text's column alone, so the stored key stays.
    LOG(WARNING) << operation << ", empty key: stored key kept, connection_id: "
                 << connection_id << ", key_name: " << key_name;
  }
  HostConnKeyInfo row;
  row.conn_id = connection_id;
  row.key_name = key_name;
  // last_expired_value is left empty for the update, so the stored old key survives a change of
  // the current one.
  row.key_value = base::Base64Encode(key);
  int32_t ret = conn_key_table_->Update(row);
  if (ret == DB_ACCESS_NORECORD) {
    // The first save of a key makes its old value equal to its current one.
    row.last_expired_value = row.key_value;
    // Saving A, then B, then C through this path leaves current C and old A: the insert stores A
    // in both columns, and later updates touch only the current one. Moving the old value forward
    // takes an explicit old-key step.
    ret = conn_key_table_->Insert(row);
  }
  return ret;
}

// Same preconditions as StoreCurrentKeyLocked, but without the insert fallback: a missing row
// comes back as DB_ACCESS_NORECORD, so an old key is never stored by this path for a key that has
// no row.
int32_t DatabaseService::StoreOldKeyLocked(const char* operation,
                                           uint64_t connection_id,
                                           const char* key_name,
                                           const std::string& key) {
  if (key.empty()) {
    LOG(WARNING) << operation << ", empty key: stored old key kept, connection_id: "
                 << connection_id << ", key_name: " << key_name;
  }
  HostConnKeyInfo row;
  row.conn_id = connection_id;
  row.key_name = key_name;
  // key_value stays empty here, which makes the update leave the current key as it is.
  row.last_expired_value = base::Base64Encode(key);
  return conn_key_table_->Update(row);
}

// Runs the steps in list order inside one transaction and stops at the first that does not
// succeed, returning that step's result. It takes no lock because the caller already holds the
// non-recursive one.
int32_t DatabaseService::RunKeyGroupLocked(const char* operation, uint64_t connection_id,
                                           const std::vector<db::KeyStoreStep>& steps) {
  try {
    // The transaction begins in this constructor, and its destructor rolls back unless commit()
    // was reached, so both the early return and an exception undo the earlier steps.
    SQLite::Transaction transaction(*db_);
    for (const db::KeyStoreStep& step : steps) {
      const int32_t ret =
          step.current ? StoreCurrentKeyLocked(operation, connection_id, step.key_name, *step.key)
                       : StoreOldKeyLocked(operation, connection_id, step.key_name, *step.key);
      if (ret != DB_ACCESS_SUCCEED) {
        LOG(INFO) << operation << ", save " << step.label
                  << " key failed, connection_id: " << connection_id << ", ret: " << ret;
        return ret;  // the transaction rolls back
      }
    }
    // Nothing is kept before this point. If the transport step succeeds and the auth step returns
    // -1, the transport row goes back to its former content.
    transaction.commit();
    return DB_ACCESS_SUCCEED;
  } catch (const std::exception& e) {
    // Reached when beginning, committing or a step throws; the exception is turned into -1 so that
    // callers of the group saves see only result codes.
    LOG(INFO) << operation << ", transaction error: " << e.what()
              << ", connection_id: " << connection_id;
    return DB_ACCESS_FAILED;
  }
}

// Shared body of the single-key loads. It tests availability itself, which is why those loads only
// take the lock before calling it. Null outputs are skipped.
int32_t DatabaseService::LoadKeyRowLocked(uint64_t connection_id, const char* key_name,
                                          std::string* key, std::string* old_key,
                                          int64_t* created, int64_t* updated) {
  ClearOutputs(key, old_key, created, updated);
  if (!available()) return DB_ACCESS_FAILED;
  HostConnKeyInfo row;
  const int32_t ret = conn_key_table_->Select(connection_id, key_name, &row);
  // A missing row passes through as DB_ACCESS_NORECORD with the outputs already cleared, so
  // callers can tell it from a failure.
  if (ret != DB_ACCESS_SUCCEED) return ret;
  std::string key_bytes;
  std::string old_bytes;
  // Only the requested texts are decoded, so a damaged old key does not fail a load of the current
  // key alone. Decoding goes into locals first: if the second text is bad, the first is not handed
  // out either.
  if ((key && !DecodeStored(row.key_value, &key_bytes)) ||
      (old_key && !DecodeStored(row.last_expired_value, &old_bytes))) {
    return DB_ACCESS_FAILED;
  }
  if (key) key->swap(key_bytes);
  if (old_key) old_key->swap(old_bytes);
  if (created) *created = row.created;
  if (updated) *updated = row.updated;
  return DB_ACCESS_SUCCEED;
}

int32_t DatabaseService::SaveMasterKey(uint64_t connection_id, const std::string& key) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  // Tested after the lock is taken, since a failed re-key makes the service unavailable; a test
  // made before locking could be out of date by the time the table is used.
  if (!available()) return DB_ACCESS_FAILED;
  // No transaction is opened for a single key: the update and the insert are alternatives, so at
  // most one statement changes a row.
  return StoreCurrentKeyLocked("DatabaseService::SaveMasterKey", connection_id,
                               kMasterKeyName, key);
}

int32_t DatabaseService::SaveTransportKey(uint64_t connection_id, const std::string& key) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!available()) return DB_ACCESS_FAILED;
  return StoreCurrentKeyLocked("DatabaseService::SaveTransportKey", connection_id,
                               kTransportKeyName, key);
}

int32_t DatabaseService::SaveAuthKey(uint64_t connection_id, const std::string& key) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!available()) return DB_ACCESS_FAILED;
  return StoreCurrentKeyLocked("DatabaseService::SaveAuthKey", connection_id,
                               kAuthKeyName, key);
}

int32_t DatabaseService::SaveCurrentKey(uint64_t connection_id,
                                        const std::string& transport_key,
                                        const std::string& auth_key) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!available()) return DB_ACCESS_FAILED;
  // Two current-key steps only, so the old values of existing rows stay; for a new connection the
  // inserts fill them with the same keys.
  return RunKeyGroupLocked(
      "DatabaseService::SaveCurrentKey", connection_id,
      {{true, kTransportKeyName, "transport", &transport_key},
       {true, kAuthKeyName, "auth", &auth_key}});
}

int32_t DatabaseService::SaveOldKey(uint64_t connection_id,
                                    const std::string& old_transport_key,
                                    const std::string& old_auth_key) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!available()) return DB_ACCESS_FAILED;
  // Neither step can create a row. With a transport row but no auth row, the first update
  // succeeds, the second returns -2 and the first is rolled back.
  return RunKeyGroupLocked(
      "DatabaseService::SaveOldKey", connection_id,
      {{false, kTransportKeyName, "transport", &old_transport_key},
       {false, kAuthKeyName, "auth", &old_auth_key}});
}

int32_t DatabaseService::SaveAllKey(uint64_t connection_id,
                                    const std::string& transport_key,
                                    const std::string& auth_key) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!available()) return DB_ACCESS_FAILED;
  // The current steps must come first because they create the rows that the old steps update. With
  // the old steps in front, a new connection would get -2 and store nothing. For existing rows the
  // last two steps matter: without them the old columns would keep their earlier keys.
  return RunKeyGroupLocked(
      "DatabaseService::SaveAllKey", connection_id,
      {{true, kTransportKeyName, "transport", &transport_key},
       {true, kAuthKeyName, "auth", &auth_key},
       {false, kTransportKeyName, "transport", &transport_key},
       {false, kAuthKeyName, "auth", &auth_key}});
}

int32_t DatabaseService::LoadMasterKey(uint64_t connection_id, std::string* key) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  return LoadKeyRowLocked(connection_id, kMasterKeyName, key, nullptr, nullptr, nullptr);
}

int32_t DatabaseService::LoadMasterKeyCreateTime(uint64_t connection_id, uint64_t /*unused*/,
                                                 int64_t* create_time) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  // Asks for no key text, so nothing is decoded and the time can be read even when the stored text
  // is damaged.
  return LoadKeyRowLocked(connection_id, kMasterKeyName, nullptr, nullptr, create_time,
                          nullptr);
}

int32_t DatabaseService::LoadTransportKey(uint64_t connection_id, std::string* key,
                                          std::string* old_key, int64_t* update_time) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  return LoadKeyRowLocked(connection_id, kTransportKeyName, key, old_key, nullptr,
                          update_time);
}

int32_t DatabaseService::LoadTransportKey(uint64_t connection_id, std::string* key) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  return LoadKeyRowLocked(connection_id, kTransportKeyName, key, nullptr, nullptr, nullptr);
}

int32_t DatabaseService::LoadAuthKey(uint64_t connection_id, std::string* key,
                                     std::string* old_key) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  return LoadKeyRowLocked(connection_id, kAuthKeyName, key, old_key, nullptr, nullptr);
}

int32_t DatabaseService::LoadAuthKey(uint64_t connection_id, std::string* key) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  return LoadKeyRowLocked(connection_id, kAuthKeyName, key, nullptr, nullptr, nullptr);
}

int32_t DatabaseService::LoadOldTransportKey(uint64_t connection_id, std::string* old_key) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  // The current key is not requested, so its text is neither decoded nor able to fail this load.
  return LoadKeyRowLocked(connection_id, kTransportKeyName, nullptr, old_key, nullptr,
                          nullptr);
}

int32_t DatabaseService::LoadOldAuthKey(uint64_t connection_id, std::string* old_key) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  return LoadKeyRowLocked(connection_id, kAuthKeyName, nullptr, old_key, nullptr, nullptr);
}

int32_t DatabaseService::LoadTransportKeyUpdateTime(uint64_t connection_id,
                                                    int64_t* update_time) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  // The time comes from the row's updated field, whereas the master key's creation time comes from
  // created.
  return LoadKeyRowLocked(connection_id, kTransportKeyName, nullptr, nullptr, nullptr,
                          update_time);
}

int32_t DatabaseService::LoadAllKey(uint64_t connection_id, std::string* master_key,
                                    std::string* transport_key,
                                    std::string* old_transport_key,
                                    int64_t* transport_update_time, std::string* auth_key,
                                    std::string* old_auth_key) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  // Clearing comes before the availability test, so an unavailable service also leaves empty keys
  // and time 0.
  ClearOutputs(master_key, nullptr, nullptr, nullptr);
  ClearOutputs(transport_key, old_transport_key, nullptr, transport_update_time);
  ClearOutputs(auth_key, old_auth_key, nullptr, nullptr);
  if (!available()) return DB_ACCESS_FAILED;
  HostConnKeyInfo master;
  HostConnKeyInfo transport;
  HostConnKeyInfo auth;
  // A connection without rows gives 0 and empty keys: "no stored keys".
  const int32_t ret = conn_key_table_->Select(connection_id, &master, &transport, &auth);
  if (ret != DB_ACCESS_SUCCEED) return ret;
  // All five texts are decoded before any output is written: if the last one is damaged, the
  // caller still gets five empty keys, not a partial set.
  std::string bytes[5];
  if (!DecodeStored(master.key_value, &bytes[0]) ||
      !DecodeStored(transport.key_value, &bytes[1]) ||
      !DecodeStored(transport.last_expired_value, &bytes[2]) ||
      !DecodeStored(auth.key_value, &bytes[3]) ||
      !DecodeStored(auth.last_expired_value, &bytes[4])) {
    return DB_ACCESS_FAILED;
  }
  // Unlike LoadKeyRowLocked, the writes from here on dereference the outputs without a null test,
  // so a successful load needs all six pointers to be valid.
  master_key->swap(bytes[0]);
  transport_key->swap(bytes[1]);
  old_transport_key->swap(bytes[2]);
  *transport_update_time = transport.updated;
  auth_key->swap(bytes[3]);
  old_auth_key->swap(bytes[4]);
  return DB_ACCESS_SUCCEED;
}

int32_t DatabaseService::DeleteHostConnKey(uint64_t connection_id) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  if (!available()) return DB_ACCESS_FAILED;
  // Passes no key name: the deletion is by connection id alone, and only the key table is called.
  return conn_key_table_->Delete(connection_id);
}

}  // namespace oxa
