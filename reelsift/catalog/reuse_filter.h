#ifndef REELSIFT_CATALOG_REUSE_FILTER_H_
#define REELSIFT_CATALOG_REUSE_FILTER_H_

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "reelsift/base/file.h"
#include "reelsift/catalog/session.h"
#include "reelsift/scan/inputs.h"

namespace reelsift::catalog {

// The input source in front of the walk: an input whose file is as the
// catalog last saw it, with a record made the same way, gets that record
// (Input::Reused) and needs no worker; the rest go on to be described and
// wait in the session for their records. With changes only, an unchanged
// input's record is empty (counted, not handed over), a file met under a
// new path while its old one is gone gets a "moved" record, and once the
// walk is over every path kept under a root and not met gets a "removed"
// one; without, such paths are only dropped from the catalog.
class ReuseFilter final : public scan::InputSource {
 public:
  // `roots`: the walked directories' paths, each with its trailing slash;
  // `catalog_file`: the catalog's path, which with its journal is left out.
  ReuseFilter(Session& session, scan::InputSource& inner, std::vector<std::string> roots,
              const std::string& catalog_file);

  Step Next(scan::Input& out) override;
  int ListFd() const noexcept override { return inner_.ListFd(); }
  [[nodiscard]] base::Error Fill() override { return inner_.Fill(); }

 private:
  void Consider(scan::Input& input);
  // Whether the input is the catalog's own file or its journal.
  bool IsCatalogFile(const scan::Input& input) const;
  // The catalog's number for what makes the task's record; -1 after a
  // failure.
  int64_t ProducerOf(const scan::Task& task);
  // The paths kept under the roots that the walk did not meet.
  void CollectRemoved();

  Session& session_;
  scan::InputSource& inner_;
  std::vector<std::string> roots_;
  std::optional<base::FileId> catalog_id_;
  std::string journal_name_;  // the journal's name in the catalog's directory
  std::optional<base::FileId> catalog_dir_;
  std::vector<std::string> failed_dirs_;  // walk failures' paths, with a trailing slash
  std::deque<std::string> removed_;       // change records still to hand out
  bool ended_ = false;
  std::string last_options_;
  int64_t last_producer_ = -1;
};

}  // namespace reelsift::catalog

#endif  // REELSIFT_CATALOG_REUSE_FILTER_H_
