#ifndef REELSIFT_CATALOG_ORDERED_LOOKUP_H_
#define REELSIFT_CATALOG_ORDERED_LOOKUP_H_

#include <string_view>
#include <utility>

#include "reelsift/base/result.h"
#include "reelsift/catalog/sqlite.h"

namespace reelsift::catalog {

// Rows looked up by a text key through one statement that walks the table
// in key order from its first parameter ("... WHERE key >= ?1 ORDER BY
// key", the key as column 0). Keys asked in ascending order, as a sorted
// walk of a tree asks them, cost a step or a few each instead of a search
// from the root and a reset; a key asked out of order, or far ahead, is
// searched for afresh.
class OrderedLookup {
 public:
  explicit OrderedLookup(Statement walk) : walk_(std::move(walk)) {}

  // Whether a row has the key `key`; when it has, Row() reads it until the
  // next Seek or Rewind. Fails with SQLite's text.
  [[nodiscard]] base::Result<bool> Seek(std::string_view key);
  // Lets go of the position, which a write to the table or the end of a
  // transaction must not find held.
  void Rewind();
  const Statement& Row() const noexcept { return walk_; }

 private:
  // Steps before a key ahead is searched for instead.
  static constexpr int kMaxSteps = 8;
  [[nodiscard]] base::Result<bool> Search(std::string_view key);

  Statement walk_;
  bool on_row_ = false;  // walk_ holds a row
};

}  // namespace reelsift::catalog

#endif  // REELSIFT_CATALOG_ORDERED_LOOKUP_H_
