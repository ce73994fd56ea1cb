# Third-party dependencies, all from Debian packages (see scripts/packages.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(RapidJSON CONFIG QUIET)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread system date_time)

# SQLCipher is the only SQLite in the process: never link the plain libsqlite3.
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)

# Debian's SQLiteCpp CMake target drags the plain SQLite in; import the archive
# by path and let it resolve its sqlite3_* calls against SQLCipher.
find_library(SQLITECPP_ARCHIVE NAMES libSQLiteCpp.a REQUIRED)
find_path(SQLITECPP_INCLUDE_DIR SQLiteCpp/Database.h REQUIRED)
add_library(oxa_sqlitecpp INTERFACE)
target_include_directories(oxa_sqlitecpp SYSTEM INTERFACE ${SQLITECPP_INCLUDE_DIR})
target_link_libraries(oxa_sqlitecpp INTERFACE ${SQLITECPP_ARCHIVE} PkgConfig::SQLCIPHER)
target_compile_definitions(oxa_sqlitecpp INTERFACE SQLITE_HAS_CODEC SQLITE_USE_LEGACY_STRUCT)

add_library(oxa_rapidjson INTERFACE)
target_include_directories(oxa_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})
# RapidJSON 1.1 adds an offset to its still-null stack pointer on the first
# push, which UBSan's pointer-overflow check reports in every JSON reader.
# The fuzz build leaves out that one check in what links RapidJSON (the
# engine and device libraries, the device JSON target); the QUIC targets and
# every other check keep it.
if(OXA_FUZZ)
  target_compile_options(oxa_rapidjson INTERFACE -fno-sanitize=pointer-overflow)
endif()

if(OXA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(OXA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
