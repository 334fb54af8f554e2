#include "reelsift/catalog/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "reelsift/base/system_error.h"

extern "C" {
#include <libavutil/crc.h>
}

namespace reelsift::catalog {
namespace {

// The layout this code reads and writes (PRAGMA user_version), and the
// number that marks a file as a catalog at all (PRAGMA application_id:
// "RSCT").
constexpr int64_t kLayoutVersion = 1;
constexpr int64_t kApplicationId = 0x52534354;

constexpr const char* kLayout = R"sql(
CREATE TABLE producers(
  id INTEGER PRIMARY KEY,
  text TEXT NOT NULL UNIQUE);
CREATE TABLE entries(
  path BLOB PRIMARY KEY,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  ctime_ns INTEGER NOT NULL,
  producer INTEGER NOT NULL REFERENCES producers(id),
  stage TEXT) WITHOUT ROWID;
CREATE TABLE records(
  path BLOB PRIMARY KEY,
  line TEXT NOT NULL,
  crc32 INTEGER NOT NULL);
CREATE INDEX entries_by_file ON entries(device, inode);
PRAGMA application_id = 1381188436;
PRAGMA user_version = 1;
)sql";

base::Error Text(std::string text) { return base::Error::Make<base::TextError>(std::move(text)); }

bool IsBusy(const base::Error& e) {
  const SqliteError* s = e.As<SqliteError>();
  return s && (s->Code() == SQLITE_BUSY || s->Code() == SQLITE_LOCKED);
}

// SQLite's failure in the user's words, where they differ.
base::Error Explained(const base::Error& e) {
  if (IsBusy(e)) return Text("it is in use by another scan");
  const SqliteError* s = e.As<SqliteError>();
  if (s && s->Code() == SQLITE_NOTADB) return Text("not a catalog: " + e.Text());
  if (s && s->Code() == SQLITE_CORRUPT) return Text("the catalog is corrupt: " + e.Text());
  if (s && s->Code() == SQLITE_READONLY) return Text("the catalog is read-only: " + e.Text());
  return e;
}

base::Result<int64_t> Pragma(Database& db, const char* sql) {
  base::Result<Statement> s = db.Prepare(sql);
  if (!s.ok()) return s.error();
  base::Result<bool> row = s->Step();
  if (!row.ok()) return row.error();
  return *row ? s->Integer(0) : 0;
}

int64_t Crc32(std::string_view bytes) {
  // av_crc walks a null buffer of no bytes as if it were long.
  if (bytes.empty()) return 0;
  const uint32_t crc = av_crc(av_crc_get_table(AV_CRC_32_IEEE_LE), 0,
                              reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return crc;
}

std::optional<scan::FailureStage> StageFromText(std::string_view text) {
  if (text == "open") return scan::FailureStage::kOpen;
  if (text == "probe") return scan::FailureStage::kProbe;
  return std::nullopt;
}

}  // namespace

base::Result<Store> Store::Open(const std::string& file) {
  struct stat st {};
  bool exists = ::stat(file.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return base::SystemError::FromErrno("stat", file, errno);
  if (exists && !S_ISREG(st.st_mode)) return Text("not a catalog: not a regular file");
  base::Result<Database> opened = Database::Open(file, !exists);
  if (!opened.ok()) return Explained(opened.error());
  if (opened->ReadOnly()) return Text("the catalog is read-only");
  Store store(std::move(*opened));
  Database& db = store.db_;
  // The lock is taken by the first transaction and held until the
  // connection closes, so a second scan cannot interleave its writes.
  // Nothing is written before the file is known to be a catalog.
  if (base::Error e = db.Execute("PRAGMA locking_mode = EXCLUSIVE; PRAGMA busy_timeout = 0; "
                                 "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = OFF; "
                                 "PRAGMA cache_size = -16384")) {
    return Explained(e);
  }
  // Records of a few KB pack better in pages larger than SQLite's 4 KB; a
  // page size takes effect only before the first table.
  if (!exists || st.st_size == 0) {
    if (base::Error e = db.Execute("PRAGMA page_size = 16384")) return Explained(e);
  }
  if (base::Error e = db.Execute("BEGIN EXCLUSIVE")) return Explained(e);
  store.in_transaction_ = true;
  store.began_ = std::chrono::steady_clock::now();
  base::Result<int64_t> application = Pragma(db, "PRAGMA application_id");
  if (!application.ok()) return Explained(application.error());
  base::Result<int64_t> version = Pragma(db, "PRAGMA user_version");
  if (!version.ok()) return Explained(version.error());
  base::Result<int64_t> tables = Pragma(db, "SELECT count(*) FROM sqlite_schema");
  if (!tables.ok()) return Explained(tables.error());
  if (*application == 0 && *version == 0 && *tables == 0) {
    if (base::Error e = db.Execute(kLayout)) return Explained(e);
  } else if (*application != kApplicationId) {
    return Text("not a catalog: an SQLite database of something else");
  } else if (*version != kLayoutVersion) {
    return Text("the catalog has layout version " + std::to_string(*version) +
                ", this reelsift reads version " + std::to_string(kLayoutVersion));
  }
  if (base::Error e = store.Prepare()) return Explained(e);
  if (base::Error e = store.Commit()) return Explained(e);
  return store;
}

base::Error Store::Prepare() {
  struct Want {
    std::optional<Statement>& into;
    const char* sql;
  };
  struct WantLookup {
    std::optional<OrderedLookup>& into;
    const char* sql;
  };
  const WantLookup lookups[] = {
      {find_,
       "SELECT path, device, inode, size, mtime_ns, ctime_ns, producer, stage FROM entries "
       "WHERE path >= ?1 ORDER BY path"},
      {record_, "SELECT path, line, crc32 FROM records WHERE path >= ?1 ORDER BY path"},
  };
  for (const WantLookup& w : lookups) {
    base::Result<Statement> s = db_.Prepare(w.sql);
    if (!s.ok()) return s.error();
    w.into.emplace(std::move(*s));
  }
  const Want wanted[] = {
      {same_file_,
       "SELECT path FROM entries WHERE device = ?1 AND inode = ?2 AND size = ?3 AND "
       "mtime_ns = ?4 AND producer = ?5 AND path <> ?6 LIMIT 1"},
      {producer_find_, "SELECT id FROM producers WHERE text = ?1"},
      {producer_add_, "INSERT INTO producers(text) VALUES (?1)"},
      {put_,
       "INSERT OR REPLACE INTO entries(path, device, inode, size, mtime_ns, ctime_ns, producer, "
       "stage) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
      {put_record_, "INSERT OR REPLACE INTO records(path, line, crc32) VALUES (?1, ?2, ?3)"},
      {remove_, "DELETE FROM entries WHERE path = ?1"},
      {remove_record_, "DELETE FROM records WHERE path = ?1"},
      {under_, "SELECT path FROM entries WHERE path >= ?1 AND path < ?2 ORDER BY path"},
  };
  for (const Want& w : wanted) {
    base::Result<Statement> s = db_.Prepare(w.sql);
    if (!s.ok()) return s.error();
    w.into.emplace(std::move(*s));
  }
  return {};
}

void Store::Rewind() {
  if (find_) find_->Rewind();
  if (record_) record_->Rewind();
}

base::Error Store::Write() {
  Rewind();
  if (in_transaction_) return {};
  if (base::Error e = db_.Execute("BEGIN EXCLUSIVE")) return Explained(e);
  in_transaction_ = true;
  began_ = std::chrono::steady_clock::now();
  return {};
}

base::Error Store::CommitWhenDue() {
  if (!in_transaction_ || std::chrono::steady_clock::now() - began_ < kBatch) {
    return {};
  }
  return Commit();
}

base::Error Store::Commit() {
  if (!in_transaction_) return {};
  in_transaction_ = false;
  Rewind();
  if (base::Error e = db_.Execute("COMMIT")) return Explained(e);
  return {};
}

base::Result<std::optional<Entry>> Store::Find(std::string_view path) {
  base::Result<bool> row = find_->Seek(path);
  if (!row.ok()) return Explained(row.error());
  if (!*row) return std::optional<Entry>();
  const Statement& s = find_->Row();
  Entry e;
  e.State = scan::FileState{.Device = static_cast<uint64_t>(s.Integer(1)),
                            .Inode = static_cast<uint64_t>(s.Integer(2)),
                            .Size = static_cast<uint64_t>(s.Integer(3)),
                            .ModifiedNs = s.Integer(4),
                            .ChangedNs = s.Integer(5)};
  e.Producer = s.Integer(6);
  if (!s.IsNull(7)) {
    e.Stage = StageFromText(s.Bytes(7));
    // A stage a scan never stores: the entry is not served.
    if (!e.Stage) e.Producer = -1;
  }
  return std::optional<Entry>(std::move(e));
}

base::Result<std::optional<std::string>> Store::Record(std::string_view path) {
  base::Result<bool> row = record_->Seek(path);
  if (!row.ok()) return Explained(row.error());
  std::optional<std::string> line;
  const Statement& s = record_->Row();
  // A record whose bytes changed since they were written (a damaged file,
  // an edit by hand) is not served.
  if (*row && s.Integer(2) == Crc32(s.Bytes(1))) {
    // Room for the line feed the caller adds.
    line.emplace();
    line->reserve(s.Bytes(1).size() + 1);
    line->assign(s.Bytes(1));
  }
  return line;
}

base::Result<std::optional<std::string>> Store::FindSameFile(std::string_view path,
                                                             const scan::FileState& state,
                                                             int64_t producer) {
  Statement& s = *same_file_;
  s.Bind(1, static_cast<int64_t>(state.Device));
  s.Bind(2, static_cast<int64_t>(state.Inode));
  s.Bind(3, static_cast<int64_t>(state.Size));
  s.Bind(4, state.ModifiedNs);
  s.Bind(5, producer);
  s.BindBlob(6, path);
  base::Result<bool> row = s.Step();
  if (!row.ok()) return Explained(row.error());
  std::optional<std::string> found;
  if (*row) found = std::string(s.Bytes(0));
  s.Reset();
  return found;
}

base::Result<int64_t> Store::Producer(const std::string& text) {
  producer_find_->Bind(1, text);
  base::Result<bool> row = producer_find_->Step();
  if (!row.ok()) return Explained(row.error());
  int64_t id = *row ? producer_find_->Integer(0) : -1;
  producer_find_->Reset();
  if (id >= 0) return id;
  if (base::Error e = Write()) return e;
  producer_add_->Bind(1, text);
  if (base::Error e = producer_add_->Run()) return Explained(e);
  return Pragma(db_, "SELECT last_insert_rowid()");
}

base::Error Store::Put(std::string_view path, const Entry& entry) {
  if (base::Error e = Write()) return e;
  Statement& s = *put_;
  s.BindBlob(1, path);
  s.Bind(2, static_cast<int64_t>(entry.State.Device));
  s.Bind(3, static_cast<int64_t>(entry.State.Inode));
  s.Bind(4, static_cast<int64_t>(entry.State.Size));
  s.Bind(5, entry.State.ModifiedNs);
  s.Bind(6, entry.State.ChangedNs);
  s.Bind(7, entry.Producer);
  if (entry.Stage) {
    s.Bind(8, scan::StageName(*entry.Stage));
  } else {
    s.BindNull(8);
  }
  if (base::Error e = s.Run()) return Explained(e);
  if (!entry.Line) {
    remove_record_->BindBlob(1, path);
    if (base::Error e = remove_record_->Run()) return Explained(e);
    return {};
  }
  put_record_->BindBlob(1, path);
  put_record_->Bind(2, std::string_view(*entry.Line));
  put_record_->Bind(3, Crc32(*entry.Line));
  if (base::Error e = put_record_->Run()) return Explained(e);
  return {};
}

base::Error Store::Remove(std::string_view path) {
  if (base::Error e = Write()) return e;
  remove_->BindBlob(1, path);
  if (base::Error e = remove_->Run()) return Explained(e);
  remove_record_->BindBlob(1, path);
  if (base::Error e = remove_record_->Run()) return Explained(e);
  return {};
}

base::Error Store::PathsUnder(std::string_view prefix,
                              const std::function<void(std::string_view)>& each) {
  // Every path starting with `prefix` sorts at or after it and before the
  // prefix with its last byte one higher ("dir/" .. "dir0").
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  Statement& s = *under_;
  s.BindBlob(1, prefix);
  if (end.empty()) {
    s.BindBlob(2, std::string(1024, '\xff'));
  } else {
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    s.BindBlob(2, end);
  }
  while (true) {
    base::Result<bool> row = s.Step();
    if (!row.ok()) return Explained(row.error());
    if (!*row) break;
    each(s.Bytes(0));
  }
  s.Reset();
  return {};
}

}  // namespace reelsift::catalog
