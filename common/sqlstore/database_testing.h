// Test helper: builds a database file from the delivered schema (and, when
// asked, the delivered rows) plus a test's own statements, and points the
// process-wide store at it.
#pragma once

#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/sqlstore/sqlstore.h"

namespace orveld::sqlstore::testing {

enum class Rows { kNone, kDelivered };

/// The text of the first failure, or empty once the store serves `path`.
inline std::string OpenTestDatabase(const std::string& path, Rows rows, const std::string& sql = {}) {
  // Only the build is unsynchronised: the pragma ends with its connection.
  std::string script = "PRAGMA synchronous = OFF;\n";
  for (const char* file : {"/data/schema.sql", "/data/rows.sql"}) {
    if (rows == Rows::kNone && std::string_view(file) == "/data/rows.sql") break;
    std::ifstream in(std::string(ORVELD_SOURCE_DIR) + file);
    if (!in) return std::string("cannot read ") + file;
    std::stringstream text;
    text << in.rdbuf();
    script += text.str();
  }
  script += sql;
  sqlite3* db = nullptr;
  std::string failure;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) failure = "cannot open " + path;
  char* err = nullptr;
  if (failure.empty() && sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    failure = err != nullptr ? err : "sqlite3_exec failed";
  }
  sqlite3_free(err);
  sqlite3_close(db);
  if (!failure.empty()) return failure;
  if (auto ok = Reload(path); !ok) return ok.error().message();
  return {};
}

}  // namespace orveld::sqlstore::testing
