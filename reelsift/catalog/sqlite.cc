/*
 * Wraps SQLite's C API so that each handle has one owner and fallible calls return errors as
 * values. A Database opens the connection and compiles Statements, which keep a raw pointer to
 * that connection for their error texts, so it must outlive them. A Statement is bound, stepped
 * and read, then reset before its next use.
 */
#include "reelsift/catalog/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace reelsift::catalog {
namespace {

// Must run right after the failing call, since the connection keeps only its latest error. The
// text is copied, so it outlives the handle.
base::Error Failure(sqlite3* db, int code) {
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // The low byte is the primary code: an extended 517 (SQLITE_BUSY_SNAPSHOT) becomes 5
  // (SQLITE_BUSY), which callers can compare directly.
  return base::Error::Make<SqliteError>(code & 0xff, std::move(text));
}

}  // namespace

void Database::Close::operator()(sqlite3* db) const noexcept {
  // Every statement is finalized before its connection goes (Statement
  // owners live inside the connection's owner).
  (void)sqlite3_close_v2(db);
}

void Statement::Finalize::operator()(sqlite3_stmt* s) const noexcept { (void)sqlite3_finalize(s); }

base::Result<Database> Database::Open(const std::string& file, bool create) {
  sqlite3* raw = nullptr;
  // NOMUTEX drops SQLite's own locking, so two threads must not use the connection at once.
  // READWRITE can still yield a read-only connection on a write-protected file, hence ReadOnly().
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // A handle comes back on most failures too and must be closed.
  Database db(raw);
  if (rc != SQLITE_OK) return Failure(raw, rc);
  (void)sqlite3_extended_result_codes(raw, 0);
  return db;
}

base::Error Database::Execute(const char* sql) {
  // Runs several statements separated by semicolons and stops at the first failure; outside a
  // transaction, the earlier ones stay in effect.
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? base::Error() : Failure(db_.get(), rc);
}

base::Result<Statement> Database::Prepare(const char* sql) {
  sqlite3_stmt* raw = nullptr;
  // Only the first statement in `sql` is compiled; the null last argument discards where the rest
  // begins.
  int rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  Statement statement(db_.get(), raw);
  if (rc != SQLITE_OK) return Failure(db_.get(), rc);
  return statement;
}

bool Database::ReadOnly() const noexcept { return sqlite3_db_readonly(db_.get(), "main") == 1; }

void Database::SetBusyTimeout(std::chrono::milliseconds wait) noexcept {
  (void)sqlite3_busy_timeout(db_.get(), static_cast<int>(wait.count()));
}

base::Error Database::LastError() const { return Failure(db_.get(), sqlite3_errcode(db_.get())); }

void Statement::Bind(int index, int64_t value) {
  (void)sqlite3_bind_int64(stmt_.get(), index, value);
}

// SQLITE_TRANSIENT makes SQLite copy the text, so callers may pass a view of a temporary.
void Statement::Bind(int index, std::string_view text) {
  (void)sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8);
}

void Statement::BindBlob(int index, std::string_view bytes) {
  // A zero-length blob still needs a non-null pointer, or it binds NULL.
  static const char kEmpty = 0;
  (void)sqlite3_bind_blob64(stmt_.get(), index, bytes.empty() ? &kEmpty : bytes.data(),
                            bytes.size(), SQLITE_TRANSIENT);
}

void Statement::BindNull(int index) { (void)sqlite3_bind_null(stmt_.get(), index); }

base::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  base::Error e = Failure(db_, rc);
  (void)sqlite3_reset(stmt_.get());
  return e;
}

base::Error Statement::Run() {
  base::Result<bool> row = Step();
  // Resets on failure too and clears the bindings, so each Run needs its parameters bound afresh.
  Reset();
  return row.ok() ? base::Error() : row.error();
}

void Statement::Reset() {
  (void)sqlite3_reset(stmt_.get());
  (void)sqlite3_clear_bindings(stmt_.get());
}

int64_t Statement::Integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

std::string_view Statement::Bytes(int column) const {
  const void* data = sqlite3_column_blob(stmt_.get(), column);
  int size = sqlite3_column_bytes(stmt_.get(), column);
  // NULL and zero-length values both come back empty; IsNull tells them apart.
  if (!data || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(size)};
}

}  // namespace reelsift::catalog
