#ifndef REELSIFT_CATALOG_SQLITE_H_
#define REELSIFT_CATALOG_SQLITE_H_

// Move-only owners of an SQLite connection and its prepared statements,
// with SQLite's failures as values. Internal to the catalog layer: nothing
// above it sees SQLite.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "reelsift/base/error.h"
#include "reelsift/base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace reelsift::catalog {

// SQLite's failure: its primary result code and its text.
class SqliteError final : public base::ErrorBase {
 public:
  SqliteError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int Code() const noexcept { return code_; }  // primary code (SQLITE_BUSY, ...)
  std::string Text() const override { return message_; }

 private:
  int code_;
  std::string message_;
};

class Statement;

class Database {
 public:
  // Opens `file` for reading and writing, creating it when `create`; fails
  // with SQLite's text.
  [[nodiscard]] static base::Result<Database> Open(const std::string& file, bool create);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;

  // Runs `sql` (statements without results); fails with SQLite's text.
  [[nodiscard]] base::Error Execute(const char* sql);
  // Compiles one statement; fails with SQLite's text.
  [[nodiscard]] base::Result<Statement> Prepare(const char* sql);
  // Whether the connection can only read the file.
  bool ReadOnly() const noexcept;
  // How long a statement waits for another connection's lock before it
  // fails with SQLITE_BUSY.
  void SetBusyTimeout(std::chrono::milliseconds wait) noexcept;
  // The failure of the last call, as SQLite tells it.
  base::Error LastError() const;

 private:
  struct Close {
    void operator()(sqlite3* db) const noexcept;
  };
  explicit Database(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Close> db_;
};

// A prepared statement: bind, step through the rows, reset.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Binding never fails on a statement compiled here with the index in
  // range; the parameters are numbered from 1.
  void Bind(int index, int64_t value);
  void Bind(int index, std::string_view text);  // as TEXT
  void BindBlob(int index, std::string_view bytes);
  void BindNull(int index);

  // The next row: true when there is one, false at the end; fails with
  // SQLite's text.
  [[nodiscard]] base::Result<bool> Step();
  // Runs a statement without results to its end.
  [[nodiscard]] base::Error Run();
  // Ready to run again, bindings cleared.
  void Reset();

  int64_t Integer(int column) const;
  bool IsNull(int column) const;
  // Text or blob bytes, valid until the next Step or Reset.
  std::string_view Bytes(int column) const;

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* s) const noexcept;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

}  // namespace reelsift::catalog

#endif  // REELSIFT_CATALOG_SQLITE_H_
