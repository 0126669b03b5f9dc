// A database read from a test as another program reads it: every row of a
// query with its columns as text, through the SQLite C API rather than the
// code under test.
//
//   auto rows = query_rows(db, "SELECT name, value FROM metadata");
//   ASSERT_TRUE(rows) << rows.error().message;
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct sqlite3;

namespace quillmap::test {

using SqlRows = std::vector<std::vector<std::string>>;

// Every row of the first statement in sql, each column as its text (a blob as
// its bytes, a number as SQLite prints it, NULL as null_text); the error, naming
// the statement, when it cannot be prepared or a step fails.
Result<SqlRows> query_rows(sqlite3* db, std::string_view sql, std::string_view null_text = "");

}  // namespace quillmap::test
