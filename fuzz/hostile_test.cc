// Hostile variants of the fixtures (see hostile_cases.h) through the
// command-line tool and the library. Every case runs `reelsift info`,
// `reelsift reader` and `reelsift copy` as child processes, each under a
// watchdog, and then the fuzz entry point in process with a seekable and a
// forward-only source, under a watchdog of its own. All cases of a fixture
// then go through one `reelsift scan`, whose records must be valid, one per
// case, never a crash or timeout, and agree with `info`. A case passes when
// no run crashes or hangs and each outcome is one its expectation allows. The outcomes are printed
// as a table and written to REELSIFT_HOSTILE_DIR/<test>.md.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fuzz/hostile_cases.h"
#include "reelsift/base/file.h"
#include "reelsift/ffmpeg/errors.h"
#include "reelsift/stream/reader.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/record_schema.h"
#include "tests/support/tool_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace reelsift::hostile {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Per run of the tool, and per in-process pass of the library, and the
// scan's timeout for each case: a hang's bound, not a measure of speed. The
// slowest case takes about a tenth of a second on an idle machine, so a
// sanitizer build on two loaded cores, thousands of cases over, stays far
// below.
constexpr auto kBudget = std::chrono::seconds(30);

// What one run was seen to do.
enum class Observed {
  kDescribes,    // exit 0 with the command's full report
  kFFmpegError,  // exit 1, the open failed with an FFmpegError
  kSystemError,  // exit 1, the open failed with the platform's text
  kReadError,    // copy only: opened, then a read failed with an FFmpegError
  kTimeout,      // killed by the watchdog
  kSignal,       // ended by a signal
  kUnexpected,   // any other exit status or output
};

const char* ObservedName(Observed o) {
  switch (o) {
    case Observed::kDescribes: return "describes";
    case Observed::kFFmpegError: return "ffmpeg-error";
    case Observed::kSystemError: return "system-error";
    case Observed::kReadError: return "read-error";
    case Observed::kTimeout: return "TIMEOUT";
    case Observed::kSignal: return "SIGNAL";
    case Observed::kUnexpected: return "UNEXPECTED";
  }
  return "?";
}

struct Run {
  Observed outcome = Observed::kUnexpected;
  std::string detail;  // the error text, the signal, what was unexpected
  double ms = 0;
};

// The rest of the line after `marker`, or nothing.
std::optional<std::string> After(const std::string& text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const size_t begin = at + marker.size();
  return text.substr(begin, text.find('\n', begin) - begin);
}

bool AllOf(std::string_view text, bool (*pred)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), pred);
}

// The text of an FFmpegError: "Op: message (code: -N)".
bool IsFFmpegErrorText(std::string_view text) {
  const size_t colon = text.find(": ");
  const size_t code = text.rfind(" (code: -");
  if (colon == std::string_view::npos || code == std::string_view::npos || code <= colon + 2 ||
      !text.ends_with(")")) {
    return false;
  }
  auto is_alpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  const std::string_view digits = text.substr(code + 9, text.size() - code - 10);
  return AllOf(text.substr(0, colon), is_alpha) && AllOf(digits, is_digit);
}

// The platform's text of a failed file operation: "open PATH: lower-case words".
bool IsSystemErrorText(std::string_view text) {
  const size_t space = text.find(' ');
  const size_t colon = text.rfind(": ");
  if (space == std::string_view::npos || colon == std::string_view::npos || colon <= space) {
    return false;
  }
  const std::string_view op = text.substr(0, space);
  if (op != "open" && op != "read" && op != "seek" && op != "stat") return false;
  auto is_word = [](char c) { return (c >= 'a' && c <= 'z') || c == ' ' || c == ',' || c == '\''; };
  return AllOf(text.substr(colon + 2), is_word);
}

// A sanitizer's or valgrind's report in standard error: the tool's own
// lines there are its stamped log lines and FFmpeg's log.
bool HasToolReport(const std::string& err) {
  for (std::string_view sign : {"Sanitizer", "runtime error:", "==ERROR", "Valgrind", "valgrind"}) {
    if (err.find(sign) != std::string::npos) return true;
  }
  return false;
}

// The number after "Streams: " in a report, or nothing.
std::optional<size_t> StreamCount(const std::string& out) {
  auto text = After(out, "\n  Streams: ");
  size_t n = 0;
  if (!text || std::from_chars(text->data(), text->data() + text->size(), n).ec != std::errc()) {
    return std::nullopt;
  }
  return n;
}

// What a successful run printed must be the command's whole report; for
// copy, the last running count must be the size of the output file.
// Returns what is wrong, or nothing; fills `detail` with a short summary.
std::optional<std::string> CheckReport(const std::string& command, const std::string& out,
                                       const fs::path& copy_output, std::string& detail) {
  if (command == "info" || command == "reader") {
    const char* heading = command == "info" ? "\nMedia Info:\n" : "\nMedia info from ByteSource:\n";
    auto n = StreamCount(out);
    if (!n || out.find(heading) == std::string::npos) return "incomplete report";
    if (command == "info") {
      // Exactly N stream blocks, numbered from 0.
      const bool last_present =
          *n == 0 || out.find("  Stream " + std::to_string(*n - 1) + ":\n") != std::string::npos;
      const bool none_more =
          out.find("  Stream " + std::to_string(*n) + ":\n") == std::string::npos;
      if (!last_present || !none_more) return "stream blocks disagree with the count";
    }
    detail = std::to_string(*n) + " streams";
    return std::nullopt;
  }
  if (out.find("\nStream copy completed!\n") == std::string::npos) return "no completion line";
  const size_t last = out.rfind("Written: ");
  const std::string written =
      last == std::string::npos ? "0" : out.substr(last + 9, out.find(' ', last + 9) - last - 9);
  std::error_code ec;
  const auto size = fs::file_size(copy_output, ec);
  if (ec || std::to_string(size) != written) {
    return "output size " + std::to_string(size) + " but " + written + " reported";
  }
  detail = written + " bytes";
  return std::nullopt;
}

// Runs the tool with `args` (the command first) under the watchdog and
// classifies what it did.
Run RunAndClassify(const std::vector<std::string>& args, const fs::path& copy_output) {
  testing::RunOptions options;
  options.timeout = kBudget;
  const testing::RunResult exit = testing::RunTool(args, options);
  Run run;
  run.ms = exit.ms;
  if (!exit.started) {
    run.detail = "the tool could not be started";
    return run;
  }
  if (exit.timed_out) {
    run.outcome = Observed::kTimeout;
    return run;
  }
  if (exit.signal != 0) {
    run.outcome = Observed::kSignal;
    run.detail = strsignal(exit.signal);
    return run;
  }
  const std::string& out = exit.out;
  const std::string& err = exit.err;
  const int code = exit.exited ? exit.exit_code : -1;
  if (HasToolReport(err)) {
    run.detail = "stderr: " + err.substr(0, 2000);
    return run;
  }
  const std::string& command = args[0];
  if (code == 0) {
    if (auto wrong = CheckReport(command, out, copy_output, run.detail)) {
      run.detail = *wrong;
    } else {
      run.outcome = Observed::kDescribes;
    }
    return run;
  }
  if (code != 1) {
    run.detail = "exit status " + std::to_string(code);
    return run;
  }
  if (auto text = After(err, "Failed to create stream reader: ")) {
    run.detail = *text;
    if (IsFFmpegErrorText(*text)) run.outcome = Observed::kFFmpegError;
    if (IsSystemErrorText(*text)) run.outcome = Observed::kSystemError;
  } else if (auto open_text = After(err, "Failed to open input file: ")) {
    run.detail = *open_text;
    if (IsSystemErrorText(*open_text)) run.outcome = Observed::kSystemError;
  } else if (auto read_text = After(err, "Error reading stream: ")) {
    run.detail = *read_text;
    if (command == "copy" && IsFFmpegErrorText(*read_text)) run.outcome = Observed::kReadError;
  } else {
    run.detail = "stderr: " + err.substr(0, 300);
  }
  return run;
}

struct Verdict {
  std::string name;
  Expect expect = Expect::kEither;
  Run info, reader, copy;
  std::string scan;  // the scan record's stage, "described", or what went wrong
  double library_ms = 0;
  std::vector<std::string> problems;
};

const char* ExpectName(Expect e) {
  switch (e) {
    case Expect::kDescribes: return "describes";
    case Expect::kFails: return "fails";
    case Expect::kEither: return "either";
  }
  return "?";
}

// `reelsift info`, `reader` and `copy` on one input, each under the
// watchdog; copy writes next to the input and its output is removed after.
void RunEachCommand(const fs::path& input, Verdict& v) {
  const fs::path copy_output = input.string() + ".payload";
  v.info = RunAndClassify({"info", input.string()}, copy_output);
  v.reader = RunAndClassify({"reader", input.string()}, copy_output);
  v.copy = RunAndClassify({"copy", input.string(), copy_output.string()}, copy_output);
  std::error_code ec;
  fs::remove(copy_output, ec);
}

// The three tool runs of one input, checked against what is allowed.
void RunToolOn(const fs::path& input, Expect expect, Verdict& v) {
  RunEachCommand(input, v);
  auto allow = [&](const char* command, const Run& r, std::initializer_list<Observed> allowed) {
    if (std::find(allowed.begin(), allowed.end(), r.outcome) == allowed.end()) {
      v.problems.push_back(std::string(command) + ": " + ObservedName(r.outcome) + " (" + r.detail +
                           ")");
    }
  };
  switch (expect) {
    case Expect::kDescribes:
      allow("info", v.info, {Observed::kDescribes});
      allow("reader", v.reader, {Observed::kDescribes});
      allow("copy", v.copy, {Observed::kDescribes});
      break;
    case Expect::kFails:
      allow("info", v.info, {Observed::kFFmpegError});
      allow("reader", v.reader, {Observed::kFFmpegError});
      allow("copy", v.copy, {Observed::kFFmpegError});
      break;
    case Expect::kEither:
      allow("info", v.info, {Observed::kDescribes, Observed::kFFmpegError});
      allow("reader", v.reader, {Observed::kDescribes, Observed::kFFmpegError});
      allow("copy", v.copy, {Observed::kDescribes, Observed::kFFmpegError, Observed::kReadError});
      break;
  }
  // info and copy open the same path the same way: they agree on the open.
  const bool info_opened = v.info.outcome == Observed::kDescribes;
  const bool copy_opened =
      v.copy.outcome == Observed::kDescribes || v.copy.outcome == Observed::kReadError;
  if (info_opened != copy_opened ||
      (!info_opened && v.info.outcome == v.copy.outcome && v.info.detail != v.copy.detail)) {
    v.problems.push_back("info and copy disagree on the open: " + v.info.detail + " / " +
                         v.copy.detail);
  }
}

// Runs `work` in this process, ending the whole binary with a message
// naming `what` when it takes longer than `budget`. A hang in process cannot
// be killed the way a child is, and would otherwise hold the test until
// CTest's own limit.
void RunWithinBudget(const std::string& what, Clock::duration budget,
                     const std::function<void()>& work) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, budget, [&] { return done; })) {
      std::fprintf(stderr, "hostile_test: %s ran over its budget of %lld ms in process\n",
                   what.c_str(),
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(budget).count()));
      std::abort();
    }
  });
  work();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
}

// The fuzz entry point on the bytes, seekable and forward-only, each pass
// under the watchdog; a violated invariant aborts the test binary.
double RunLibraryOn(const std::string& name, const std::vector<std::byte>& bytes) {
  const auto start = Clock::now();
  for (uint8_t flags : {uint8_t{0x2B}, uint8_t{0x30}}) {
    std::vector<uint8_t> input(bytes.size() + 1);
    input[0] = flags;
    std::transform(bytes.begin(), bytes.end(), input.begin() + 1,
                   [](std::byte b) { return std::to_integer<uint8_t>(b); });
    char what[64];
    std::snprintf(what, sizeof what, " (flags 0x%02X)", flags);
    RunWithinBudget(name + what, kBudget,
                    [&] { LLVMFuzzerTestOneInput(input.data(), input.size()); });
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string Cell(const Run& r) {
  std::string text = ObservedName(r.outcome);
  if (r.outcome == Observed::kFFmpegError || r.outcome == Observed::kReadError) {
    // Just the code: "ffmpeg-error -1094995529".
    const size_t at = r.detail.rfind("(code: ");
    if (at != std::string::npos) text += " " + r.detail.substr(at + 7, r.detail.size() - at - 8);
  } else if (r.outcome == Observed::kDescribes) {
    text += " (" + r.detail + ")";
  }
  return text;
}

// Prints the table and writes it next to the cases.
void Report(const std::string& title, const std::vector<Verdict>& verdicts) {
  std::ostringstream table;
  table << "### " << title << "\n\n"
        << "| case | expect | info | reader | copy | scan | max tool ms | library ms |\n"
        << "|---|---|---|---|---|---|---|---|\n";
  for (const Verdict& v : verdicts) {
    const double max_ms = std::max({v.info.ms, v.reader.ms, v.copy.ms});
    char times[64];
    std::snprintf(times, sizeof times, "%.0f | %.0f", max_ms, v.library_ms);
    table << "| " << v.name << " | " << ExpectName(v.expect) << " | " << Cell(v.info) << " | "
          << Cell(v.reader) << " | " << Cell(v.copy) << " | " << v.scan << " | " << times << " |\n";
  }
  std::printf("%s\n", table.str().c_str());
  std::ofstream(fs::path(REELSIFT_HOSTILE_DIR) / (title + ".md")) << table.str();
}

// All the cases through one `reelsift scan`, named in a NUL-separated list:
// one record per case, valid against the schema, none a crash or a
// timeout, and each agreeing with `info` on whether the case is described.
// With `pass` ("--frames", or a "--verify" level, which also judges each case and
// writes its verdict on every record), the scan also makes its packet pass,
// which must not change any case's outcome.
void ScanCases(const fs::path& scratch, const std::vector<Case>& cases,
               std::vector<Verdict>& verdicts, const char* pass) {
  const bool frames = pass != nullptr;
  const bool verify = frames && std::string_view(pass).starts_with("--verify");
  const fs::path list = scratch / "scan.list";
  {
    std::ofstream names(list, std::ios::binary);
    for (const Case& c : cases) names << (scratch / c.name).string() << '\0';
  }
  testing::RunOptions options;
  options.timeout = std::chrono::minutes(5);
  std::vector<std::string> args = {
      "scan", "--jobs",       "4",          "--timeout", std::to_string(kBudget.count()),
      "-0",   "--files-from", list.string()};
  if (frames) args.push_back(pass);
  const testing::RunResult scan = testing::RunTool(args, options);
  EXPECT_TRUE(scan.exited && scan.exit_code <= 1)
      << testing::HowItEnded(scan) << ": " << scan.err.substr(0, 2000);
  EXPECT_EQ(testing::RecordSchemaProblems(scan.out).substr(0, 4000), "");

  std::map<std::string, std::vector<std::string>> stages;  // by case name
  std::istringstream lines(scan.out);
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object() || !record.contains("path")) {
      ADD_FAILURE() << "scan line is no record: " << line.substr(0, 300);
      continue;
    }
    std::string name = fs::path(record["path"].get<std::string>()).filename().string();
    // Crashes and timeouts are the engine's records, which no check reached.
    const std::string stage = record.contains("error") ? record["error"].value("stage", "?") : "";
    if (verify && stage != "crash" && stage != "timeout" && !record.contains("verify")) {
      ADD_FAILURE() << "scan --verify record has no verdict: " << line.substr(0, 300);
    }
    stages[name].push_back(record.contains("error") ? record["error"].value("stage", "?")
                                                    : "described");
  }
  for (Verdict& v : verdicts) {
    const std::vector<std::string>& got = stages[v.name];
    const std::string which = frames ? std::string("scan ") + pass : "scan";
    if (got.size() != 1) {
      v.problems.push_back(which + " gave " + std::to_string(got.size()) + " records");
      if (!frames) v.scan = std::to_string(got.size()) + " records";
      continue;
    }
    if (frames) {
      if (got[0] != v.scan)
        v.problems.push_back("scan says " + v.scan + ", " + which + " " + got[0]);
      continue;
    }
    v.scan = got[0];
    if (v.scan == "crash" || v.scan == "timeout") v.problems.push_back("scan: " + v.scan);
    if (v.info.outcome == Observed::kDescribes && v.scan != "described") {
      v.problems.push_back("info describes, scan says " + v.scan);
    }
    if (v.info.outcome == Observed::kFFmpegError && v.scan == "described") {
      v.problems.push_back("info fails, scan describes");
    }
  }
  std::error_code ec;
  fs::remove(list, ec);
}

// Runs every case, a few at a time, and checks each.
std::vector<Verdict> RunCases(const std::string& title, std::vector<Case> cases) {
  const fs::path scratch = fs::path(REELSIFT_HOSTILE_DIR) / title;
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch);
  for (const Case& c : cases) {
    std::ofstream(scratch / c.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes.data()),
               static_cast<std::streamsize>(c.bytes.size()));
  }
  std::vector<Verdict> verdicts(cases.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < cases.size();) {
      Verdict& v = verdicts[i];
      v.name = cases[i].name;
      v.expect = cases[i].expect;
      RunToolOn(scratch / cases[i].name, cases[i].expect, v);
      v.library_ms = RunLibraryOn(cases[i].name, cases[i].bytes);
      if (v.library_ms > std::chrono::duration<double, std::milli>(kBudget).count()) {
        v.problems.push_back("library over the time budget");
      }
    }
  };
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned k = 0; k < workers; ++k) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
  ScanCases(scratch, cases, verdicts, nullptr);
  ScanCases(scratch, cases, verdicts, "--frames");
  // The decode level runs the other two on the way.
  ScanCases(scratch, cases, verdicts, "--verify=decode");
  // Decoding the first frames must not change an outcome either.
  ScanCases(scratch, cases, verdicts, "--first-frame");
  Report(title, verdicts);
  for (const Case& c : cases) fs::remove(scratch / c.name, ec);
  fs::remove(scratch, ec);
  return verdicts;
}

void ExpectNoProblems(const std::vector<Verdict>& verdicts) {
  for (const Verdict& v : verdicts) {
    for (const std::string& p : v.problems) ADD_FAILURE() << v.name << ": " << p;
  }
}

// The fixtures the variants are made from: one per container family the
// tool meets, audio and video, and two whose bitstream headers the record
// reads (HEVC SEI of every kind; AC-3, E-AC-3, TrueHD and DTS frames).
constexpr const char* kSeeds[] = {
    "h264_aac.mp4",      "h264_aac_faststart.mp4",
    "three_streams.mkv", "mpeg2_mp2.ts",
    "mjpeg.avi",         "vp9.webm",
    "audio_mono.wav",    "audio_51_side.flac",
    "audio_stereo.mp3",  "audio_opus.ogg",
    "audio_51_back.m4a", "hdr10plus_hevc.mkv",
    "dolby_dts.mkv",
};

class HostileVariants : public ::testing::TestWithParam<const char*> {};

TEST_P(HostileVariants, NeitherCrashNorHangAndOutcomeAllowed) {
  const fs::path seed_path = fs::path(testing::TestDataDir()) / GetParam();
  ASSERT_TRUE(fs::is_regular_file(seed_path)) << "missing seed " << seed_path;
  const std::vector<std::byte> seed = testing::ReadFileBytes(seed_path.string());
  std::vector<Case> cases = VariantsOf(GetParam(), seed);
  ASSERT_FALSE(cases.empty());
  ExpectNoProblems(RunCases(std::string(StemOf(GetParam())), std::move(cases)));
}

INSTANTIATE_TEST_SUITE_P(Seeds, HostileVariants, ::testing::ValuesIn(kSeeds),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

// The watchdog of the in-process pass: a pass that hangs ends the binary
// within its budget, naming the case, instead of at CTest's limit.
TEST(HostileWatchdogDeathTest, InProcessHangEndsTheBinaryNamingTheCase) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto started = Clock::now();
  EXPECT_DEATH(RunWithinBudget("stuck.mp4", std::chrono::milliseconds(200),
                               [] { std::this_thread::sleep_for(std::chrono::seconds(60)); }),
               "stuck.mp4 ran over its budget of 200 ms in process");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
  // Work within the budget returns as usual.
  bool ran = false;
  RunWithinBudget("quick", std::chrono::seconds(10), [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(HostileStandalone, EmptyAndRandomFilesNeitherCrashNorHang) {
  ExpectNoProblems(RunCases("standalone", StandaloneCases()));
}

// Inputs that are no regular file: what each command says is fixed.
TEST(HostileStandalone, NonFilesFailWithTheirOwnErrors) {
  const fs::path scratch = fs::path(REELSIFT_HOSTILE_DIR) / "non-files";
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch / "directory.mp4");
  struct NonFile {
    std::string name;
    Observed info, reader, copy;
    std::string reader_text;  // the platform's text the reader command logs
  };
  const NonFile kCases[] = {
      {"directory.mp4", Observed::kFFmpegError, Observed::kSystemError, Observed::kFFmpegError,
       "read " + (scratch / "directory.mp4").string() + ": is a directory"},
      {"missing.mp4", Observed::kFFmpegError, Observed::kSystemError, Observed::kFFmpegError,
       "open " + (scratch / "missing.mp4").string() + ": no such file or directory"},
  };
  std::vector<Verdict> verdicts;
  for (const NonFile& c : kCases) {
    Verdict v;
    v.name = c.name;
    v.expect = Expect::kFails;
    RunEachCommand(scratch / c.name, v);
    EXPECT_EQ(v.info.outcome, c.info) << c.name << ": " << v.info.detail;
    EXPECT_EQ(v.reader.outcome, c.reader) << c.name << ": " << v.reader.detail;
    EXPECT_EQ(v.reader.detail, c.reader_text) << c.name;
    EXPECT_EQ(v.copy.outcome, c.copy) << c.name << ": " << v.copy.detail;
    EXPECT_EQ(v.info.detail, v.copy.detail) << c.name;
    verdicts.push_back(v);
  }
  Report("non-files", verdicts);
  fs::remove_all(scratch, ec);
}

// Inputs whose bytes name other files or URLs. Opened by path, FFmpeg follows
// them, as it does for any URL; handed over as a byte source, the bytes are
// the whole input, so nothing they name is opened and the open fails.
TEST(HostileStandalone, ByteSourceOpensNothingItsBytesName) {
  const fs::path scratch = fs::path(REELSIFT_HOSTILE_DIR) / "nested";
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch);
  fs::copy_file(fs::path(testing::TestDataDir()) / "mpeg2_mp2.ts", scratch / "seg.ts");
  auto playlist = [](const std::string& entry) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + entry + "\n#EXT-X-ENDLIST\n";
  };
  struct Nested {
    std::string name;
    std::string text;
    Observed by_path;  // info and copy
  };
  const Nested kCases[] = {
      {"relative.m3u8", playlist("seg.ts"), Observed::kDescribes},
      {"absolute.m3u8", playlist((scratch / "seg.ts").string()), Observed::kDescribes},
      {"list.ffconcat", "ffconcat version 1.0\nfile seg.ts\n", Observed::kDescribes},
      // Not even by path: http is not on the list a local file allows.
      {"http.m3u8", playlist("http://127.0.0.1:9/seg.ts"), Observed::kFFmpegError},
  };
  std::vector<Verdict> verdicts;
  for (const Nested& c : kCases) {
    const fs::path input = scratch / c.name;
    std::ofstream(input) << c.text;
    Verdict v;
    v.name = c.name;
    v.expect = Expect::kEither;  // by command: see kCases
    RunEachCommand(input, v);
    EXPECT_EQ(v.info.outcome, c.by_path) << c.name << ": " << v.info.detail;
    EXPECT_EQ(v.copy.outcome, c.by_path) << c.name << ": " << v.copy.detail;
    EXPECT_EQ(v.reader.outcome, Observed::kFFmpegError) << c.name << ": " << v.reader.detail;

    // The same through the library, with the file as the byte source.
    auto file = base::File::OpenRead(input.string());
    ASSERT_TRUE(file.ok()) << file.error().Text();
    stream::TranscodeOptions opts;
    opts.InputIO = &*file;
    auto reader = stream::NewStreamReader(std::move(opts));
    EXPECT_FALSE(reader.ok()) << c.name;
    if (!reader.ok()) {
      EXPECT_NE(reader.error().As<ffmpeg::FFmpegError>(), nullptr) << reader.error().Text();
    }
    verdicts.push_back(v);
  }
  Report("nested", verdicts);
  fs::remove_all(scratch, ec);
}

}  // namespace
}  // namespace reelsift::hostile
