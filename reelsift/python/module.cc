// The extension module reelsift._reelsift: the library's probe and scan
// engine for the package's Python code (python/reelsift), which checks the
// arguments and turns the lines into dicts. Python exceptions start here;
// below, failures are values.

#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "reelsift/catalog/catalog.h"
#include "reelsift/ffmpeg/log_capture.h"
#include "reelsift/python/byte_sources.h"
#include "reelsift/python/scan_run.h"
#include "reelsift/scan/inputs.h"
#include "reelsift/scan/limits.h"
#include "reelsift/scan/worker.h"
#include "reelsift/stream/probe.h"
#include "reelsift/scan/record.h"

namespace py = pybind11;

namespace reelsift::python {
namespace {

// FFmpeg's log is one for the process: one probe at a time collects it, so
// each record has its own input's diagnostics. Taken without the
// interpreter's lock, which a file object's reads need.
std::mutex& ProbeLock() {
  static std::mutex lock;
  return lock;
}

std::string FailureLine(std::string path, std::optional<uint64_t> size,
                        scan::ScanFailure failure) {
  scan::ScanRecord record;
  record.Path = std::move(path);
  record.Size = size;
  record.Failure = std::move(failure);
  return scan::ScanRecordJsonLine(record);
}

// The record of a path or URL, as a scan's worker makes it: the same
// lookup (scan::Inputs) and the same description (scan::DescribeTask).
std::string ProbePath(const py::bytes& path_bytes, bool frames, bool keyframes) {
  std::string path = path_bytes;
  py::gil_scoped_release unlocked;
  base::Result<scan::Inputs> inputs =
      scan::Inputs::Open({path}, std::nullopt, '\n',
                         {.Exclude = {}, .Frames = frames || keyframes, .Keyframes = keyframes});
  if (!inputs.ok()) {
    return FailureLine(path, std::nullopt,
                       {scan::FailureStage::kWalk, std::nullopt, inputs.error().Text()});
  }
  scan::Input input;
  if (inputs->Next(input) != scan::Inputs::Step::kInput) {
    return FailureLine(path, std::nullopt,
                       {scan::FailureStage::kWalk, std::nullopt, "not an input"});
  }
  if (input.Failure) return FailureLine(input.Task.Path, std::nullopt, *input.Failure);
  std::lock_guard lock(ProbeLock());
  (void)ffmpeg::TakeLogLines();  // what others logged meanwhile
  return scan::DescribeTask(input.Task, nullptr).Line;
}

std::string DescribeSource(base::ByteSource& source, std::string path, std::optional<uint64_t> size,
                           bool frames, bool keyframes) {
  scan::ScanRecord record;
  record.Path = std::move(path);
  record.Size = size;
  std::lock_guard lock(ProbeLock());
  (void)ffmpeg::TakeLogLines();
  std::optional<int64_t> bytes_read;
  base::Result<stream::Probe> probe = stream::ProbeSource(
      source, {.LocalOnly = false, .Frames = frames || keyframes, .Keyframes = keyframes},
      bytes_read);
  scan::SetProbeOutcome(record, std::move(probe), bytes_read);
  record.Diagnostics = ffmpeg::TakeLogLines();
  return scan::ScanRecordJsonLine(record);
}

// A contiguous buffer held for as long as this lives.
class HeldBuffer {
 public:
  explicit HeldBuffer(const py::object& object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    held_ = true;
  }
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  std::span<const std::byte> Bytes() const {
    return {static_cast<const std::byte*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

std::string ProbeBuffer(const py::object& data, const py::bytes& path, bool frames,
                        bool keyframes) {
  HeldBuffer held(data);
  MemorySource source(held.Bytes());
  std::string name = path;
  py::gil_scoped_release unlocked;
  return DescribeSource(source, std::move(name), held.Bytes().size(), frames, keyframes);
}

std::string ProbeFile(const py::object& file, const py::bytes& path, const py::bytes& hint,
                      bool frames, bool keyframes) {
  FileObjectSource source(file, hint);
  std::optional<uint64_t> size;
  if (source.CanSeek()) {
    // From where the object stands: what the demuxer will read.
    base::Result<int64_t> end = source.Size();
    source.RaiseKept();
    if (end.ok() && *end >= 0) size = static_cast<uint64_t>(*end);
  }
  std::string line;
  {
    py::gil_scoped_release unlocked;
    line = DescribeSource(source, path, size, frames, keyframes);
  }
  source.RaiseKept();
  return line;
}

// Deletes a scan without the interpreter's lock: its end waits for the
// engine thread.
struct DeleteUnlocked {
  void operator()(ScanRun* run) const {
    py::gil_scoped_release unlocked;
    std::default_delete<ScanRun>{}(run);
  }
};
using ScanRunHolder = std::unique_ptr<ScanRun, DeleteUnlocked>;

// A catalog that cannot be opened, with the catalog's text; the package
// names the file.
class CatalogOpenFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

ScanRunHolder StartScan(const std::string& worker, unsigned jobs, int64_t timeout_ms,
                        uint64_t max_memory_mib, bool frames, bool keyframes,
                        std::optional<py::bytes> catalog_file,
                        const std::vector<py::bytes>& roots) {
  scan::EngineOptions options{.Jobs = jobs,
                              .Timeout = std::chrono::milliseconds(timeout_ms),
                              .MaxMemoryMiB = max_memory_mib,
                              .WorkerProgram = worker};
  ScanRunOptions run_options{.Frames = frames, .Keyframes = keyframes, .Catalog = {}, .Roots = {}};
  if (catalog_file) {
    std::string file = *catalog_file;
    for (const py::bytes& root : roots) run_options.Roots.push_back(root);
    base::Result<catalog::Catalog> opened = [&] {
      py::gil_scoped_release unlocked;
      return catalog::Catalog::Open(file);
    }();
    if (!opened.ok()) throw CatalogOpenFailed(opened.error().Text());
    run_options.Catalog.emplace(std::move(*opened));
  }
  base::Result<std::unique_ptr<ScanRun>> run = ScanRun::Start(options, std::move(run_options));
  if (!run.ok()) throw std::runtime_error("Failed to start the scan: " + run.error().Text());
  return ScanRunHolder(run->release());
}

py::dict Summary(ScanRun& run) {
  scan::ScanSummary summary;
  {
    py::gil_scoped_release unlocked;
    summary = run.Join();
  }
  py::dict out;
  out["found"] = summary.Tally.found;
  out["described"] = summary.Tally.described;
  out["failed"] = summary.Tally.failed;
  out["timed_out"] = summary.Tally.timed_out;
  out["crashed"] = summary.Tally.crashed;
  out["stopped"] = summary.Stopped;
  out["failure"] = summary.Failure ? py::object(py::str(summary.Failure.Text())) : py::none();
  out["elapsed"] = std::chrono::duration<double>(summary.Elapsed).count();
  return out;
}

}  // namespace
}  // namespace reelsift::python

PYBIND11_MODULE(_reelsift, m) {
  using namespace reelsift::python;
  m.doc() = "The reelsift library's probe and scan engine; use the reelsift package.";
  // Every probe's diagnostics are collected, never written to standard error.
  reelsift::ffmpeg::CaptureLog(reelsift::scan::kMaxDiagnostics,
                               reelsift::scan::kMaxDiagnosticBytes);
  m.attr("SCHEMA_VERSION") = reelsift::scan::kScanRecordSchemaVersion;
  // The options' ranges, as the tool has them.
  m.attr("MAX_JOBS") = reelsift::scan::kMaxJobs;
  m.attr("MAX_TIMEOUT") = reelsift::scan::kMaxTimeoutSeconds;
  m.attr("MAX_MEMORY_MIB") = reelsift::scan::kMaxMemoryMiB;
  m.def("probe_path", &ProbePath, py::arg("path"), py::arg("frames"), py::arg("keyframes"),
        "The record line of a path or URL, described in this process.");
  m.def("probe_buffer", &ProbeBuffer, py::arg("data"), py::arg("path"), py::arg("frames"),
        py::arg("keyframes"), "The record line of the bytes of a contiguous buffer.");
  m.def("probe_file", &ProbeFile, py::arg("file"), py::arg("path"), py::arg("hint"),
        py::arg("frames"), py::arg("keyframes"),
        "The record line of a binary file object's bytes.");
  py::register_exception<CatalogOpenFailed>(m, "CatalogError");
  py::class_<ScanRun, ScanRunHolder>(m, "ScanRun",
                                     "A scan on a thread of its own; see reelsift.scan.")
      .def_property_readonly("names_fd", &ScanRun::NamesFd)
      .def_property_readonly("records_fd", &ScanRun::RecordsFd)
      .def("close_names", &ScanRun::CloseNames)
      .def("stop", &ScanRun::Stop)
      .def("join", &Summary);
  m.def("start_scan", &StartScan, py::arg("worker"), py::arg("jobs"), py::arg("timeout_ms"),
        py::arg("max_memory_mib"), py::arg("frames"), py::arg("keyframes"), py::arg("catalog"),
        py::arg("roots"));
}
