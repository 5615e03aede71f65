#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <filesystem>
#include <optional>

namespace vessaro::fakes {

// The rows of the table the inbound record holds its messages in, read as another process would,
// without waiting on the record's writers; absent when the database or the table cannot be read.
inline std::optional<std::size_t> held_inbound_rows(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  std::optional<std::size_t> rows;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM inbound_held", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      rows = static_cast<std::size_t>(sqlite3_column_int64(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace vessaro::fakes
