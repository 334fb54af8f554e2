#ifndef REELSIFT_CATALOG_REUSE_FILTER_H_
#define REELSIFT_CATALOG_REUSE_FILTER_H_

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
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
//
// Inputs are kept under their canonical paths (the directory's realpath
// and the name), so every spelling of a root finds the same entries;
// records and change records name them as this scan spells them.
class ReuseFilter final : public scan::InputSource {
 public:
  // `roots`: the walked directories' paths as given; `catalog_file`: the
  // catalog's path, which with its journal and WAL files is left out.
  ReuseFilter(Session& session, scan::InputSource& inner, const std::vector<std::string>& roots,
              const std::string& catalog_file);

  [[nodiscard]] base::Result<Step> Next(scan::Input& out) override;
  int ListFd() const noexcept override { return inner_.ListFd(); }
  [[nodiscard]] base::Error Fill() override { return inner_.Fill(); }
  void NoneToFree() override { inner_.NoneToFree(); }

 private:
  struct Root {
    std::string spelled;    // as given, with a trailing slash
    std::string canonical;  // its realpath, with a trailing slash
  };

  [[nodiscard]] base::Error Consider(scan::Input& input);
  // Whether the input is the catalog's own file, its journal or WAL files.
  bool IsCatalogFile(const scan::Input& input) const;
  // The catalog's number for what makes the task's record.
  [[nodiscard]] base::Result<int64_t> ProducerOf(const scan::Task& task);
  // The canonical path of `path`: its directory's realpath and its name.
  std::string KeyOf(const std::string& path);
  // A canonical path as this scan spells it, where it is under a root.
  std::string Spelled(const std::string& key) const;
  // The paths kept under the roots that the walk did not meet.
  [[nodiscard]] base::Error CollectRemoved();

  Session& session_;
  scan::InputSource& inner_;
  std::vector<Root> roots_;
  std::optional<base::FileId> catalog_id_;
  std::string catalog_name_;  // the catalog's name in its directory
  std::optional<base::FileId> catalog_dir_;
  std::vector<std::string> failed_dirs_;  // walk failures' keys, with a trailing slash
  std::deque<std::string> removed_;       // change records still to hand out
  bool ended_ = false;
  std::string last_options_;
  int64_t last_producer_ = -1;
  // Directories' realpaths by their spelling.
  std::unordered_map<std::string, std::string> canonical_dirs_;
};

}  // namespace reelsift::catalog

#endif  // REELSIFT_CATALOG_REUSE_FILTER_H_
