#ifndef REELSIFT_SCAN_INPUTS_H_
#define REELSIFT_SCAN_INPUTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reelsift/base/error.h"
#include "reelsift/base/result.h"
#include "reelsift/scan/name_list.h"
#include "reelsift/scan/protocol.h"
#include "reelsift/stream/scan_record.h"

namespace reelsift::scan {

// One input of a scan: something to describe, or a failure found while
// enumerating (a path that cannot be looked up, a directory that cannot be
// read), which becomes its record as it is.
struct Input {
  scan::Task Task;
  std::optional<stream::ScanFailure> Failure;  // stage walk
};

// The inputs of a scan in order, produced one at a time: the paths given as
// arguments, then the names of the file list. A directory, given or listed,
// is walked in place: each directory's names sorted bytewise, depth first
// through an explicit stack, links to files followed and links to
// directories not, other kinds of file (FIFOs, devices, sockets) left out.
// An input named directly is described whatever kind of file it is; one that
// does not exist but looks like a URL ("scheme:...") is handed to FFmpeg as
// a URL. Holds one directory's names per level of the walk and never the
// whole list.
class Inputs {
 public:
  enum class Step {
    kInput,    // `out` holds the next input
    kWaiting,  // the file list has no complete name yet: wait on ListFd(), then Fill()
    kDone,
  };

  // The inputs `paths`, then the names of the file list `files_from`
  // ("-" for standard input), if any, separated by `separator`. Opens the
  // file list; fails with the system's text.
  static base::Result<Inputs> Open(std::vector<std::string> paths,
                                   const std::optional<std::string>& files_from, char separator);

  Step Next(Input& out);

  // The descriptor to wait on after kWaiting.
  int ListFd() const noexcept { return list_ ? list_->Fd() : -1; }
  // Reads the file list once; fails with the system's text.
  base::Error Fill() { return list_ ? list_->Fill() : base::Error(); }

 private:
  struct Directory {
    std::string path;  // with its trailing slash
    std::vector<std::string> names;
    size_t next = 0;
  };

  Inputs(std::vector<std::string> paths, std::optional<NameList> list);

  // Classifies a path named directly; a directory goes onto the walk.
  std::optional<Input> Named(std::string path);
  // The next input of the walk in progress, if any.
  std::optional<Input> Walked();
  // Reads a directory's names onto the walk; its failure as a walk input.
  std::optional<Input> Enter(std::string path);

  std::vector<std::string> paths_;
  size_t next_path_ = 0;
  std::optional<NameList> list_;
  std::vector<Directory> walk_;
};

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_INPUTS_H_
