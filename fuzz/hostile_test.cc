// Hostile variants of the fixtures (see hostile_cases.h) through the
// command-line tool and the library. Every case runs `reelsift info`,
// `reelsift reader` and `reelsift copy` as child processes, each under a
// watchdog, and then the fuzz entry point in process with a seekable and a
// forward-only source. A case passes when no run crashes or hangs and each
// outcome is one its expectation allows. The outcomes are printed as a table
// and written to REELSIFT_HOSTILE_DIR/<test>.md.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/hostile_cases.h"
#include "reelsift/base/file.h"
#include "reelsift/ffmpeg/errors.h"
#include "reelsift/stream/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern char** environ;

namespace reelsift::hostile {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Per run of the tool; a sanitizer build on a loaded machine stays far below.
constexpr auto kBudget = std::chrono::seconds(10);

enum class Outcome {
  kDescribes,    // exit 0 with the command's full report
  kFFmpegError,  // exit 1, the open failed with an FFmpegError
  kSystemError,  // exit 1, the open failed with the platform's text
  kReadError,    // copy only: opened, then a read failed with an FFmpegError
  kTimeout,      // killed by the watchdog
  kSignal,       // ended by a signal
  kUnexpected,   // any other exit status or output
};

const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kDescribes: return "describes";
    case Outcome::kFFmpegError: return "ffmpeg-error";
    case Outcome::kSystemError: return "system-error";
    case Outcome::kReadError: return "read-error";
    case Outcome::kTimeout: return "TIMEOUT";
    case Outcome::kSignal: return "SIGNAL";
    case Outcome::kUnexpected: return "UNEXPECTED";
  }
  return "?";
}

struct Run {
  Outcome outcome = Outcome::kUnexpected;
  std::string detail;  // the error text, the signal, what was unexpected
  double ms = 0;
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::byte> ReadBytes(const fs::path& path) {
  const std::string text = ReadText(path);
  std::vector<std::byte> bytes(text.size());
  std::transform(text.begin(), text.end(), bytes.begin(),
                 [](char c) { return static_cast<std::byte>(c); });
  return bytes;
}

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

struct Exit {
  bool timed_out = false;
  int status = 0;  // as waitpid reports it
  double ms = 0;
  std::string spawn_error;
};

// Runs the tool with `args`, its output in files, killing it when it runs
// over the budget.
Exit SpawnWithWatchdog(const std::vector<std::string>& args, const fs::path& out_path,
                       const fs::path& err_path) {
  std::vector<std::string> argv_text = {REELSIFT_CLI_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Exit exit;
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    exit.spawn_error = std::string("spawn: ") + std::strerror(spawned);
    return exit;
  }
  while (waitpid(pid, &exit.status, WNOHANG) != pid) {
    if (Clock::now() - start > kBudget) {
      kill(pid, SIGKILL);
      waitpid(pid, &exit.status, 0);
      exit.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  exit.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return exit;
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
Run RunTool(const std::vector<std::string>& args, const fs::path& out_path,
            const fs::path& err_path, const fs::path& copy_output) {
  const Exit exit = SpawnWithWatchdog(args, out_path, err_path);
  Run run;
  run.ms = exit.ms;
  if (!exit.spawn_error.empty()) {
    run.detail = exit.spawn_error;
    return run;
  }
  if (exit.timed_out) {
    run.outcome = Outcome::kTimeout;
    return run;
  }
  if (WIFSIGNALED(exit.status)) {
    run.outcome = Outcome::kSignal;
    run.detail = strsignal(WTERMSIG(exit.status));
    return run;
  }
  const std::string out = ReadText(out_path);
  const std::string err = ReadText(err_path);
  const int code = WIFEXITED(exit.status) ? WEXITSTATUS(exit.status) : -1;
  if (HasToolReport(err)) {
    run.detail = "stderr: " + err.substr(0, 2000);
    return run;
  }
  const std::string& command = args[0];
  if (code == 0) {
    if (auto wrong = CheckReport(command, out, copy_output, run.detail)) {
      run.detail = *wrong;
    } else {
      run.outcome = Outcome::kDescribes;
    }
    return run;
  }
  if (code != 1) {
    run.detail = "exit status " + std::to_string(code);
    return run;
  }
  if (auto text = After(err, "Failed to create stream reader: ")) {
    run.detail = *text;
    if (IsFFmpegErrorText(*text)) run.outcome = Outcome::kFFmpegError;
    if (IsSystemErrorText(*text)) run.outcome = Outcome::kSystemError;
  } else if (auto open_text = After(err, "Failed to open input file: ")) {
    run.detail = *open_text;
    if (IsSystemErrorText(*open_text)) run.outcome = Outcome::kSystemError;
  } else if (auto read_text = After(err, "Error reading stream: ")) {
    run.detail = *read_text;
    if (command == "copy" && IsFFmpegErrorText(*read_text)) run.outcome = Outcome::kReadError;
  } else {
    run.detail = "stderr: " + err.substr(0, 300);
  }
  return run;
}

struct Verdict {
  std::string name;
  Expect expect = Expect::kEither;
  Run info, reader, copy;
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

// The three tool runs of one input, checked against what is allowed.
void RunToolOn(const fs::path& input, Expect expect, const fs::path& scratch, Verdict& v) {
  const std::string stem = input.filename().string();
  const fs::path copy_output = scratch / (stem + ".payload");
  auto run = [&](const std::vector<std::string>& args) {
    return RunTool(args, scratch / (stem + "." + args[0] + ".out"),
                   scratch / (stem + "." + args[0] + ".err"), copy_output);
  };
  v.info = run({"info", input.string()});
  v.reader = run({"reader", input.string()});
  v.copy = run({"copy", input.string(), copy_output.string()});
  std::error_code ec;
  fs::remove(copy_output, ec);
  for (const char* kind : {".info", ".reader", ".copy"}) {
    fs::remove(scratch / (stem + kind + ".out"), ec);
    fs::remove(scratch / (stem + kind + ".err"), ec);
  }

  auto allow = [&](const char* command, const Run& r, std::initializer_list<Outcome> allowed) {
    if (std::find(allowed.begin(), allowed.end(), r.outcome) == allowed.end()) {
      v.problems.push_back(std::string(command) + ": " + OutcomeName(r.outcome) + " (" + r.detail +
                           ")");
    }
  };
  switch (expect) {
    case Expect::kDescribes:
      allow("info", v.info, {Outcome::kDescribes});
      allow("reader", v.reader, {Outcome::kDescribes});
      allow("copy", v.copy, {Outcome::kDescribes});
      break;
    case Expect::kFails:
      allow("info", v.info, {Outcome::kFFmpegError});
      allow("reader", v.reader, {Outcome::kFFmpegError});
      allow("copy", v.copy, {Outcome::kFFmpegError});
      break;
    case Expect::kEither:
      allow("info", v.info, {Outcome::kDescribes, Outcome::kFFmpegError});
      allow("reader", v.reader, {Outcome::kDescribes, Outcome::kFFmpegError});
      allow("copy", v.copy, {Outcome::kDescribes, Outcome::kFFmpegError, Outcome::kReadError});
      break;
  }
  // info and copy open the same path the same way: they agree on the open.
  const bool info_opened = v.info.outcome == Outcome::kDescribes;
  const bool copy_opened =
      v.copy.outcome == Outcome::kDescribes || v.copy.outcome == Outcome::kReadError;
  if (info_opened != copy_opened ||
      (!info_opened && v.info.outcome == v.copy.outcome && v.info.detail != v.copy.detail)) {
    v.problems.push_back("info and copy disagree on the open: " + v.info.detail + " / " +
                         v.copy.detail);
  }
}

// The fuzz entry point on the bytes, seekable and forward-only; a violated
// invariant aborts the test binary.
double RunLibraryOn(const std::vector<std::byte>& bytes) {
  const auto start = Clock::now();
  for (uint8_t flags : {uint8_t{0x2B}, uint8_t{0x30}}) {
    std::vector<uint8_t> input(bytes.size() + 1);
    input[0] = flags;
    std::transform(bytes.begin(), bytes.end(), input.begin() + 1,
                   [](std::byte b) { return std::to_integer<uint8_t>(b); });
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string Cell(const Run& r) {
  std::string text = OutcomeName(r.outcome);
  if (r.outcome == Outcome::kFFmpegError || r.outcome == Outcome::kReadError) {
    // Just the code: "ffmpeg-error -1094995529".
    const size_t at = r.detail.rfind("(code: ");
    if (at != std::string::npos) text += " " + r.detail.substr(at + 7, r.detail.size() - at - 8);
  } else if (r.outcome == Outcome::kDescribes) {
    text += " (" + r.detail + ")";
  }
  return text;
}

// Prints the table and writes it next to the cases.
void Report(const std::string& title, const std::vector<Verdict>& verdicts) {
  std::ostringstream table;
  table << "### " << title << "\n\n"
        << "| case | expect | info | reader | copy | max tool ms | library ms |\n"
        << "|---|---|---|---|---|---|---|\n";
  for (const Verdict& v : verdicts) {
    const double max_ms = std::max({v.info.ms, v.reader.ms, v.copy.ms});
    char times[64];
    std::snprintf(times, sizeof times, "%.0f | %.0f", max_ms, v.library_ms);
    table << "| " << v.name << " | " << ExpectName(v.expect) << " | " << Cell(v.info) << " | "
          << Cell(v.reader) << " | " << Cell(v.copy) << " | " << times << " |\n";
  }
  std::printf("%s\n", table.str().c_str());
  std::ofstream(fs::path(REELSIFT_HOSTILE_DIR) / (title + ".md")) << table.str();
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
      RunToolOn(scratch / cases[i].name, cases[i].expect, scratch, v);
      v.library_ms = RunLibraryOn(cases[i].bytes);
      if (v.library_ms > std::chrono::duration<double, std::milli>(kBudget).count()) {
        v.problems.push_back("library over the time budget");
      }
    }
  };
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned k = 0; k < workers; ++k) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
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
// tool meets, audio and video.
constexpr const char* kSeeds[] = {
    "h264_aac.mp4",      "h264_aac_faststart.mp4",
    "three_streams.mkv", "mpeg2_mp2.ts",
    "mjpeg.avi",         "vp9.webm",
    "audio_mono.wav",    "audio_51_side.flac",
    "audio_stereo.mp3",  "audio_opus.ogg",
    "audio_51_back.m4a",
};

class HostileVariants : public ::testing::TestWithParam<const char*> {};

TEST_P(HostileVariants, NeitherCrashNorHangAndOutcomeAllowed) {
  const fs::path seed_path = fs::path(REELSIFT_TEST_DATA) / GetParam();
  ASSERT_TRUE(fs::is_regular_file(seed_path)) << "missing seed " << seed_path;
  const std::vector<std::byte> seed = ReadBytes(seed_path);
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
    Outcome info, reader, copy;
    std::string reader_text;  // the platform's text the reader command logs
  };
  const NonFile kCases[] = {
      {"directory.mp4", Outcome::kFFmpegError, Outcome::kSystemError, Outcome::kFFmpegError,
       "read " + (scratch / "directory.mp4").string() + ": is a directory"},
      {"missing.mp4", Outcome::kFFmpegError, Outcome::kSystemError, Outcome::kFFmpegError,
       "open " + (scratch / "missing.mp4").string() + ": no such file or directory"},
  };
  std::vector<Verdict> verdicts;
  for (const NonFile& c : kCases) {
    Verdict v;
    v.name = c.name;
    v.expect = Expect::kFails;
    const fs::path input = scratch / c.name;
    const fs::path out = scratch / "payload";
    auto run = [&](const std::vector<std::string>& args) {
      return RunTool(args, scratch / "out", scratch / "err", out);
    };
    v.info = run({"info", input.string()});
    v.reader = run({"reader", input.string()});
    v.copy = run({"copy", input.string(), out.string()});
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
  fs::copy_file(fs::path(REELSIFT_TEST_DATA) / "mpeg2_mp2.ts", scratch / "seg.ts");
  auto playlist = [](const std::string& entry) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + entry + "\n#EXT-X-ENDLIST\n";
  };
  struct Nested {
    std::string name;
    std::string text;
    Outcome by_path;  // info and copy
  };
  const Nested kCases[] = {
      {"relative.m3u8", playlist("seg.ts"), Outcome::kDescribes},
      {"absolute.m3u8", playlist((scratch / "seg.ts").string()), Outcome::kDescribes},
      {"list.ffconcat", "ffconcat version 1.0\nfile seg.ts\n", Outcome::kDescribes},
      // Not even by path: http is not on the list a local file allows.
      {"http.m3u8", playlist("http://127.0.0.1:9/seg.ts"), Outcome::kFFmpegError},
  };
  std::vector<Verdict> verdicts;
  for (const Nested& c : kCases) {
    const fs::path input = scratch / c.name;
    std::ofstream(input) << c.text;
    Verdict v;
    v.name = c.name;
    v.expect = Expect::kEither;  // by command: see kCases
    const fs::path out = scratch / "payload";
    auto run = [&](const std::vector<std::string>& args) {
      return RunTool(args, scratch / "out", scratch / "err", out);
    };
    v.info = run({"info", input.string()});
    v.reader = run({"reader", input.string()});
    v.copy = run({"copy", input.string(), out.string()});
    EXPECT_EQ(v.info.outcome, c.by_path) << c.name << ": " << v.info.detail;
    EXPECT_EQ(v.copy.outcome, c.by_path) << c.name << ": " << v.copy.detail;
    EXPECT_EQ(v.reader.outcome, Outcome::kFFmpegError) << c.name << ": " << v.reader.detail;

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
