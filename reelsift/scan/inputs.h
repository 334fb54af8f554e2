#ifndef REELSIFT_SCAN_INPUTS_H_
#define REELSIFT_SCAN_INPUTS_H_

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reelsift/base/error.h"
#include "reelsift/base/file.h"
#include "reelsift/base/result.h"
#include "reelsift/scan/name_list.h"
#include "reelsift/scan/protocol.h"
#include "reelsift/scan/record.h"
#include "reelsift/stream/integrity.h"

namespace reelsift::scan {

// What identifies the state of a file the walk met: it changed when any
// of these did. Times in nanoseconds since the epoch.
struct FileState {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint64_t Size = 0;
  int64_t ModifiedNs = 0;
  int64_t ChangedNs = 0;
  // When the file was made (statx), where the filesystem tells, else 0:
  // tells a renamed file from a new one that took a freed inode.
  int64_t BornNs = 0;

  friend bool operator==(const FileState&, const FileState&) = default;
};

// A record an input source already holds for an input (one kept from an
// earlier scan), handed over as it is instead of describing the input.
struct ReusedRecord {
  std::string Line;  // the JSON line, with its line feed
  std::optional<scan::FailureStage> Stage;
};

// One input of a scan: something to describe, or a failure found while
// enumerating (a path that cannot be looked up, a directory that cannot be
// read, a name no file can have), which becomes its record as it is.
struct Input {
  scan::Task Task;
  std::optional<scan::ScanFailure> Failure;  // stage walk
  // The file's state as the walk found it, for a file on this system (not a
  // URL, not a failure).
  std::optional<FileState> State;
  // Set by a source in front of the walk: the record to emit as it is.
  std::optional<ReusedRecord> Reused;
};

// Where the engine takes its inputs from, one at a time: Inputs itself, or
// a filter in front of it.
class InputSource {
 public:
  enum class Step {
    kInput,    // `out` holds the next input
    kWaiting,  // the file list has no complete name yet: wait on ListFd(), then Fill()
    kDone,
    // The process is out of descriptors (EMFILE, ENFILE) for a directory
    // to walk: nothing was lost. Ask again once some were closed, or after
    // NoneToFree() when none will be.
    kShort,
  };

  virtual ~InputSource() = default;
  // The next step; a failure (a filter's own, such as its store's) ends
  // the scan with it as the scan's failure, as a sink's failure does.
  [[nodiscard]] virtual base::Result<Step> Next(Input& out) = 0;
  // The descriptor to wait on after kWaiting.
  virtual int ListFd() const noexcept = 0;
  // Reads the file list once; fails with the system's text.
  [[nodiscard]] virtual base::Error Fill() = 0;
  // After kShort: the caller holds no descriptor it will close, so the
  // next step gives what cannot be opened its walk record ("too many open
  // files") instead of kShort again.
  virtual void NoneToFree() = 0;
};

struct InputsOptions {
  // A file that is never an input, such as the scan's own output: left out
  // where a walk meets it (under any name), a walk record where it is named.
  std::optional<base::FileId> Exclude;
  // Every input's task asks for the streams' frame facts (Task::Frames).
  bool Frames = false;
  // And each video stream's keyframe times (Task::Keyframes).
  bool Keyframes = false;
  // Each video stream's first frame decoded (Task::FirstFrame).
  bool FirstFrame = false;
  // And the input's integrity at this level (Task::Verify).
  stream::VerifyLevel Verify = stream::VerifyLevel::kNone;
  unsigned DecodeThreads = 1;  // Task::DecodeThreads
};

// The regular file open as `fd`, if it is one (not a pipe, terminal or
// device), as InputsOptions::Exclude takes it.
[[nodiscard]] std::optional<base::FileId> RegularFileBehind(int fd);

// The inputs of a scan in order, produced one at a time: the paths given as
// arguments, then the names of the file list. A directory, given or listed,
// is walked in place: each directory's names sorted bytewise, depth first
// through an explicit stack, links to files followed and links to
// directories not, other kinds of file (FIFOs, devices, sockets) left out.
// An input named directly is described whatever kind of file it is; one that
// does not exist but looks like a URL ("scheme:...") is handed to FFmpeg as
// a URL. A name with a NUL byte, or longer than kMaxNameBytes (its path then
// cut to that many bytes), can name no file and gets a walk record.
//
// The walk opens each directory through its parent's descriptor without
// following links, so a directory swapped for a link while the walk is on
// its way is not followed: it gets a walk record. A directory that is one
// of its own ancestors, by device and inode (a bind mount of one inside the
// tree), is left out, so no loop is walked; a nested filesystem whose root
// has an ancestor's inode number on another device is walked. Paths are the names joined with '/'
// all the same.
//
// Holds one directory's names and one descriptor per level of the walk,
// never the whole list. A directory it cannot open for want of descriptors
// is kept for the next step (kShort), so one that can be read once others
// were closed is walked; a tree deeper than the open-files limit allows
// gets a walk record ("too many open files") for each directory past it
// once the caller has none to free, and the walk goes on beside them.
class Inputs final : public InputSource {
 public:
  // The inputs `paths`, then the names of the file list `files_from`
  // ("-" for standard input), if any, separated by `separator`. Opens the
  // file list; fails with the system's text.
  [[nodiscard]] static base::Result<Inputs> Open(std::vector<std::string> paths,
                                                 const std::optional<std::string>& files_from,
                                                 char separator, InputsOptions options = {});

  [[nodiscard]] base::Result<Step> Next(Input& out) override;
  int ListFd() const noexcept override { return list_ ? list_->Fd() : -1; }
  [[nodiscard]] base::Error Fill() override { return list_ ? list_->Fill() : base::Error(); }
  void NoneToFree() override { none_to_free_ = true; }

 private:
  struct CloseDir {
    void operator()(DIR* d) const noexcept;
  };
  struct Directory {
    std::unique_ptr<DIR, CloseDir> dir;
    int fd = -1;  // dir's, which opens and looks up its entries
    base::FileId id;
    std::string path;  // with its trailing slash
    std::vector<std::string> names;
    size_t next = 0;
  };

  Inputs(std::vector<std::string> paths, std::optional<NameList> list, InputsOptions options);

  // Classifies a path named directly; a directory goes onto the walk.
  std::optional<Input> Named(std::string path);
  // The next input of the walk in progress, if any.
  std::optional<Input> Walked();
  // The next step, before Next sets the input's asks.
  Step NextStep(Input& out);
  // Opens the directory `name` relative to `at` and reads its names onto the
  // walk; links are followed only for a directory named directly. Its
  // failure as a walk input; out of descriptors, nothing and short_ set.
  std::optional<Input> Enter(int at, const std::string& name, std::string path, bool named);
  // Whether `id` is the file to leave out.
  bool Excluded(const base::FileId& id) const noexcept { return options_.Exclude == id; }

  std::vector<std::string> paths_;
  size_t next_path_ = 0;
  std::optional<NameList> list_;
  InputsOptions options_;
  std::vector<Directory> walk_;
  // A directory named directly that could not be opened for want of
  // descriptors, tried again first.
  std::optional<std::string> retry_named_;
  bool short_ = false;  // the last Enter ran out of descriptors
  bool none_to_free_ = false;
};

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_INPUTS_H_
