// `reelsift scan` end to end, on what happens inside its workers: their own
// standard error, stop signals sent to the whole process group, records
// too large for a frame, the worker's own allocation failures and
// diagnostics that must stay with their input.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

#include "tests/cli/scan_child.h"
#include "tests/support/fixture_path.h"
#include "tests/support/process_log_lines.h"
#include "tests/support/temp_dir.h"

namespace reelsift::cli::test {
namespace {

namespace fs = std::filesystem;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::LogMessages;
using ::reelsift::testing::TempDir;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string Outcome(const RunResult& r) { return ::reelsift::testing::HowItEnded(r); }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryCapLifted = true;
#else
constexpr bool kMemoryCapLifted = false;
#endif

void WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

// A DASH manifest that libxml2 rejects: it prints its parser errors, with
// the offending line (raw C1 and control bytes from the file), to the
// process's standard error. `lines` of broken markup make that a flood.
std::string MalformedManifest(size_t lines) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
      "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">\n<Period><AdaptationSet>";
  for (size_t i = 0; i < lines; ++i) xml += "</Period>\x85\x01 & <\n";
  return xml;
}

bool HasDashDemuxer() { return av_find_input_format("dash") != nullptr; }

// The "diagnostics" of a record line.
std::vector<std::string> Diagnostics(const std::string& line) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("diagnostics")) return {};
  return j["diagnostics"].get<std::vector<std::string>>();
}

std::string ErrorMessage(const std::string& line) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("error")) return "";
  return j["error"].value("message", std::string());
}

bool HasErrorCode(const std::string& line) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].contains("code");
}

// An MP4 box: its 32-bit size, its type, its payload.
std::string Box(const char* type, const std::string& payload, uint32_t size = 0) {
  if (size == 0) size = static_cast<uint32_t>(8 + payload.size());
  std::string box;
  for (int shift : {24, 16, 8, 0}) box += static_cast<char>((size >> shift) & 0xff);
  return box + type + payload;
}

std::string BigEndian32(uint32_t v) { return Box("", "", v).substr(0, 4); }

// A damaged MP4 of about a hundred bytes whose QuickTime metadata says it
// holds 536,870,910 keys: FFmpeg refuses the 4 GiB table itself (over its
// largest allocation) with ENOMEM, whatever the memory cap.
std::string MetadataKeysAskingFor4GiB() {
  const std::string ftyp = Box("ftyp", std::string("isom") + BigEndian32(512) + "isomiso2");
  const std::string hdlr =
      Box("hdlr", std::string(4, '\0') + std::string(4, '\0') + "mdta" + std::string(13, '\0'));
  const std::string keys = Box("keys", std::string(4, '\0') + BigEndian32(0x1FFFFFFE));
  return ftyp + Box("moov", Box("meta", std::string(4, '\0') + hdlr + keys));
}

// A damaged MP4 whose first box says it is 1 GiB of compatible brands:
// read from a pipe, FFmpeg asks the system for that much, which a smaller
// cap refuses.
std::string BrandsAskingFor1GiB() {
  return Box("ftyp", std::string("isom") + BigEndian32(512) + "isomiso2", (1u << 30) + 16);
}

// A valid Matroska file made here with libavformat: `streams` audio
// streams (a little silence each), every one titled `title`.
void WriteTitledMatroska(const std::string& path, const std::string& title, int streams) {
  AVFormatContext* raw = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&raw, nullptr, "matroska", path.c_str()), 0);
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> oc(raw, [](AVFormatContext* c) {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  });
  for (int i = 0; i < streams; ++i) {
    AVStream* st = avformat_new_stream(oc.get(), nullptr);
    ASSERT_NE(st, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    st->codecpar->sample_rate = 8000;
    av_channel_layout_default(&st->codecpar->ch_layout, 1);
    st->time_base = AVRational{1, 1000};
    ASSERT_GE(av_dict_set(&st->metadata, "title", title.c_str(), 0), 0);
  }
  ASSERT_GE(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(oc.get(), nullptr), 0);
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                        [](AVPacket* p) { av_packet_free(&p); });
  for (int i = 0; i < streams; ++i) {
    ASSERT_GE(av_new_packet(packet.get(), 1600), 0);
    std::fill(packet->data, packet->data + 1600, 0);
    packet->stream_index = i;
    packet->pts = packet->dts = 0;
    packet->duration = 100;
    ASSERT_GE(av_interleaved_write_frame(oc.get(), packet.get()), 0);
  }
  ASSERT_GE(av_write_trailer(oc.get()), 0);
}

TEST(ScanWorkerToolTest, WorkersStandardErrorGoesIntoItsInputsRecordBounded) {
  if (!HasDashDemuxer()) GTEST_SKIP() << "this FFmpeg has no DASH demuxer (built without libxml2)";
  TempDir dir;
  const std::string small = dir.Join("small.mpd");
  const std::string flood = dir.Join("flood.mpd");
  WriteBytes(small, MalformedManifest(1));
  // About 10 MB of parser errors, far past a pipe's buffer.
  WriteBytes(flood, MalformedManifest(20'000));
  const std::string good = FixturePath("h264_aac.mp4");
  // One worker: the good file after each manifest must get none of its
  // messages.
  RunResult r = RunScan({"--jobs", "1", small, good, flood, good});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(Outcome(r), "exit 1");
  EXPECT_EQ(SchemaProblems(r.out), "");
  // Nothing on the terminal but the summary.
  EXPECT_EQ(LogMessages(r.err).size(), 1u) << r.err.substr(0, 2000);
  EXPECT_EQ(r.err.find("parser error"), std::string::npos) << r.err.substr(0, 2000);
  std::vector<ParsedRecord> records = Records(r.out);
  ASSERT_EQ(records.size(), 4u) << r.out.substr(0, 2000);
  for (size_t i : {size_t{1}, size_t{3}}) {
    EXPECT_EQ(records[i].path, good);
    EXPECT_EQ(Diagnostics(records[i].line), std::vector<std::string>{}) << records[i].line;
  }
  for (size_t i : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(records[i].path);
    EXPECT_EQ(records[i].stage, "open");
    std::vector<std::string> lines = Diagnostics(records[i].line);
    EXPECT_LE(lines.size(), 16u);
    for (const std::string& line : lines) EXPECT_LE(line.size(), 512u) << line;
    bool from_libxml2 = false;
    for (const std::string& line : lines)
      from_libxml2 |= line.find("parser error") != std::string::npos;
    EXPECT_TRUE(from_libxml2) << records[i].line;
  }
  EXPECT_EQ(Diagnostics(records[2].line).size(), 16u);
  EXPECT_LT(r.out.size(), 64u * 1024);
}

TEST(ScanWorkerToolTest, EachInputsDiagnosticsAreItsOwn) {
  TempDir dir;
  const std::string truncated = FixturePath("truncated.mp4");
  const std::string good = FixturePath("h264_aac.mp4");
  const std::string mp3 = FixturePath("audio_stereo.mp3");
  std::vector<std::string> args = {"--jobs", "1", truncated, good, truncated, mp3};
  std::string manifest;
  if (HasDashDemuxer()) {
    manifest = dir.Join("bad.mpd");
    WriteBytes(manifest, MalformedManifest(3));
    args.insert(args.end(), {manifest, good});
  }
  RunResult r = RunScan(args);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(SchemaProblems(r.out), "");
  std::vector<ParsedRecord> records = Records(r.out);
  ASSERT_EQ(records.size(), args.size() - 2) << r.out;
  std::vector<std::string> first_truncated;
  for (const ParsedRecord& record : records) {
    SCOPED_TRACE(record.path);
    std::vector<std::string> lines = Diagnostics(record.line);
    if (record.path == good || record.path == mp3) {
      EXPECT_EQ(lines, std::vector<std::string>{});
    } else if (record.path == truncated) {
      // The same input twice gives the same lines, not the first's again.
      if (first_truncated.empty()) first_truncated = lines;
      EXPECT_EQ(lines, first_truncated);
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines[0].find("moov atom not found"), std::string::npos);
    } else {
      ASSERT_FALSE(lines.empty());
      for (const std::string& line : lines)
        EXPECT_EQ(line.find("moov atom"), std::string::npos) << line;
    }
  }
}

// The scan alone in its own process group, as under timeout(1) or a
// service manager: SIGTERM to the whole group reaches the workers too.
TEST(ScanWorkerToolTest, GroupStopSignalLeavesTheWorkersToTheParent) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const std::string fifo = dir.Join("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Child writer("/bin/sh", {"-c", "exec sleep 60 > \"$0\"", fifo});
    std::vector<std::string> args = {REELSIFT_TOOL, "scan", "--jobs", "4", "--timeout", "60", fifo};
    for (int i = 0; i < 2000; ++i) args.push_back(FixturePath(i % 2 ? "h264_aac.mp4" : "vp9.webm"));
    // setsid execs the tool in this process: a group of its own.
    Child scan("/usr/bin/setsid", args);
    ASSERT_GT(scan.WaitForChildWithOpen(fifo, milliseconds(20'000)), 0);
    std::vector<pid_t> workers = scan.Children();
    ASSERT_EQ(kill(-scan.pid(), SIGTERM), 0);
    RunResult r = scan.Finish(milliseconds(30'000));
    EXPECT_EQ(Outcome(r), "exit 143");
    EXPECT_EQ(SchemaProblems(r.out), "");
    for (const ParsedRecord& record : Records(r.out)) EXPECT_EQ(record.stage, "") << record.line;
    for (pid_t w : workers) EXPECT_NE(kill(w, 0), 0) << "worker " << w << " still there";
  }
}

// A stop signal sent to a worker alone (as a group signal reaches it before
// the parent acts) does not end it: the input it holds is still described.
TEST(ScanWorkerToolTest, WorkerIgnoresStopSignalsAndFinishesItsInput) {
  TempDir dir;
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto writer = std::make_unique<Child>(
      "/bin/sh", std::vector<std::string>{"-c", "exec sleep 60 > \"$0\"", fifo});
  const std::string good = FixturePath("h264_aac.mp4");
  Child scan(REELSIFT_TOOL, {"scan", "--jobs", "1", "--timeout", "60", fifo, good});
  pid_t worker = scan.WaitForChildWithOpen(fifo, milliseconds(20'000));
  ASSERT_GT(worker, 0);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) ASSERT_EQ(kill(worker, sig), 0);
  // The writer goes: the FIFO ends empty, and the worker, still there, says so.
  writer.reset();
  RunResult r = scan.Finish(milliseconds(30'000));
  EXPECT_EQ(Outcome(r), "exit 1");
  EXPECT_EQ(SchemaProblems(r.out), "");
  std::map<std::string, ParsedRecord> records = RecordsByPath(r.out);
  EXPECT_EQ(records[fifo].stage, "open") << records[fifo].line;
  EXPECT_EQ(records[good].stage, "");
}

// With the parent gone at once (SIGKILL, nothing to clean up), its workers
// end too, even one waiting on a FIFO that never speaks.
TEST(ScanWorkerToolTest, WorkersEndWithTheirParent) {
  TempDir dir;
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Child writer("/bin/sh", {"-c", "exec sleep 60 > \"$0\"", fifo});
  Child scan(REELSIFT_TOOL, {"scan", "--jobs", "1", "--timeout", "60", fifo});
  pid_t worker = scan.WaitForChildWithOpen(fifo, milliseconds(20'000));
  ASSERT_GT(worker, 0);
  ASSERT_EQ(kill(scan.pid(), SIGKILL), 0);
  scan.Finish(milliseconds(30'000));
  // A safety net, not a bound: it is gone within milliseconds.
  auto end = Clock::now() + std::chrono::seconds(20);
  while (kill(worker, 0) == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_NE(kill(worker, 0), 0) << "worker " << worker << " outlived the scan";
}

TEST(ScanWorkerToolTest, RecordTooLargeForAFrameIsAnHonestProbeFailure) {
  TempDir dir;
  // 12 MiB of control bytes: valid for Matroska, six times that as JSON
  // escapes, past the 64 MiB frame limit.
  const std::string big = dir.Join("big-title.mkv");
  WriteTitledMatroska(big, std::string(12 << 20, '\x01'), 1);
  const std::string small = dir.Join("small-title.mkv");
  WriteTitledMatroska(small, "a title", 1);
  // Tens of megabytes of JSON made and refused: seconds under TSan, many
  // times that on loaded cores, so the watchdog is longer than the usual.
  RunResult r = Child(REELSIFT_TOOL, {"scan", "--jobs", "1", "--timeout", "600", "--max-memory",
                                      "4096", big, small})
                    .Finish(std::chrono::minutes(8));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(Outcome(r), "exit 1");
  EXPECT_EQ(SchemaProblems(r.out), "");
  std::map<std::string, ParsedRecord> records = RecordsByPath(r.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[small].stage, "");
  EXPECT_EQ(records[big].stage, "probe") << records[big].line.substr(0, 500);
  EXPECT_TRUE(ErrorMessage(records[big].line).starts_with("description too large"))
      << ErrorMessage(records[big].line);
  EXPECT_NE(ErrorMessage(records[big].line).find("over the limit of 64 MiB"), std::string::npos);
  EXPECT_TRUE(LogMessages(r.err).back().ends_with("1 described, 1 failed, 0 timed out, 0 crashed"))
      << r.err;
}

// FFmpeg's own refusal of an absurd size is the input's open failure with
// FFmpeg's status, even with the cap at its largest; an allocation that the
// cap refuses inside FFmpeg is a memory record.
TEST(ScanWorkerToolTest, FFmpegsOwnOutOfMemoryIsAnOpenFailureAndTheCapsIsAMemoryRecord) {
  TempDir dir;
  const std::string keys = dir.Join("keys.mp4");
  WriteBytes(keys, MetadataKeysAskingFor4GiB());
  RunResult r = RunScan({"--jobs", "1", "--max-memory", "1048576", keys});
  EXPECT_EQ(SchemaProblems(r.out), "");
  std::map<std::string, ParsedRecord> records = RecordsByPath(r.out);
  EXPECT_EQ(records[keys].stage, "open") << records[keys].line;
  EXPECT_EQ(ErrorMessage(records[keys].line), "Cannot allocate memory");
  EXPECT_NE(records[keys].line.find("\"code\":-12,"), std::string::npos) << records[keys].line;
  if (kMemoryCapLifted) return;
  // On a pipe, where the demuxer cannot hold the box to the file's size.
  r = RunScan({"--jobs", "1", "--max-memory", "160", "/dev/stdin", keys}, BrandsAskingFor1GiB());
  records = RecordsByPath(r.out);
  EXPECT_EQ(records["/dev/stdin"].stage, "memory") << records["/dev/stdin"].line;
  EXPECT_EQ(records[keys].stage, "open") << records[keys].line;
}

TEST(ScanWorkerToolTest, WorkersOwnAllocationFailureIsAMemoryRecord) {
  if (kMemoryCapLifted) GTEST_SKIP() << "the memory cap is lifted under a sanitizer";
  TempDir dir;
  // FFmpeg holds a 15 MiB title twice; the description, its JSON (escaped
  // to six times the size) and the answer's copies need several times that,
  // past the cap, in the worker's own code.
  const std::string big = dir.Join("big-title.mkv");
  WriteTitledMatroska(big, std::string(15 << 20, '\x01'), 1);
  RunResult r = RunScan({"--jobs", "1", "--max-memory", "160", big, FixturePath("h264_aac.mp4")});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(SchemaProblems(r.out), "");
  std::map<std::string, ParsedRecord> records = RecordsByPath(r.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[FixturePath("h264_aac.mp4")].stage, "");
  EXPECT_EQ(records[big].stage, "memory") << records[big].line.substr(0, 500);
  // Not FFmpeg's ENOMEM, which carries its code: the worker's own ending.
  EXPECT_EQ(ErrorMessage(records[big].line), "out of memory: over the cap of 160 MiB");
  EXPECT_FALSE(HasErrorCode(records[big].line));
}

// The launcher killed while a worker holds an input: the worker ends with
// it, and its input is handed to a worker of a new launcher, not lost.
TEST(ScanWorkerToolTest, LauncherKilledCostsNoInput) {
  TempDir dir;
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held by the test as writer (and reader, so no open of it blocks).
  int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string good = FixturePath("h264_aac.mp4");
  Child scan(REELSIFT_TOOL, {"scan", "--jobs", "1", "--timeout", "60", fifo, good});
  pid_t worker = scan.WaitForChildWithOpen(fifo, milliseconds(20'000));
  ASSERT_GT(worker, 0);
  pid_t launcher = -1;
  {
    std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    ASSERT_NE(text.rfind(')'), std::string::npos);
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    char state = 0;
    rest >> state >> launcher;
  }
  ASSERT_GT(launcher, 0);
  ASSERT_NE(launcher, scan.pid());
  ASSERT_EQ(kill(launcher, SIGKILL), 0);
  // A new worker opens the FIFO: its writer gives it the media.
  pid_t again = -1;
  auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    again = scan.WaitForChildWithOpen(fifo, milliseconds(100));
    if (again > 0 && again != worker) break;
  }
  ASSERT_GT(again, 0);
  ASSERT_NE(again, worker);
  std::ifstream media(good, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(media)), std::istreambuf_iterator<char>());
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  RunResult r = scan.Finish(milliseconds(30'000));
  EXPECT_EQ(Outcome(r), "exit 0") << r.err;
  std::map<std::string, ParsedRecord> records = RecordsByPath(r.out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[fifo].stage, "") << records[fifo].line.substr(0, 300);
  EXPECT_EQ(records[good].stage, "");
}

// A hard address-space limit set from outside (ulimit -v, as batch
// schedulers set) is kept, by a user who could not raise it: under a lower
// one the workers still start, and a higher one never replaces
// --max-memory.
TEST(ScanWorkerToolTest, AddressSpaceLimitFromOutsideIsKept) {
  if (kMemoryCapLifted) GTEST_SKIP() << "the memory cap is lifted under a sanitizer";
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // Copies an ordinary user can reach: the checkout may sit where they cannot.
  const std::string tool = dir.Join("reelsift");
  std::filesystem::copy_file(REELSIFT_TOOL, tool);
  std::filesystem::copy_file(
      std::filesystem::path(REELSIFT_TOOL).parent_path() / "reelsift-scan-worker",
      dir.Join("reelsift-scan-worker"));
  const std::string small = dir.Join("small.mp4");
  std::filesystem::copy_file(FixturePath("h264_aac.mp4"), small);
  const std::string big = dir.Join("big-title.mkv");
  WriteTitledMatroska(big, std::string(15 << 20, '\x01'), 1);
  for (const std::string& f : {tool, dir.Join("reelsift-scan-worker"), small, big}) {
    ASSERT_EQ(chmod(f.c_str(), 0755), 0);
  }
  ::reelsift::testing::RunOptions as_user;
  if (geteuid() == 0) as_user.run_as = kNobody;
  auto scan = [&](const std::string& limit_kib, std::vector<std::string> args) {
    std::vector<std::string> words = {
        "-c", "ulimit -v \"$0\" && exec \"$@\"", limit_kib, tool, "scan", "--jobs", "1"};
    words.insert(words.end(), args.begin(), args.end());
    return ::reelsift::testing::ChildProcess("/bin/sh", words, as_user).Finish();
  };
  // The tool must run as that user at all (its FFmpeg may lie out of reach).
  if (::reelsift::testing::HowItEnded(scan("unlimited", {small})) != "exit 0") {
    GTEST_SKIP() << "user " << kNobody << " cannot run the tool from " << dir.path();
  }
  // 1 GiB: below what the worker's size and the default cap add up to.
  RunResult lower = scan("1048576", {small});
  EXPECT_EQ(::reelsift::testing::HowItEnded(lower), "exit 0") << lower.err;
  EXPECT_EQ(RecordsByPath(lower.out)[small].stage, "");
  // 64 GiB: far above the cap of 160 MiB, which still ends the big input.
  RunResult higher = scan("67108864", {"--max-memory", "160", big});
  std::map<std::string, ParsedRecord> records = RecordsByPath(higher.out);
  EXPECT_EQ(records[big].stage, "memory") << records[big].line.substr(0, 300);
}

}  // namespace
}  // namespace reelsift::cli::test
