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
#include <functional>
#include <memory>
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
#include "reelsift/scan/failures.h"
#include "reelsift/scan/inputs.h"
#include "reelsift/scan/limits.h"
#include "reelsift/scan/record.h"
#include "reelsift/scan/worker.h"
#include "reelsift/stream/integrity.h"
#include "reelsift/stream/probe.h"

namespace py = pybind11;

namespace reelsift::python {
namespace {

std::string FailureLine(std::string path, std::optional<uint64_t> size, scan::ScanFailure failure,
                        stream::VerifyLevel verify) {
  scan::ScanRecord record;
  record.Path = std::move(path);
  record.Size = size;
  record.Outcome = std::move(failure);
  // As the scan's own timeout record says it.
  record.VerifyUnchecked = scan::UncheckedLevel(verify);
  return scan::ScanRecordJsonLine(record);
}

// Python's main thread, the one that runs signal handlers.
unsigned long main_thread_ident = 0;

// What ends a probe early: its deadline, or a signal whose Python handler
// raised (KeyboardInterrupt). Asked by FFmpeg on the probing thread, which
// does not hold the interpreter's lock: on the main thread the signal check
// takes it briefly, now and then. Other threads never take it, so probes on
// them run without waiting for the lock (handlers run on the main thread
// only). Create and destroy with the lock held.
class ProbeInterrupt {
 public:
  explicit ProbeInterrupt(int64_t timeout_ms)
      : timeout_ms_(timeout_ms),
        deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)),
        next_signal_check_(std::chrono::steady_clock::now() + kSignalCheckEvery),
        checks_signals_(PyThread_get_thread_ident() == main_thread_ident) {}

  bool operator()() {
    if (timed_out_ || raised_) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) {
      timed_out_ = true;
      return true;
    }
    if (!checks_signals_ || now < next_signal_check_) return false;
    next_signal_check_ = now + kSignalCheckEvery;
    py::gil_scoped_acquire lock;
    if (PyErr_CheckSignals() != 0) raised_.emplace();
    return raised_.has_value();
  }

  // The record in place of the one the probe made, if the deadline ended
  // it; raises what a signal's handler raised. With the lock held.
  std::string Outcome(std::string line, std::string path, std::optional<uint64_t> size,
                      stream::VerifyLevel verify) {
    if (raised_) {
      py::error_already_set e = std::move(*raised_);
      raised_.reset();
      throw std::move(e);
    }
    if (timed_out_) {
      return FailureLine(std::move(path), size, scan::TimeoutFailure(timeout_ms_), verify);
    }
    return line;
  }

 private:
  static constexpr std::chrono::milliseconds kSignalCheckEvery{20};

  int64_t timeout_ms_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point next_signal_check_;
  bool checks_signals_;
  bool timed_out_ = false;
  std::optional<py::error_already_set> raised_;
};

// What a probe asks of its input beyond the description, as a scan's task
// asks it.
struct ProbeAsks {
  bool Frames = false;
  bool Keyframes = false;
  bool FirstFrame = false;
  stream::VerifyLevel Verify = stream::VerifyLevel::kNone;
  unsigned DecodeThreads = 1;
};

// The package checks the level; this only maps its number.
stream::VerifyLevel VerifyLevelOf(int level) {
  switch (level) {
    case 0: return stream::VerifyLevel::kNone;
    case 1: return stream::VerifyLevel::kStructure;
    case 2: return stream::VerifyLevel::kPayload;
    case 3: return stream::VerifyLevel::kDecode;
    default: throw std::invalid_argument("verify takes the level structure, payload or decode");
  }
}

ProbeAsks AsksOf(bool frames, bool keyframes, bool first_frame, int verify,
                 unsigned decode_threads) {
  if (decode_threads < 1 || decode_threads > scan::kMaxDecodeThreads) {
    throw std::invalid_argument("decode_threads takes a whole number from 1 to " +
                                std::to_string(scan::kMaxDecodeThreads));
  }
  return {.Frames = frames || keyframes,
          .Keyframes = keyframes,
          .FirstFrame = first_frame,
          .Verify = VerifyLevelOf(verify),
          .DecodeThreads = decode_threads};
}

stream::ProbeOptions ProbeOptionsOf(const ProbeAsks& asks, bool local_only, int opened_file) {
  return {.LocalOnly = local_only,
          .Frames = asks.Frames,
          .Keyframes = asks.Keyframes,
          .OpenedFile = opened_file,
          .Verify = asks.Verify,
          .DecodeThreads = asks.DecodeThreads,
          .FirstFrame = asks.FirstFrame};
}

// The record's integrity verdict, as a scan's worker gives it: an input
// that could not be opened is judged from the failure.
void SetVerifyOutcome(scan::ScanRecord& record, base::Result<stream::Probe>& probe,
                      stream::VerifyLevel level, const std::string& local_path) {
  if (level == stream::VerifyLevel::kNone) return;
  if (probe.ok()) {
    record.Verify = std::move(probe->Verify);
    probe->Verify.reset();
    return;
  }
  record.Verify = stream::JudgeUnopened(probe.error(), local_path);
  record.Verify->Level = level;
}

// A byte source asking the interrupt before each call: a demuxer reading
// bytes in memory never waits, so FFmpeg itself would seldom ask.
class InterruptibleSource final : public base::ByteSource {
 public:
  InterruptibleSource(base::ByteSource& source, ProbeInterrupt& interrupt)
      : source_(source), interrupt_(interrupt) {}

  base::ReadResult Read(std::span<std::byte> buf) override {
    if (interrupt_()) return {0, Interrupted()};
    return source_.Read(buf);
  }
  bool CanSeek() const noexcept override { return source_.CanSeek(); }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    if (interrupt_()) return Interrupted();
    return source_.Seek(offset, whence);
  }
  base::Result<int64_t> Size() override { return source_.Size(); }
  std::string_view Name() const noexcept override { return source_.Name(); }

 private:
  static base::Error Interrupted() {
    return base::Error::Make<base::TextError>("the probe was interrupted");
  }

  base::ByteSource& source_;
  ProbeInterrupt& interrupt_;
};

// The record of a path, as a scan's worker makes it: the same lookup
// (scan::Inputs) and the same description (stream::ProbeInput with the
// task's options), within `timeout_ms`. None for an input that is not a
// regular file (a FIFO, a device, a socket, a URL): the open(2) of a FIFO
// without a writer, or a read of a silent one or of a device, waits in the
// kernel where no deadline reaches, on any thread, so the package has a
// worker of the scan engine describe it, killed at the timeout.
std::optional<std::string> ProbePath(const py::bytes& path_bytes, const ProbeAsks& asks,
                                     int64_t timeout_ms) {
  std::string path = path_bytes;
  ProbeInterrupt interrupt(timeout_ms);
  scan::ScanRecord record;
  std::string line;
  {
    py::gil_scoped_release unlocked;
    base::Result<scan::Inputs> inputs = scan::Inputs::Open({path}, std::nullopt, '\n',
                                                           {.Exclude = {},
                                                            .Frames = asks.Frames,
                                                            .Keyframes = asks.Keyframes,
                                                            .Verify = asks.Verify,
                                                            .DecodeThreads = asks.DecodeThreads});
    scan::Input input;
    // A directory given alone: out of descriptors, it is recorded as such.
    auto next = [&]() -> base::Result<scan::Inputs::Step> {
      base::Result<scan::Inputs::Step> step = inputs->Next(input);
      if (!step.ok() || *step != scan::Inputs::Step::kShort) return step;
      inputs->NoneToFree();
      return inputs->Next(input);
    };
    if (!inputs.ok()) {
      record.Path = path;
      record.Outcome =
          scan::ScanFailure{scan::FailureStage::kWalk, std::nullopt, inputs.error().Text()};
      record.VerifyUnchecked = scan::UncheckedLevel(asks.Verify);
    } else if (base::Result<scan::Inputs::Step> step = next();
               !step.ok() || *step != scan::Inputs::Step::kInput) {
      record.Path = path;
      record.Outcome = scan::ScanFailure{scan::FailureStage::kWalk, std::nullopt, "not an input"};
      record.VerifyUnchecked = scan::UncheckedLevel(asks.Verify);
    } else if (input.Failure) {
      record.Path = input.Task.Path;
      record.Outcome = *input.Failure;
      record.VerifyUnchecked = scan::UncheckedLevel(asks.Verify);
    } else if (!input.Task.LocalOnly || !input.Task.Size) {
      return std::nullopt;  // the walk's look (O_PATH, statx) never waits
    } else {
      const scan::Task& task = input.Task;
      record.Path = task.Path;
      record.Size = task.Size;
      (void)ffmpeg::TakeLogLines();  // what this thread logged before
      std::optional<int64_t> bytes_read;
      base::Result<stream::Probe> probe = stream::ProbeInput(
          task.Path, ProbeOptionsOf(asks, task.LocalOnly, task.Source ? task.Source->Get() : -1),
          bytes_read, std::ref(interrupt));
      SetVerifyOutcome(record, probe, task.Verify, task.LocalOnly ? task.Path : "");
      scan::SetProbeOutcome(record, std::move(probe), bytes_read);
      record.Diagnostics = ffmpeg::TakeLogLines();
    }
    line = scan::ScanRecordJsonLine(record);
  }
  return interrupt.Outcome(std::move(line), record.Path, record.Size, asks.Verify);
}

std::string DescribeSource(base::ByteSource& source, const std::string& path,
                           std::optional<uint64_t> size, const ProbeAsks& asks,
                           ProbeInterrupt& interrupt) {
  scan::ScanRecord record;
  record.Path = path;
  record.Size = size;
  (void)ffmpeg::TakeLogLines();
  InterruptibleSource watched(source, interrupt);
  std::optional<int64_t> bytes_read;
  base::Result<stream::Probe> probe = stream::ProbeSource(watched, ProbeOptionsOf(asks, false, -1),
                                                          bytes_read, std::ref(interrupt));
  SetVerifyOutcome(record, probe, asks.Verify, "");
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

std::string ProbeBuffer(const py::object& data, const py::bytes& path, const py::bytes& hint,
                        const ProbeAsks& asks, int64_t timeout_ms) {
  HeldBuffer held(data);
  MemorySource source(held.Bytes(), hint);
  std::string name = path;
  std::optional<uint64_t> size = held.Bytes().size();
  ProbeInterrupt interrupt(timeout_ms);
  std::string line;
  {
    py::gil_scoped_release unlocked;
    line = DescribeSource(source, name, size, asks, interrupt);
  }
  return interrupt.Outcome(std::move(line), name, size, asks.Verify);
}

std::string ProbeFile(const py::object& file, const py::bytes& path, const py::bytes& hint,
                      const ProbeAsks& asks, int64_t timeout_ms) {
  FileObjectSource source(file, hint);
  std::string name = path;
  std::optional<uint64_t> size;
  if (source.CanSeek()) {
    // From where the object stands: what the demuxer will read.
    base::Result<int64_t> end = source.Size();
    source.RaiseKept();
    if (end.ok() && *end >= 0) size = static_cast<uint64_t>(*end);
  }
  ProbeInterrupt interrupt(timeout_ms);
  std::string line;
  {
    py::gil_scoped_release unlocked;
    line = DescribeSource(source, name, size, asks, interrupt);
  }
  source.RaiseKept();
  return interrupt.Outcome(std::move(line), name, size, asks.Verify);
}

// Deletes a scan without the interpreter's lock: its end waits for the
// engine thread.
struct DeleteUnlocked {
  void operator()(ScanRun* run) const {
    // A forked child's copy is left as it is: its thread and catalog are
    // the parent's (the child let go of its descriptors at the fork).
    if (run->InForkedChild()) return;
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
                        uint64_t max_memory_mib, const ProbeAsks& asks,
                        std::optional<py::bytes> catalog_file,
                        const std::vector<py::bytes>& roots) {
  scan::EngineOptions options{.Jobs = jobs,
                              .Timeout = std::chrono::milliseconds(timeout_ms),
                              .MaxMemoryMiB = max_memory_mib,
                              .WorkerProgram = worker};
  ScanRunOptions run_options{.Frames = asks.Frames,
                             .Keyframes = asks.Keyframes,
                             .Verify = asks.Verify,
                             .DecodeThreads = asks.DecodeThreads,
                             .FirstFrame = asks.FirstFrame,
                             .Catalog = {},
                             .Roots = {}};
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
  out["jobs"] = summary.Jobs;
  out["notice"] = run.Notice().empty() ? py::object(py::none()) : py::str(run.Notice());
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
  main_thread_ident =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  m.attr("SCHEMA_VERSION") = reelsift::scan::kScanRecordSchemaVersion;
  // The options' ranges, as the tool has them.
  m.attr("MAX_JOBS") = reelsift::scan::kMaxJobs;
  m.attr("MAX_TIMEOUT") = reelsift::scan::kMaxTimeoutSeconds;
  m.attr("MAX_MEMORY_MIB") = reelsift::scan::kMaxMemoryMiB;
  m.attr("MAX_DECODE_THREADS") = reelsift::scan::kMaxDecodeThreads;
  // Frames, keyframes, the first frame, the verify level's number (0 for none, then
  // structure, payload, decode) and the decoders' threads.
  py::class_<ProbeAsks>(m, "ProbeAsks", "What a probe or scan asks of each input.")
      .def(py::init(&AsksOf), py::arg("frames"), py::arg("keyframes"), py::arg("first_frame"),
           py::arg("verify"), py::arg("decode_threads"));
  m.def("probe_path", &ProbePath, py::arg("path"), py::arg("asks"), py::arg("timeout_ms"),
        "The record line of a regular file's path, described in this process; None for "
        "any other input, for a worker to describe.");
  m.def("probe_buffer", &ProbeBuffer, py::arg("data"), py::arg("path"), py::arg("hint"),
        py::arg("asks"), py::arg("timeout_ms"),
        "The record line of the bytes of a contiguous buffer.");
  m.def("probe_file", &ProbeFile, py::arg("file"), py::arg("path"), py::arg("hint"),
        py::arg("asks"), py::arg("timeout_ms"), "The record line of a binary file object's bytes.");
  py::register_exception<CatalogOpenFailed>(m, "CatalogError");
  py::class_<ScanRun, ScanRunHolder>(m, "ScanRun",
                                     "A scan on a thread of its own; see reelsift.scan.")
      .def_property_readonly("names_fd", &ScanRun::NamesFd)
      .def_property_readonly("records_fd", &ScanRun::RecordsFd)
      .def("close_names", &ScanRun::CloseNames)
      .def("stop", &ScanRun::Stop)
      .def("join", &Summary);
  m.def("start_scan", &StartScan, py::arg("worker"), py::arg("jobs"), py::arg("timeout_ms"),
        py::arg("max_memory_mib"), py::arg("asks"), py::arg("catalog"), py::arg("roots"));
}
