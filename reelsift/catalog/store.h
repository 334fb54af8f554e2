#ifndef REELSIFT_CATALOG_STORE_H_
#define REELSIFT_CATALOG_STORE_H_

// The catalog file: its layout, and the reads and writes a scan makes of it.
// Writes go into a transaction that is committed about once a second, so a
// scan killed at any moment loses at most that second's records and the
// file stays valid. The file is in SQLite's WAL mode where its filesystem
// allows (readers then never wait for the scan, nor it for them), in its
// rollback journal mode elsewhere (readers wait out each commit). A scan
// holds a lock of its own on the file (flock), which readers never take.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "reelsift/base/descriptor.h"
#include "reelsift/base/error.h"
#include "reelsift/base/file.h"
#include "reelsift/base/result.h"
#include "reelsift/catalog/ordered_lookup.h"
#include "reelsift/catalog/sqlite.h"
#include "reelsift/scan/inputs.h"
#include "reelsift/scan/record.h"

namespace reelsift::catalog {

// One input as the catalog holds it.
struct Entry {
  scan::FileState State;
  int64_t Producer = 0;
  std::optional<scan::FailureStage> Stage;  // none: described
  // The record without its line feed, kept apart (Store::Record); none:
  // not described under this path yet.
  std::optional<std::string> Line;
};

class Store {
 public:
  // How long writes wait to be committed together: what a kill can cost.
  static constexpr std::chrono::seconds kBatch{1};

  // Opens or creates the catalog `file` and takes it for this process alone
  // until it is closed; a catalog of an older layout is brought to this
  // one. A file that is not a catalog, one of a newer layout, a read-only
  // one or one another scan holds fails with a text for the user and is
  // left as it was.
  [[nodiscard]] static base::Result<Store> Open(const std::string& file);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

  // The entry of `path`, if any, without its record.
  [[nodiscard]] base::Result<std::optional<Entry>> Find(std::string_view path);
  // The record kept for `path`, if any.
  [[nodiscard]] base::Result<std::optional<std::string>> Record(std::string_view path);
  // Another path holding the same file (device and inode, and birth time
  // where both are known) with the same size and modification time, made
  // by `producer`, if any.
  [[nodiscard]] base::Result<std::optional<std::string>> FindSameFile(std::string_view path,
                                                                      const scan::FileState& state,
                                                                      int64_t producer);
  // The number standing for `text` (what made a record), added if new.
  [[nodiscard]] base::Result<int64_t> Producer(const std::string& text);
  [[nodiscard]] base::Error Put(std::string_view path, const Entry& entry);
  [[nodiscard]] base::Error Remove(std::string_view path);
  // Calls `each` with every path that starts with `prefix`, in byte order.
  [[nodiscard]] base::Error PathsUnder(std::string_view prefix,
                                       const std::function<void(std::string_view)>& each);

  // When CommitWhenDue will commit: max() while nothing waits to be.
  std::chrono::steady_clock::time_point CommitDue() const noexcept {
    return in_transaction_ ? began_ + kBatch : std::chrono::steady_clock::time_point::max();
  }
  // Commits the writes so far once the transaction is kBatch old; a commit
  // a reader holds up (rollback journal mode) is tried again later.
  [[nodiscard]] base::Error CommitWhenDue();
  // Commits the writes so far. Fails when the file is no longer the one
  // opened (deleted, or another moved over it): what this connection
  // writes would be lost. After a failure every later call fails with it.
  [[nodiscard]] base::Error Commit();

 private:
  Store(Database db, base::Descriptor lock, std::string file)
      : db_(std::move(db)), lock_(std::move(lock)), file_(std::move(file)) {}
  [[nodiscard]] base::Error Migrate(int64_t from);
  [[nodiscard]] base::Error Prepare();
  [[nodiscard]] base::Error CommitNow(bool retry_when_busy);
  // Whether the file is still the one opened.
  [[nodiscard]] base::Error CheckFile() const;
  // Keeps the first failure, which every later call returns.
  base::Error Broken(base::Error e);
  [[nodiscard]] base::Error Write();  // within a transaction from here
  // Before a write or a commit: no lookup holds a position in the tables.
  void Rewind();

  Database db_;
  base::Descriptor lock_;  // the catalog file, flock'ed while this scan holds it
  std::string file_;
  base::Error broken_;
  // Find and Record, which a walk asks in nearly ascending order.
  std::optional<OrderedLookup> find_, record_;
  std::optional<Statement> same_file_, producer_find_, producer_add_, put_, put_record_, remove_,
      remove_record_, under_;
  bool in_transaction_ = false;
  std::chrono::steady_clock::time_point began_{};
};

}  // namespace reelsift::catalog

#endif  // REELSIFT_CATALOG_STORE_H_
