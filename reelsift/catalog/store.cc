#include "reelsift/catalog/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "reelsift/base/system_error.h"
#include "reelsift/catalog/path_key.h"

extern "C" {
#include <libavutil/crc.h>
}

namespace reelsift::catalog {
namespace {

// The layout this code reads and writes (PRAGMA user_version), and the
// number that marks a file as a catalog at all (PRAGMA application_id:
// "RSCT"). Each version's change is a step of Store::Migrate.
//   1: paths as BLOBs.
//   2: paths as text (path_key.h), exact bytes beside a path that is not
//      UTF-8, keyed by the canonical path; files' birth times.
constexpr int64_t kLayoutVersion = 2;
constexpr int64_t kApplicationId = 0x52534354;

constexpr const char* kTables = R"sql(
CREATE TABLE entries(
  path TEXT PRIMARY KEY,
  path_bytes BLOB,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  ctime_ns INTEGER NOT NULL,
  birth_ns INTEGER NOT NULL DEFAULT 0,
  producer INTEGER NOT NULL REFERENCES producers(id),
  stage TEXT) WITHOUT ROWID;
CREATE TABLE records(
  path TEXT PRIMARY KEY,
  line TEXT NOT NULL,
  crc32 INTEGER NOT NULL);
CREATE INDEX entries_by_file ON entries(device, inode);
)sql";

constexpr const char* kProducers = R"sql(
CREATE TABLE producers(
  id INTEGER PRIMARY KEY,
  text TEXT NOT NULL UNIQUE);
PRAGMA application_id = 1381188436;
)sql";

// How long a commit waits for readers in rollback journal mode: in the
// scan's batches briefly (a busy commit is tried again a batch later), at
// the end for longer.
constexpr std::chrono::milliseconds kBatchBusyWait{50};
constexpr std::chrono::milliseconds kFinalBusyWait{10'000};

std::string LayoutVersionPragma() {
  return "PRAGMA user_version = " + std::to_string(kLayoutVersion);
}

base::Error Text(std::string text) { return base::Error::Make<base::TextError>(std::move(text)); }

bool IsBusy(const base::Error& e) {
  const SqliteError* s = e.As<SqliteError>();
  return s && (s->Code() == SQLITE_BUSY || s->Code() == SQLITE_LOCKED);
}

// SQLite's failure in the user's words, where they differ.
base::Error Explained(const base::Error& e) {
  // Scans never meet each other in SQLite's locks (the lock of their own
  // comes first): this is another program writing.
  if (IsBusy(e)) return Text("it is locked by another program: " + e.Text());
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

base::Result<std::string> PragmaText(Database& db, const char* sql) {
  base::Result<Statement> s = db.Prepare(sql);
  if (!s.ok()) return s.error();
  base::Result<bool> row = s->Step();
  if (!row.ok()) return row.error();
  return *row ? std::string(s->Bytes(0)) : std::string();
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

// Binds a path's text key at `index` and its exact bytes at `index` + 1
// (NULL when the key is the path).
void BindPath(Statement& s, int index, std::string_view path) {
  std::string key = TextKey(path);
  if (key == path) {
    s.BindNull(index + 1);
  } else {
    s.BindBlob(index + 1, path);
  }
  s.Bind(index, std::string_view(key));
}

// The exact path of a row whose text key is column `key` and its exact
// bytes, if any, column `key` + 1.
std::string_view ExactPath(const Statement& s, int key) {
  return s.IsNull(key + 1) ? s.Bytes(key) : s.Bytes(key + 1);
}

// The lock of a scan on `file`, taken without waiting; `file` is created
// when missing (`created` then says so).
base::Result<base::Descriptor> TakeLock(const std::string& file, bool& created) {
  created = false;
  base::Descriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd) {
    created = true;
  } else if (errno == EEXIST) {
    fd.Reset(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  }
  if (!fd) {
    if (errno == EACCES || errno == EROFS || errno == EPERM) {
      return Text("the catalog is read-only");
    }
    return base::SystemError::FromErrno("open", file, errno);
  }
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Text("it is in use by another scan");
    return base::SystemError::FromErrno("flock", file, errno);
  }
  return fd;
}

}  // namespace

base::Result<Store> Store::Open(const std::string& file) {
  struct stat st {};
  bool exists = ::stat(file.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return base::SystemError::FromErrno("stat", file, errno);
  if (exists && !S_ISREG(st.st_mode)) return Text("not a catalog: not a regular file");
  bool created = false;
  base::Result<base::Descriptor> lock = TakeLock(file, created);
  if (!lock.ok()) {
    // What was made here for the lock alone goes again.
    if (created) ::unlink(file.c_str());
    return lock.error();
  }
  base::Result<Database> opened = Database::Open(file, false);
  if (!opened.ok()) return Explained(opened.error());
  if (opened->ReadOnly()) return Text("the catalog is read-only");
  Store store(std::move(*opened), std::move(*lock), file);
  Database& db = store.db_;
  db.SetBusyTimeout(kFinalBusyWait);
  // Nothing is written before the file is known to be a catalog.
  if (base::Error e = db.Execute("PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = OFF; "
                                 "PRAGMA cache_size = -16384")) {
    return Explained(e);
  }
  // Records of a few KB pack better in pages larger than SQLite's 4 KB; a
  // page size takes effect only before the first table.
  struct stat now {};
  if (::fstat(store.lock_.Get(), &now) == 0 && now.st_size == 0) {
    if (base::Error e = db.Execute("PRAGMA page_size = 16384")) return Explained(e);
  }
  if (base::Error e = db.Execute("BEGIN IMMEDIATE")) return Explained(e);
  store.in_transaction_ = true;
  store.began_ = std::chrono::steady_clock::now();
  base::Result<int64_t> application = Pragma(db, "PRAGMA application_id");
  if (!application.ok()) return Explained(application.error());
  base::Result<int64_t> version = Pragma(db, "PRAGMA user_version");
  if (!version.ok()) return Explained(version.error());
  base::Result<int64_t> tables = Pragma(db, "SELECT count(*) FROM sqlite_schema");
  if (!tables.ok()) return Explained(tables.error());
  if (*application == 0 && *version == 0 && *tables == 0) {
    if (base::Error e = db.Execute(kProducers)) return Explained(e);
    if (base::Error e = db.Execute(kTables)) return Explained(e);
    if (base::Error e = db.Execute(LayoutVersionPragma().c_str())) return Explained(e);
  } else if (*application != kApplicationId) {
    return Text("not a catalog: an SQLite database of something else");
  } else if (*version < 1 || *version > kLayoutVersion) {
    return Text("the catalog has layout version " + std::to_string(*version) +
                ", this reelsift reads versions 1 to " + std::to_string(kLayoutVersion));
  } else if (*version < kLayoutVersion) {
    if (base::Error e = store.Migrate(*version)) return Explained(e);
  }
  if (base::Error e = store.Commit()) return Explained(e);
  // Readers beside the scan: a filesystem without shared memory for the
  // WAL index (some network ones) refuses it, and the rollback journal
  // stays.
  db.SetBusyTimeout(kBatchBusyWait);
  base::Result<std::string> mode = PragmaText(db, "PRAGMA journal_mode = WAL");
  (void)mode;
  db.SetBusyTimeout(kFinalBusyWait);
  if (base::Error e = store.Prepare()) return Explained(e);
  return store;
}

base::Error Store::Migrate(int64_t from) {
  if (from == 1) {
    // Paths were the exact bytes as the scan named them; relative ones
    // cannot be told apart from another directory's now, and go (their
    // files are described again under their canonical paths).
    if (base::Error e = db_.Execute("DROP INDEX entries_by_file; "
                                    "ALTER TABLE entries RENAME TO entries_1; "
                                    "ALTER TABLE records RENAME TO records_1")) {
      return e;
    }
    if (base::Error e = db_.Execute(kTables)) return e;
    base::Result<Statement> old_entries = db_.Prepare(
        "SELECT path, device, inode, size, mtime_ns, ctime_ns, producer, stage "
        "FROM entries_1 WHERE substr(path, 1, 1) = x'2f'");
    if (!old_entries.ok()) return old_entries.error();
    base::Result<Statement> new_entry = db_.Prepare(
        "INSERT OR REPLACE INTO entries(path, path_bytes, device, inode, size, "
        "mtime_ns, ctime_ns, producer, stage) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!new_entry.ok()) return new_entry.error();
    while (true) {
      base::Result<bool> row = old_entries->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      BindPath(*new_entry, 1, old_entries->Bytes(0));
      for (int column = 1; column <= 6; ++column) {
        new_entry->Bind(column + 2, old_entries->Integer(column));
      }
      if (old_entries->IsNull(7)) {
        new_entry->BindNull(9);
      } else {
        new_entry->Bind(9, old_entries->Bytes(7));
      }
      if (base::Error e = new_entry->Run()) return e;
    }
    base::Result<Statement> old_records =
        db_.Prepare("SELECT path, line, crc32 FROM records_1 WHERE substr(path, 1, 1) = x'2f'");
    if (!old_records.ok()) return old_records.error();
    base::Result<Statement> new_record =
        db_.Prepare("INSERT OR REPLACE INTO records(path, line, crc32) VALUES (?1, ?2, ?3)");
    if (!new_record.ok()) return new_record.error();
    while (true) {
      base::Result<bool> row = old_records->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      new_record->Bind(1, std::string_view(TextKey(old_records->Bytes(0))));
      new_record->Bind(2, old_records->Bytes(1));
      new_record->Bind(3, old_records->Integer(2));
      if (base::Error e = new_record->Run()) return e;
    }
    old_entries->Reset();
    old_records->Reset();
    if (base::Error e = db_.Execute("DROP TABLE entries_1; DROP TABLE records_1")) return e;
    from = 2;
  }
  // The next layout's step goes here, from == 2.
  return db_.Execute(LayoutVersionPragma().c_str());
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
       "SELECT path, path_bytes, device, inode, size, mtime_ns, ctime_ns, birth_ns, producer, "
       "stage FROM entries WHERE path >= ?1 ORDER BY path"},
      {record_, "SELECT path, line, crc32 FROM records WHERE path >= ?1 ORDER BY path"},
  };
  for (const WantLookup& w : lookups) {
    base::Result<Statement> s = db_.Prepare(w.sql);
    if (!s.ok()) return s.error();
    w.into.emplace(std::move(*s));
  }
  const Want wanted[] = {
      {same_file_,
       "SELECT path, path_bytes FROM entries WHERE device = ?1 AND inode = ?2 AND size = ?3 AND "
       "mtime_ns = ?4 AND producer = ?5 AND path <> ?6 AND "
       "(birth_ns = 0 OR ?7 = 0 OR birth_ns = ?7) LIMIT 1"},
      {producer_find_, "SELECT id FROM producers WHERE text = ?1"},
      {producer_add_, "INSERT INTO producers(text) VALUES (?1)"},
      {put_,
       "INSERT OR REPLACE INTO entries(path, path_bytes, device, inode, size, mtime_ns, "
       "ctime_ns, birth_ns, producer, stage) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"},
      {put_record_, "INSERT OR REPLACE INTO records(path, line, crc32) VALUES (?1, ?2, ?3)"},
      {remove_, "DELETE FROM entries WHERE path = ?1"},
      {remove_record_, "DELETE FROM records WHERE path = ?1"},
      {under_, "SELECT path, path_bytes FROM entries WHERE path >= ?1 AND path < ?2 ORDER BY path"},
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

base::Error Store::Broken(base::Error e) {
  if (!broken_) broken_ = std::move(e);
  return broken_;
}

base::Error Store::CheckFile() const {
  struct stat open {};
  struct stat named {};
  const bool gone = ::fstat(lock_.Get(), &open) != 0 || open.st_nlink == 0 ||
                    ::stat(file_.c_str(), &named) != 0 || named.st_dev != open.st_dev ||
                    named.st_ino != open.st_ino;
  if (!gone) return {};
  return Text("the catalog file " + file_ +
              " was deleted or replaced while the scan ran: the records since its last "
              "commit are not kept");
}

base::Error Store::Write() {
  if (broken_) return broken_;
  Rewind();
  if (in_transaction_) return {};
  if (base::Error e = db_.Execute("BEGIN IMMEDIATE")) return Broken(Explained(e));
  in_transaction_ = true;
  began_ = std::chrono::steady_clock::now();
  return {};
}

base::Error Store::CommitWhenDue() {
  if (broken_) return broken_;
  if (!in_transaction_ || std::chrono::steady_clock::now() - began_ < kBatch) {
    return {};
  }
  return CommitNow(true);
}

base::Error Store::Commit() {
  // Even with nothing to commit: a scan whose catalog went says so.
  if (base::Error e = CheckFile(); e && !broken_) return Broken(std::move(e));
  return CommitNow(false);
}

base::Error Store::CommitNow(bool retry_when_busy) {
  if (broken_) return broken_;
  if (!in_transaction_) return {};
  if (base::Error e = CheckFile()) return Broken(std::move(e));
  Rewind();
  db_.SetBusyTimeout(retry_when_busy ? kBatchBusyWait : kFinalBusyWait);
  base::Error e = db_.Execute("COMMIT");
  if (e && retry_when_busy && IsBusy(e)) {
    // A reader holds the file (rollback journal mode): the transaction
    // stays open and goes with the next batch.
    began_ = std::chrono::steady_clock::now();
    return {};
  }
  in_transaction_ = false;
  if (e) return Broken(Explained(e));
  return {};
}

base::Result<std::optional<Entry>> Store::Find(std::string_view path) {
  if (broken_) return broken_;
  std::string storage;
  base::Result<bool> row = find_->Seek(TextKey(path, storage));
  if (!row.ok()) return Broken(Explained(row.error()));
  const Statement& s = find_->Row();
  // Another path with the same text key is not this one.
  if (!*row || ExactPath(s, 0) != path) return std::optional<Entry>();
  Entry e;
  e.State = scan::FileState{.Device = static_cast<uint64_t>(s.Integer(2)),
                            .Inode = static_cast<uint64_t>(s.Integer(3)),
                            .Size = static_cast<uint64_t>(s.Integer(4)),
                            .ModifiedNs = s.Integer(5),
                            .ChangedNs = s.Integer(6),
                            .BornNs = s.Integer(7)};
  e.Producer = s.Integer(8);
  if (!s.IsNull(9)) {
    e.Stage = StageFromText(s.Bytes(9));
    // A stage a scan never stores: the entry is not served.
    if (!e.Stage) e.Producer = -1;
  }
  return std::optional<Entry>(std::move(e));
}

base::Result<std::optional<std::string>> Store::Record(std::string_view path) {
  if (broken_) return broken_;
  std::string storage;
  base::Result<bool> row = record_->Seek(TextKey(path, storage));
  if (!row.ok()) return Broken(Explained(row.error()));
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
  if (broken_) return broken_;
  Statement& s = *same_file_;
  s.Bind(1, static_cast<int64_t>(state.Device));
  s.Bind(2, static_cast<int64_t>(state.Inode));
  s.Bind(3, static_cast<int64_t>(state.Size));
  s.Bind(4, state.ModifiedNs);
  s.Bind(5, producer);
  s.Bind(6, std::string_view(TextKey(path)));
  s.Bind(7, state.BornNs);
  base::Result<bool> row = s.Step();
  if (!row.ok()) return Broken(Explained(row.error()));
  std::optional<std::string> found;
  if (*row) found = std::string(ExactPath(s, 0));
  s.Reset();
  return found;
}

base::Result<int64_t> Store::Producer(const std::string& text) {
  if (broken_) return broken_;
  producer_find_->Bind(1, text);
  base::Result<bool> row = producer_find_->Step();
  if (!row.ok()) return Broken(Explained(row.error()));
  int64_t id = *row ? producer_find_->Integer(0) : -1;
  producer_find_->Reset();
  if (id >= 0) return id;
  if (base::Error e = Write()) return e;
  producer_add_->Bind(1, text);
  if (base::Error e = producer_add_->Run()) return Broken(Explained(e));
  return Pragma(db_, "SELECT last_insert_rowid()");
}

base::Error Store::Put(std::string_view path, const Entry& entry) {
  if (base::Error e = Write()) return e;
  Statement& s = *put_;
  BindPath(s, 1, path);
  s.Bind(3, static_cast<int64_t>(entry.State.Device));
  s.Bind(4, static_cast<int64_t>(entry.State.Inode));
  s.Bind(5, static_cast<int64_t>(entry.State.Size));
  s.Bind(6, entry.State.ModifiedNs);
  s.Bind(7, entry.State.ChangedNs);
  s.Bind(8, entry.State.BornNs);
  s.Bind(9, entry.Producer);
  if (entry.Stage) {
    s.Bind(10, scan::StageName(*entry.Stage));
  } else {
    s.BindNull(10);
  }
  if (base::Error e = s.Run()) return Broken(Explained(e));
  const std::string key = TextKey(path);
  if (!entry.Line) {
    remove_record_->Bind(1, std::string_view(key));
    if (base::Error e = remove_record_->Run()) return Broken(Explained(e));
    return {};
  }
  put_record_->Bind(1, std::string_view(key));
  put_record_->Bind(2, std::string_view(*entry.Line));
  put_record_->Bind(3, Crc32(*entry.Line));
  if (base::Error e = put_record_->Run()) return Broken(Explained(e));
  return {};
}

base::Error Store::Remove(std::string_view path) {
  if (base::Error e = Write()) return e;
  const std::string key = TextKey(path);
  remove_->Bind(1, std::string_view(key));
  if (base::Error e = remove_->Run()) return Broken(Explained(e));
  remove_record_->Bind(1, std::string_view(key));
  if (base::Error e = remove_record_->Run()) return Broken(Explained(e));
  return {};
}

base::Error Store::PathsUnder(std::string_view prefix,
                              const std::function<void(std::string_view)>& each) {
  if (broken_) return broken_;
  // Every key starting with `prefix`'s key sorts at or after it and before
  // that key with its last byte one higher ("dir/" .. "dir0"). A prefix
  // ending in '/' keys the start of every path under it: bytes are
  // escaped one character at a time.
  const std::string start = TextKey(prefix);
  std::string end = start;
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  Statement& s = *under_;
  s.Bind(1, std::string_view(start));
  if (end.empty()) {
    s.Bind(2, std::string_view(std::string(1024, '\xff')));
  } else {
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    s.Bind(2, std::string_view(end));
  }
  while (true) {
    base::Result<bool> row = s.Step();
    if (!row.ok()) return Broken(Explained(row.error()));
    if (!*row) break;
    each(ExactPath(s, 0));
  }
  s.Reset();
  return {};
}

}  // namespace reelsift::catalog
