// DatabaseService: the schema as an outside reader sees it, keys and
// re-keys checked with the sqlcipher tool, file paths, schema version rules
// and host information.
#include "device/db/database_service.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "base/logging.h"
#include "device/db/db_file_path.h"
#include "device/db/db_test_util.h"
#include "device/db/stored_setting_names.h"
#include "device/db/table_host_bootstrap_sqlite.h"
#include "engine/parameter_item.h"

namespace oxa {
namespace {

using db_test::FileExists;
using db_test::FileSize;
using db_test::OpenSide;
using db_test::ReadFile;
using db_test::RunSqlcipher;
using db_test::RunTool;
using db_test::Sha256OfFile;
using db_test::WriteFile;

constexpr char kKey[] = "first-key-0123";
constexpr char kKey2[] = "second-key-4567";
// Looked for as a substring of the tool's output, so these tests depend on the exact wording that
// sqlcipher prints when it cannot decrypt a file.
constexpr char kNotADatabase[] = "file is encrypted or is not a database";

// The schema test compares the listing's size with this array as well as each name, so a table
// added to the main database fails the test until it is named here. host_bootstrap is left out
// because it is checked in a plain file of its own.
const char* const kMainTables[] = {"host_config", "host_conn",   "host_conn_key",
                                   "next_hop",    "policy_rule", "policy_set",
                                   "property",    "test_key"};

// The fixture's texts by table name, each turned into the form SQLite keeps:
// "CREATE TABLE " and everything after the "if not exists" clause.
std::map<std::string, std::string> ExpectedSchema() {
  std::map<std::string, std::string> schema;
  std::istringstream lines(ReadFile(OXA_DB_SCHEMA_FIXTURE));
  std::string line;
  while (std::getline(lines, line)) {
    // Blank lines and SQL comment lines carry no statement. The rest is read line by line, so a
    // fixture statement has to stand whole on one line.
    if (line.empty() || line.rfind("--", 0) == 0) continue;
    // The search is case sensitive, so both spellings of the clause are tried. A line with neither
    // adds nothing to the map and shows up later as a wrong count.
    for (const char* clause : {"if not exists ", "IF NOT EXISTS "}) {
      const size_t at = line.find(clause);
      if (at == std::string::npos) continue;
      const std::string rest = line.substr(at + std::string(clause).size());
      // The name runs to the first space, so the fixture needs a space between the table name and
      // its opening bracket.
      std::string name = rest.substr(0, rest.find(' '));
      // Backquotes are cut from the map key only: "`property`" has 10 characters, and substr(1, 8)
      // leaves "property". The text in rest keeps its quotes, since SQLite stores the statement as
      // it was written.
      if (name.front() == '`') name = name.substr(1, name.size() - 2);
      schema[name] = "CREATE TABLE " + rest;
    }
  }
  return schema;
}

// "name|sql" lines of the tool's listing.
std::map<std::string, std::string> ParseListing(const std::string& output) {
  std::map<std::string, std::string> tables;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // Only the first bar splits, so bars inside the SQL stay in the value. A line without a bar is
    // dropped, which means that only the first line of a multi-line statement would be kept.
    const size_t bar = line.find('|');
    if (bar != std::string::npos) tables[line.substr(0, bar)] = line.substr(bar + 1);
  }
  return tables;
}

// sqlite_master also lists internal tables such as sqlite_sequence under type 'table', so those
// would count towards the size check too.
constexpr char kListTables[] =
    "SELECT name, sql FROM sqlite_master WHERE type='table' ORDER BY name;";

// The exit code alone is not enough: the expected table must also be in the listing, so a readable
// but empty database does not pass as the service's file.
bool ToolReadsTables(const std::string& file, const std::string& key) {
  const db_test::ToolResult r = RunSqlcipher(file, key, kListTables);
  return r.exit_code == 0 && ParseListing(r.output).count("host_conn_key") == 1;
}

std::set<std::string> DirectoryEntries(const std::string& path) {
  std::set<std::string> entries;
  // A directory that cannot be opened gives an empty set, the same as no entries. Otherwise "."
  // and ".." are in the set, which does no harm when two snapshots are compared.
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) entries.insert(entry->d_name);
    entries.erase("debug.log");  // the log may start during the test
    ::closedir(dir);
  }
  return entries;
}

// Returns the stored text as it is, without parsing it, so a test can tell "abc" or "-3" from a
// number. The result is empty when there is no version row.
std::string StoredVersion(const std::string& file, const std::string& key) {
  db_test::ToolResult r = RunSqlcipher(
      file, key, "SELECT attr_value FROM property WHERE attr_name='oxad.database.version';");
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

TEST(DatabaseSchemaTest, MainAndBootstrapTablesAsTheOutsideReadersSeeThem) {
  const std::string file = db_test::TestFile();
  const db_test::DebugLogWatch log;
  const std::map<std::string, std::string> expected = ExpectedSchema();
  // Nine is the eight tables of kMainTables plus host_bootstrap. Checking it first keeps a fixture
  // that was read badly from showing up as a schema mismatch.
  ASSERT_EQ(expected.size(), 9u);
  {
    // Nothing is saved here: constructing the service must be enough to create every table. The
    // scope closes its connection before the tool opens the file.
    DatabaseService service(file, kKey);
    ASSERT_TRUE(service.IsAvailable());
  }
  const db_test::ToolResult main_listing = RunSqlcipher(file, kKey, kListTables);
  ASSERT_EQ(main_listing.exit_code, 0) << main_listing.output;
  const std::map<std::string, std::string> main_tables = ParseListing(main_listing.output);
  ASSERT_EQ(main_tables.size(), std::size(kMainTables)) << main_listing.output;
  for (const char* name : kMainTables) {
    SCOPED_TRACE(name);
    ASSERT_EQ(main_tables.count(name), 1u);
    // The whole statement text is compared, so even a change of spacing or letter case in a CREATE
    // TABLE is a failure.
    EXPECT_EQ(main_tables.at(name), expected.at(name));
  }
  // A plain SQLite file begins with these 16 bytes, the last one a NUL. The explicit length is
  // needed because a string built from the literal alone would stop before the NUL and hold 15. An
  // encrypted file must not show this header.
  EXPECT_NE(ReadFile(file).substr(0, 16), std::string("SQLite format 3\0", 16));

  const std::string bootstrap_file = db_test::TestFile(".bootstrap.db");
  {
    SQLite::Database bootstrap_db(bootstrap_file,
                                  SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // No statement here creates the table, so the handler has to do it by itself on a new file.
    // The database is opened without a key, as the plain sqlite3 tool below must be able to read
    // it.
    db::TableHostBootstrapSqlite bootstrap(&bootstrap_db, db::kHostBootstrapTableName);
    ASSERT_EQ(bootstrap.Insert(kBootstrapHostIdAttr, "4294967294"), 0);
    ASSERT_EQ(bootstrap.Insert(kBootstrapProvisionStatusAttr, "Provisioned"), 0);
  }
  const db_test::ToolResult plain =
      RunTool("sqlite3", bootstrap_file,
              std::string(kListTables) +
                  "\nSELECT attr_name, attr_value FROM host_bootstrap ORDER BY attr_name;\n");
  ASSERT_EQ(plain.exit_code, 0) << plain.output;
  // Both SELECTs print two columns joined by a bar, so one map takes the table listing and the
  // attribute rows together.
  const std::map<std::string, std::string> rows = ParseListing(plain.output);
  EXPECT_EQ(rows.at("host_bootstrap"), expected.at("host_bootstrap"));
  EXPECT_EQ(rows.at(kBootstrapHostIdAttr), "4294967294");
  EXPECT_EQ(rows.at(kBootstrapProvisionStatusAttr), "Provisioned");
  // One table and two attributes; anything more would be an extra table or a stray row.
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(ReadFile(bootstrap_file).substr(0, 16),
            std::string("SQLite format 3\0", 16));
}

TEST(DatabaseKeyTest, KeysRekeysAndTheirRefusals) {
  const std::string file = db_test::TestFile();
  const db_test::DebugLogWatch log;
  // A new file takes the key; the tool needs exactly that key.
  {
    DatabaseService service(file, kKey);
    ASSERT_TRUE(service.IsAvailable());
    // This row is the marker that shows, after each re-key, that the data is still readable and
    // not just the schema.
    ASSERT_EQ(service.SaveMasterKey(1, "m"), 0);
  }
  EXPECT_TRUE(ToolReadsTables(file, kKey));
  // Without any key the tool cannot read it either.
  EXPECT_NE(RunSqlcipher(file, "", kListTables).output.find(kNotADatabase), std::string::npos);

  // A different key leaves the service unavailable and the file untouched.
  const std::string digest = Sha256OfFile(file);
  {
    DatabaseService wrong(file, kKey2);
    EXPECT_FALSE(wrong.IsAvailable());
    std::string key;
    // On an unavailable service loads and saves return -1 and a re-key returns -4, so callers get
    // an error code and need not test IsAvailable() first.
    EXPECT_EQ(wrong.LoadMasterKey(1, &key), -1);
    EXPECT_EQ(wrong.SaveMasterKey(1, "x"), -1);
    EXPECT_EQ(wrong.ReplaceKey(kKey2), -4);
  }
  EXPECT_EQ(Sha256OfFile(file), digest);

  // Re-key: afterwards only the new key opens the file.
  {
    DatabaseService service(file, kKey);
    ASSERT_TRUE(service.IsAvailable());
    ASSERT_EQ(service.ReplaceKey(kKey2), 0);
    // The re-key must leave this same object usable: the marker row is read through it first, and
    // only then through a fresh service.
    EXPECT_TRUE(service.IsAvailable());
    std::string key;
    EXPECT_EQ(service.LoadMasterKey(1, &key), 0);
    EXPECT_EQ(key, "m");
  }
  const db_test::ToolResult old_key = RunSqlcipher(file, kKey, kListTables);
  EXPECT_NE(old_key.output.find(kNotADatabase), std::string::npos) << old_key.output;
  EXPECT_TRUE(ToolReadsTables(file, kKey2));
  EXPECT_FALSE(DatabaseService(file, kKey).IsAvailable());
  {
    DatabaseService service(file, kKey2);
    ASSERT_TRUE(service.IsAvailable());
    std::string key;
    EXPECT_EQ(service.LoadMasterKey(1, &key), 0);
    EXPECT_EQ(key, "m");
  }

  // An empty re-key is refused and ends the service; the file keeps its key.
  {
    DatabaseService service(file, kKey2);
    ASSERT_TRUE(service.IsAvailable());
    EXPECT_EQ(service.ReplaceKey(""), -4);
    EXPECT_FALSE(service.IsAvailable());
  }
  // Both the tool and a new service are asked, since the service object that refused the empty key
  // can no longer show the state of the file.
  EXPECT_TRUE(ToolReadsTables(file, kKey2));
  EXPECT_TRUE(DatabaseService(file, kKey2).IsAvailable());

  // An empty key never reaches the codec: nothing is written.
  {
    DatabaseService service(db_test::TestFile(".empty_key.db"), "");
    EXPECT_FALSE(service.IsAvailable());
  }
  EXPECT_EQ(FileSize(db_test::TestFile(".empty_key.db")), 0);
}

TEST(DatabaseKeyTest, FilesThatCannotOpenLeaveTheServiceUnavailable) {
  // Two kinds of file that the key cannot open: one that is no database at all, and one that is a
  // valid but unencrypted database. Both must be refused at the key step and left as they were.
  const std::string garbage = db_test::TestFile(".garbage.db");
  WriteFile(garbage, std::string(4096, 'x'));
  const std::string plain = db_test::TestFile(".plain.db");
  { SQLite::Database(plain, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec("CREATE TABLE t (a)"); }
  for (const std::string& file : {garbage, plain}) {
    SCOPED_TRACE(file);
    const std::string digest = Sha256OfFile(file);
    // A watch of its own for each file, so that the expected count of one holds in both rounds.
    const db_test::DebugLogWatch log;
    EXPECT_FALSE(DatabaseService(file, kKey).IsAvailable());
    EXPECT_EQ(log.Count("set key error"), 1);
    EXPECT_EQ(Sha256OfFile(file), digest);
  }
  const db_test::DebugLogWatch log;
  // SQLite can create a missing file but not a missing directory, so this fails at opening, before
  // any key is set, and logs a different message from the two files above.
  EXPECT_FALSE(DatabaseService("no_such_directory/x.db", kKey).IsAvailable());
  EXPECT_EQ(log.Count("SQLite::Exception: unable to open database file"), 1);
}

// sqlite3_rekey answers 0 without re-keying while another connection reads
// the file; the service must notice and leave the file whole under the old
// key.
TEST(DatabaseKeyTest, RekeyUnderAConcurrentReaderFailsAndKeepsTheOldKey) {
  const std::string file = db_test::TestFile();
  const db_test::DebugLogWatch log;
  {
    DatabaseService service(file, kKey);
    ASSERT_TRUE(service.IsAvailable());
    ASSERT_EQ(service.SaveAuthKey(9, "auth"), 0);
    auto reader = OpenSide(file, kKey);
    // BEGIN alone takes no lock in SQLite. The stepped SELECT takes the shared lock, and the open
    // transaction holds it while the re-key runs.
    reader->exec("BEGIN");
    SQLite::Statement read(*reader, "SELECT count(*) FROM sqlite_master");
    ASSERT_TRUE(read.executeStep());
    EXPECT_EQ(service.ReplaceKey(kKey2), -4);
    // sqlite3_rekey itself said 0 here: the proof is what caught it.
    EXPECT_EQ(log.Count("sqlite3_rekey error"), 0);
    EXPECT_EQ(log.Count("new key not in force on the file"), 1);
    // After a failed re-key the service shuts itself off instead of going on with a connection
    // whose key may not match the file. The calls below therefore return -1 although the file is
    // whole.
    EXPECT_FALSE(service.IsAvailable());
    std::string key;
    EXPECT_EQ(service.LoadAuthKey(9, &key), -1);
    EXPECT_EQ(service.SaveAuthKey(9, "later"), -1);
    // The statement is reset before COMMIT so that no read is pending and the shared lock is
    // really released.
    read.reset();
    reader->exec("COMMIT");
  }
  EXPECT_FALSE(ToolReadsTables(file, kKey2));
  const db_test::ToolResult check = RunSqlcipher(file, kKey, "PRAGMA integrity_check;");
  EXPECT_EQ(check.output, "ok\n");
  // A fresh service under the old key must find "auth", which shows that the refused "later" was
  // not written.
  DatabaseService service(file, kKey);
  ASSERT_TRUE(service.IsAvailable());
  std::string key;
  ASSERT_EQ(service.LoadAuthKey(9, &key), 0);
  EXPECT_EQ(key, "auth");
}

TEST(DatabasePathTest, EmptyRootsAndUnsafeNamesGiveNoFile) {
  const std::string file = db_test::TestFile();
  const db_test::DebugLogWatch log;
  // The path is the root, "/oxa", the name and ".db", with "Server" put before the name for the
  // app server, so both kinds can share a root without sharing a file.
  EXPECT_EQ(DatabaseServiceIf::GetDBFilePath("root", "dev", TolmApplicationType::Device),
            "root/oxadev.db");
  EXPECT_EQ(DatabaseServiceIf::GetDBFilePath("root", "dev", TolmApplicationType::AppServer),
            "root/oxaServerdev.db");
  EXPECT_EQ(DatabaseServiceIf::GetDBFilePath("", "dev", TolmApplicationType::Device), "");
  EXPECT_TRUE(IsSafeDbFileName("sub-process.1"));
  // 7 is outside the enum, and such a value must end the process instead of giving some path.
  // EXPECT_DEATH runs the call in a child process, so this test goes on.
  EXPECT_DEATH(DatabaseServiceIf::GetDBFilePath("root", "dev", static_cast<TolmApplicationType>(7)),
               "Check failed: app_type == TolmApplicationType::AppServer. ");

  // These directories make the unsafe paths real: "../x" would resolve inside "root/oxa.." and
  // "a/b" inside "root/oxaa". Without them the sentinel files could not be written there.
  ASSERT_EQ(::mkdir("root", 0700), 0);
  ASSERT_EQ(::mkdir("root/oxa..", 0700), 0);
  ASSERT_EQ(::mkdir("root/oxaa", 0700), 0);
  // The last name is built with a length of 3, because "a\0b" taken as a C string would end at the
  // NUL and become the safe name "a". Its would_be path is "root/oxaa.db" for the same reason:
  // file calls stop at the NUL.
  const struct {
    std::string name;
    std::string would_be;  // where the unchecked path would point
  } kUnsafe[] = {
      {"../x", "root/oxa../x.db"},      {"a/b", "root/oxaa/b.db"},
      {"a\\b", "root/oxaa\\b.db"},      {"..", "root/oxa...db"},
      {"", "root/oxa.db"},              {"a\x01", "root/oxaa\x01.db"},
      {"a\x7f", "root/oxaa\x7f.db"},    {std::string("a\0b", 3), "root/oxaa.db"},
  };
  for (const auto& c : kUnsafe) {
    SCOPED_TRACE(c.would_be);
    EXPECT_FALSE(IsSafeDbFileName(c.name));
    const std::string path =
        DatabaseServiceIf::GetDBFilePath("root", c.name, TolmApplicationType::Device);
    EXPECT_EQ(path, "");
    // The file is put where the unchecked path would lead, so a removal that skipped the name
    // check would delete it and be noticed.
    WriteFile(c.would_be, "sentinel");
    const std::set<std::string> before = DirectoryEntries(".");
    // The path is empty here. SQLite itself accepts an empty name and opens a temporary database,
    // so the service has to refuse it on its own.
    EXPECT_FALSE(DatabaseService(path, kKey).IsAvailable());
    EXPECT_EQ(DirectoryEntries("."), before);
    // A refused name counts as nothing to remove and returns true, so the result does not tell
    // whether a file was deleted. The sentinel does.
    EXPECT_TRUE(DatabaseServiceIf::RmDBFile("root", c.name, TolmApplicationType::Device));
    EXPECT_EQ(ReadFile(c.would_be), "sentinel");
  }
  EXPECT_TRUE(DatabaseServiceIf::RmDBFile("", "dev", TolmApplicationType::Device));

  // A safe name is removed; a missing file is no error.
  WriteFile("root/oxadev.db", "x");
  EXPECT_TRUE(DatabaseServiceIf::RmDBFile("root", "dev", TolmApplicationType::Device));
  EXPECT_FALSE(FileExists("root/oxadev.db"));
  EXPECT_TRUE(DatabaseServiceIf::RmDBFile("root", "dev", TolmApplicationType::Device));
}

TEST(DatabaseVersionTest, StoredVersionsDecideTheCheck) {
  const std::string file = db_test::TestFile();
  const db_test::DebugLogWatch log;
  // A missing or unreadable version counts as a new file and is set to "1". A readable number
  // other than 1 is refused and left as stored. 4294967297 is 2^32 + 1, which would pass as 1 if
  // it were cut to 32 bits.
  const struct {
    const char* stored;  // nullptr: no version row
    bool usable;
    const char* after;
  } kCases[] = {
      {nullptr, true, "1"}, {"abc", true, "1"}, {"1", true, "1"},
      {"2", false, "2"},    {"-3", false, "-3"}, {"4294967297", false, "4294967297"},
  };
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored ? c.stored : "(no row)");
    // Each case has its own file, ".1.db" to ".6.db", so a version written in one round cannot
    // decide the next.
    const std::string version_file = db_test::TestFile("." + std::to_string(++round) + ".db");
    { ASSERT_TRUE(DatabaseService(version_file, kKey).IsAvailable()); }
    // The service opened just before has already created the property table, so the tool can
    // insert a row that the service itself would not write.
    if (c.stored != nullptr) {
      ASSERT_EQ(RunSqlcipher(version_file, kKey,
                             std::string("INSERT INTO property (attr_name, attr_value) "
                                         "VALUES ('oxad.database.version', '") +
                                 c.stored + "');")
                    .exit_code,
                0);
    }
    DatabaseService service(version_file, kKey);
    // Opening does not judge the version: the service is available even for "2", and callers must
    // ask CheckDatabaseVersion() separately.
    ASSERT_TRUE(service.IsAvailable());
    EXPECT_EQ(service.CheckDatabaseVersion(), c.usable);
    EXPECT_EQ(StoredVersion(version_file, kKey), c.after);
  }

  // A failed read fails the check, and so does an unavailable service.
  DatabaseService service(file, kKey);
  ASSERT_TRUE(service.IsAvailable());
  // Dropped through a second connection after the service has opened, so the read fails with an
  // error instead of finding no row. That must not be taken for a new file, which would pass the
  // check.
  OpenSide(file, kKey)->exec("DROP TABLE property");
  EXPECT_EQ(service.LoadDBVersion(), -1);
  EXPECT_FALSE(service.CheckDatabaseVersion());
  DatabaseService unavailable("", kKey);
  EXPECT_EQ(unavailable.LoadDBVersion(), -1);
  EXPECT_FALSE(unavailable.CheckDatabaseVersion());
}

// Gives each test a keyed file with two connections: the service under test, and side_, which
// damages rows or adds triggers behind the service's back.
class HostInfoTest : public ::testing::Test {
 protected:
  // The service goes first so that the tables exist when the side connection opens. A failed
  // assertion here makes gtest skip the test body.
  void SetUp() override {
    service_ = std::make_unique<DatabaseService>(file_, kKey);
    ASSERT_TRUE(service_->IsAvailable());
    side_ = OpenSide(file_, kKey);
  }

  // Target ids run 0x80000001, 0x90000001, 0xA0000001 and so on, all beyond the signed 32-bit
  // range; from the ninth target on they would wrap round to small values. The l1 key holds a
  // quote and an SQL statement, so a save that pasted values into its SQL would fail or drop the
  // table. 65535 is the highest port.
  static HostInfo Sample(uint32_t host_id, size_t targets) {
    HostInfo h;
    h.host_id = host_id;
    h.gateway_addr = "gw.example:443";
    h.l1_crypt_key = "l1'); DROP TABLE host_config;--";
    h.l2_crypt_key = "l2-key";
    for (size_t i = 0; i < targets; ++i) {
      h.L2_target_host_list.push_back({"", static_cast<uint32_t>(0x80000001u + i * 0x10000000u)});
    }
    h.stun_server_host = "stun.example";
    h.stun_server_port = 65535;
    return h;
  }
  // exec() returns the number of changed rows, and exactly one is required, so a misspelt
  // attribute fails here instead of leaving the record intact. The id is bound as 64 bits to keep
  // 4294967294 positive, as it is stored.
  void SetAttr(uint32_t host_id, const std::string& name, const std::string& value) {
    SQLite::Statement update(*side_,
                             "UPDATE host_config SET attr_value = ? WHERE host_id = ? AND "
                             "attr_name = ?");
    update.bind(1, value);
    update.bind(2, static_cast<int64_t>(host_id));
    update.bind(3, name);
    ASSERT_EQ(update.exec(), 1) << name;
  }

  // Members are destroyed in reverse order of declaration, so side_ and service_ close before log_
  // goes.
  const std::string file_ = db_test::TestFile();
  const db_test::DebugLogWatch log_;
  std::unique_ptr<DatabaseService> service_;
  std::unique_ptr<SQLite::Database> side_;
};

TEST_F(HostInfoTest, RoundTripKeepsUnsignedIds) {
  // Read as signed 32-bit numbers, this id would be -2 and the target id below -1, so a signed
  // conversion on the way in or out breaks the comparison.
  HostInfo saved = Sample(0xFFFFFFFEu, 3);
  saved.L2_target_host_list[0].host_id = 0xFFFFFFFFu;
  saved.L2_target_host_list[1].name = "names are not stored";
  ASSERT_EQ(service_->SaveHostInfo(saved), 0);
  HostInfo loaded;
  ASSERT_EQ(service_->LoadHostInfo(0xFFFFFFFEu, &loaded), 0);
  // The expected record drops the name, since only the id of a target is stored.
  saved.L2_target_host_list[1].name.clear();
  EXPECT_EQ(loaded, saved);
  // Nothing in this test calls CheckDatabaseVersion(), so the version row has to be there without
  // it.
  EXPECT_EQ(StoredVersion(file_, kKey), "1");

  // A shorter list later: the count decides what loads.
  ASSERT_EQ(service_->SaveHostInfo(Sample(0xFFFFFFFEu, 0)), 0);
  ASSERT_EQ(service_->LoadHostInfo(0xFFFFFFFEu, &loaded), 0);
  // loaded still held three targets from the first load, so this also shows that a load replaces
  // the list and does not append to it.
  EXPECT_TRUE(loaded.L2_target_host_list.empty());
  HostInfo absent;
  EXPECT_EQ(service_->LoadHostInfo(7, &absent), -2);
}

TEST_F(HostInfoTest, OptionalStunRowsAndStrictNumbers) {
  ASSERT_EQ(service_->SaveHostInfo(Sample(0xFFFFFFFEu, 2)), 0);
  // The pattern matches both the host and the port row; the rest of the record stays.
  side_->exec("DELETE FROM host_config WHERE attr_name LIKE 'korvane.oxa.stun_server_%'");
  HostInfo loaded;
  // Set beforehand to show that a missing STUN row leaves the caller's value alone and does not
  // clear it. The load still succeeds, with one warning for each row.
  loaded.stun_server_host = "as given";
  loaded.stun_server_port = 77;
  ASSERT_EQ(service_->LoadHostInfo(0xFFFFFFFEu, &loaded), 0);
  EXPECT_EQ(loaded.stun_server_host, "as given");
  EXPECT_EQ(loaded.stun_server_port, 77);
  EXPECT_EQ(loaded.L2_target_host_list.size(), 2u);
  EXPECT_EQ(log_.Count(
                "warning: no korvane.oxa.stun_server_host of host_id(4294967294) in db"),
            1);
  EXPECT_EQ(log_.Count(
                "warning: no korvane.oxa.stun_server_port of host_id(4294967294) in db"),
            1);

  // Target rows are numbered from 0, so a count of 3 over two targets asks for the absent
  // l2_target_id_2 and gives -2, as for a missing record. Malformed numbers give -1. " 2" is
  // listed because strtol-like parsing would skip the space, and 4294967296 is 2^32, which would
  // become 0 if cut to 32 bits.
  const struct {
    const char* attr;
    const char* value;
    int32_t result;
  } kCases[] = {
      {kL2TargetIdCountAttr, "3", -2},       {kL2TargetIdCountAttr, "x", -1},
      {kL2TargetIdCountAttr, "-1", -1},      {kL2TargetIdCountAttr, " 2", -1},
      {"korvane.oxa.l2_target_id_1", "4294967296", -1},
      {"korvane.oxa.l2_target_id_1", "-5", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.attr) + "=" + c.value);
    // Saving again restores the row that the previous round spoiled, so each case has just one
    // fault.
    ASSERT_EQ(service_->SaveHostInfo(Sample(0xFFFFFFFEu, 2)), 0);
    SetAttr(0xFFFFFFFEu, c.attr, c.value);
    // Filled with a different record, so that a failed load which had already written some fields
    // would be seen.
    HostInfo out = Sample(1, 0);
    EXPECT_EQ(service_->LoadHostInfo(0xFFFFFFFEu, &out), c.result);
    EXPECT_EQ(out, Sample(1, 0));
  }
  ASSERT_EQ(service_->SaveHostInfo(Sample(0xFFFFFFFEu, 2)), 0);
  // One above the highest port. A missing port row is tolerated, but one that is present and out
  // of range fails the whole load.
  SetAttr(0xFFFFFFFEu, kStunServerPortAttr, "65536");
  EXPECT_EQ(service_->LoadHostInfo(0xFFFFFFFEu, &loaded), -1);
}

TEST_F(HostInfoTest, FailedSaveLeavesTheEarlierRecordWhole) {
  // With one target there is no l2_target_id_1 row yet, so the later save of two targets has to
  // insert it and meets the trigger.
  const HostInfo first = Sample(0xFFFFFFFEu, 1);
  ASSERT_EQ(service_->SaveHostInfo(first), 0);
  side_->exec(
      "CREATE TRIGGER fail_second_target BEFORE INSERT ON host_config WHEN "
      "NEW.attr_name = 'korvane.oxa.l2_target_id_1' BEGIN SELECT RAISE(ABORT,'injected'); "
      "END");
  // Every field set here differs from the first record, so any row that survives the rollback
  // breaks the comparison below.
  HostInfo changed = Sample(0xFFFFFFFEu, 2);
  changed.l1_crypt_key = "new l1";
  changed.l2_crypt_key = "new l2";
  changed.gateway_addr = "new gateway";
  EXPECT_NE(service_->SaveHostInfo(changed), 0);
  HostInfo loaded;
  ASSERT_EQ(service_->LoadHostInfo(0xFFFFFFFEu, &loaded), 0);
  EXPECT_EQ(loaded, first);

  // The same failure for a host without an earlier record: nothing of it may remain.
  changed.host_id = 0x10000000u;
  EXPECT_NE(service_->SaveHostInfo(changed), 0);
  EXPECT_EQ(service_->LoadHostInfo(0x10000000u, &loaded), -2);
  std::string value;
  // A single attribute is read as well, because LoadHostInfo would also answer -2 for a record
  // that was only partly left behind.
  EXPECT_EQ(service_->LoadHostConfig(0x10000000u, kL1CryptKeyAttr, &value), -2);

  // The service goes on working after the rolled-back saves.
  EXPECT_EQ(service_->SaveHostConfig(0x10000000u, kL1CryptKeyAttr, "v"), 0);
  EXPECT_EQ(service_->LoadHostConfig(0x10000000u, kL1CryptKeyAttr, &value), 0);
  EXPECT_EQ(value, "v");
}

TEST(DatabaseServiceTest, ConnectionRecordsAndHops) {
  const std::string file = db_test::TestFile();
  const db_test::DebugLogWatch log;
  DatabaseService service(file, kKey);
  ASSERT_TRUE(service.IsAvailable());
  // The top bit is set, so SQLite stores this id as a negative signed 64-bit number: -8589934592,
  // and -8589934591 for conn + 1. The expected output below is built with the same cast.
  const uint64_t conn = 0xFFFFFFFEull << 32;
  ASSERT_EQ(service.SaveLayerOneConnInfo(conn, 0xFFFFFFFEu, "0"), 0);
  ASSERT_EQ(service.SaveLayerTwoConnInfo(conn + 1, 0xFFFFFFFEu, 0x80000000u, "suite"), 0);
  // Saving the same id again must replace the row: the listing shows one row for conn, with "1" as
  // its cipher suite. Layer one records have 0 as server host id.
  ASSERT_EQ(service.SaveLayerOneConnInfo(conn, 0xFFFFFFFEu, "1"), 0);
  const db_test::ToolResult rows = RunSqlcipher(
      file, kKey,
      "SELECT id, client_host_id, server_host_id, layer, qos, cipher_suite FROM host_conn "
      "ORDER BY id;");
  EXPECT_EQ(rows.output,
            std::to_string(static_cast<int64_t>(conn)) + "|4294967294|0|1|0|1\n" +
                std::to_string(static_cast<int64_t>(conn + 1)) +
                "|4294967294|2147483648|2|0|suite\n");

  // All bits set, which is -1 as a signed 64-bit value. It must come back unchanged both as the
  // key and as a hop.
  const uint64_t max = ~0ull;
  ASSERT_TRUE(service.SaveNextSendHopInfo(max, max));
  // The two hops share one record but are saved separately, so this call must keep the send hop
  // saved just before, as the check on next_send_hop confirms.
  ASSERT_TRUE(service.SaveNextRecvHopInfo(max, 3));
  NextHopInfo hop;
  ASSERT_EQ(service.GetNextHopInfo(max, &hop), 0);
  EXPECT_EQ(hop.next_send_hop, max);
  EXPECT_EQ(hop.next_recv_hop, 3u);
  EXPECT_EQ(service.DeleteNextHopInfo(max), 0);
  // A missing hop record gives -1, not the -2 of the host loads, and so looks the same to the
  // caller as an unavailable service.
  EXPECT_EQ(service.GetNextHopInfo(max, &hop), -1);

  DatabaseService unavailable("", kKey);
  EXPECT_EQ(unavailable.GetNextHopInfo(max, &hop), -1);
  EXPECT_FALSE(unavailable.SaveNextSendHopInfo(max, 1));
  EXPECT_FALSE(unavailable.SaveNextRecvHopInfo(max, 1));
  EXPECT_EQ(unavailable.DeleteNextHopInfo(max), -1);
  EXPECT_EQ(unavailable.SaveLayerOneConnInfo(conn, 1, "0"), -1);
  // Only the call on the unavailable service logs this line. The lookup after the delete also
  // returned -1 but must not log it, so the log tells the two apart.
  EXPECT_EQ(log.Count(
                "DatabaseService::GetNextHopInfo, error: next_hop_handler_ is nullptr"),
            1);
}

}  // namespace
}  // namespace oxa

namespace oxa {
namespace {

// With every database channel and verbose logging on, channel lines appear,
// and no key, crypt key or bootstrap value does.
TEST(DatabaseLogTest, ChannelsOnShowNoSecrets) {
  const std::string file = db_test::TestFile();
  const db_test::DebugLogWatch log;
  // Log level and channel switches belong to the whole process, so they are put back after the
  // database work to keep later tests from running with verbose logs.
  base::SetMinLogLevel(-1);
  for (const char* name : {"Database", "NextHopSqliteDB", "TableHostConnKeySqlite"}) {
    // The switches are run-time parameters, as logConfig.cfg sets them.
    ASSERT_EQ(ParameterItem::handlerParameterChange("module", name, "1"), 1) << name;
  }
  // The code below picks these by index, so new entries belong at the end. Both database keys are
  // included because opening and re-keying could log them too.
  const std::string secrets[] = {"SECRET-master", "SECRET-transport", "SECRET-auth",
                                 "SECRET-l1", "SECRET-l2", "SECRET-uuid", kKey, kKey2};
  {
    // The service must be destroyed inside this scope, while the channels are still on, or the
    // destructor line counted below would not be logged.
    DatabaseService service(file, kKey);
    ASSERT_TRUE(service.IsAvailable());
    ASSERT_EQ(service.SaveMasterKey(1, secrets[0]), 0);
    ASSERT_EQ(service.SaveAllKey(1, secrets[1], secrets[2]), 0);
    std::string out[5];
    int64_t time = 0;
    ASSERT_EQ(service.LoadAllKey(1, &out[0], &out[1], &out[2], &time, &out[3], &out[4]), 0);
    HostInfo host;
    host.host_id = 9;
    host.l1_crypt_key = secrets[3];
    host.l2_crypt_key = secrets[4];
    ASSERT_EQ(service.SaveHostInfo(host), 0);
    ASSERT_EQ(service.LoadHostInfo(9, &host), 0);
    ASSERT_TRUE(service.SaveNextSendHopInfo(1, 2));
    ASSERT_EQ(service.ReplaceKey(kKey2), 0);
  }
  {
    SQLite::Database bootstrap_db(db_test::TestFile(".bootstrap.db"),
                                  SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db::TableHostBootstrapSqlite bootstrap(&bootstrap_db, db::kHostBootstrapTableName);
    ASSERT_EQ(bootstrap.Insert(kBootstrapDeviceUuidAttr, secrets[5]), 0);
    // Updating to the same value sends the secret through the update path as well, whose log line
    // is expected below with the attribute name only.
    ASSERT_EQ(bootstrap.Update(kBootstrapDeviceUuidAttr, secrets[5]), 0);
    std::string value;
    ASSERT_EQ(bootstrap.Select(kBootstrapDeviceUuidAttr, &value), 0);
  }
  base::SetMinLogLevel(0);
  for (const char* name : {"Database", "NextHopSqliteDB", "TableHostConnKeySqlite"}) {
    ParameterItem::handlerParameterChange("module", name, "0");
  }
  // These four checks show that the channels were really on. Without them, a silent log would pass
  // the search for secrets and prove nothing.
  EXPECT_EQ(log.Count("[module:Database] [INNER] DatabaseService::~DatabaseService()"), 1);
  EXPECT_GE(log.Count("[module:NextHopSqliteDB] [INNER] NextHopSqliteDB:: AddNextHopInfo, begin"), 1);
  EXPECT_GE(log.Count("TableHostConnKeySqlite::oxa::db::TableHostConnKeySqlite::Update, OK"), 1);
  EXPECT_GE(log.Count("oxa::db::TableHostBootstrapSqlite::UpdateImpl, attr_name: "
                      "korvane.oxad.device_uuid"),
            1);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(log.Count(secret), 0) << secret;
    // Base64 turns 3 bytes into 4 characters, so the first 12 depend only on the first 9 bytes and
    // hold no padding. They match even if the secret was encoded with more text after it. The
    // shortest secrets, such as "SECRET-l1", have exactly 9 bytes; a shorter one would bring
    // padding into the search.
    EXPECT_EQ(log.Count(base::Base64Encode(secret).substr(0, 12)), 0) << secret;
  }
}

}  // namespace
}  // namespace oxa
