// Intact files that are unusual in a way the structural checks must not
// take for a cut: timelines that start late, bytes after the last box, tags
// after the last block, files of tables only, inputs without a size, and
// streams FFmpeg cannot decode.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "reelsift/stream/declared_size.h"
#include "reelsift/stream/integrity.h"
#include "reelsift/stream/probe.h"
#include "tests/stream/verified_input.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/temp_dir.h"

namespace reelsift::stream {
namespace {

using reelsift::testing::FixturePath;
using reelsift::testing::TempDir;

using test::VerifyAt;

Integrity Verify(const std::string& path) { return VerifyAt(path, VerifyLevel::kStructure); }

std::string EvidenceText(const Integrity& v) {
  std::string out(VerdictName(v.Verdict));
  for (IntegrityEvidence e : v.Evidence) out += std::string(" ") + std::string(EvidenceName(e));
  return out;
}

std::string Fixture(const char* name) {
  std::optional<std::string> bytes = reelsift::testing::ReadFile(FixturePath(name));
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes.value_or("");
}

struct RemuxOptions {
  int64_t offset_us = 0;
  int64_t max_packets = INT64_MAX;
  // The frame rate the muxer is told of, where any (Matroska writes it as
  // the track's default duration).
  AVRational frame_rate{0, 1};
  int64_t packet_duration_us = 0;  // each packet's, where not 0
};

// Copies the packets of `from` into a new `format` file, its timeline
// moved by `offset_us` as `ffmpeg -c copy -output_ts_offset` moves it.
bool Remux(const std::string& from, const std::string& to, const char* format,
           const RemuxOptions& options) {
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, from.c_str(), nullptr, nullptr) < 0) return false;
  AVFormatContext* out = nullptr;
  AVPacket* pkt = av_packet_alloc();
  bool ok = pkt != nullptr && avformat_find_stream_info(in, nullptr) >= 0 &&
            avformat_alloc_output_context2(&out, nullptr, format, to.c_str()) >= 0;
  for (unsigned i = 0; ok && i < in->nb_streams; ++i) {
    AVStream* st = avformat_new_stream(out, nullptr);
    ok = st != nullptr && avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar) >= 0;
    if (ok) {
      st->codecpar->codec_tag = 0;
      st->time_base = in->streams[i]->time_base;
      st->avg_frame_rate = options.frame_rate;
    }
  }
  if (ok) {
    out->output_ts_offset = options.offset_us;
    ok = avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE) >= 0 &&
         avformat_write_header(out, nullptr) >= 0;
  }
  for (int64_t n = 0; ok && n < options.max_packets && av_read_frame(in, pkt) >= 0; ++n) {
    const int i = pkt->stream_index;
    av_packet_rescale_ts(pkt, in->streams[i]->time_base, out->streams[i]->time_base);
    if (options.packet_duration_us > 0) {
      pkt->duration = av_rescale_q(options.packet_duration_us, AVRational{1, AV_TIME_BASE},
                                   out->streams[i]->time_base);
    }
    pkt->pos = -1;
    ok = av_interleaved_write_frame(out, pkt) >= 0;
  }
  ok = ok && av_write_trailer(out) >= 0;
  av_packet_free(&pkt);
  if (out != nullptr) {
    avio_closep(&out->pb);
    avformat_free_context(out);
  }
  avformat_close_input(&in);
  return ok;
}

// The header's duration runs from 0 in these containers: a timeline moved
// later is no shorter than it declares. Cut in the middle, each copy is
// still found truncated.
TEST(FalseAlarmTest, ATimelineThatStartsLateIsNotShortOfItsDuration) {
  struct Case {
    const char* fixture;
    const char* format;
    const char* name;
    int64_t offset_us;
  };
  const Case cases[] = {
      {.fixture = "h264_aac.mp4", .format = "mp4", .name = "off.mp4", .offset_us = 5'000'000},
      {.fixture = "h264_aac.mp4", .format = "mov", .name = "off.mov", .offset_us = 5'000'000},
      {.fixture = "h264_aac.mp4", .format = "matroska", .name = "off.mkv", .offset_us = 5'000'000},
      {.fixture = "h264_aac.mp4", .format = "f4v", .name = "off.f4v", .offset_us = 2'467'000},
      {.fixture = "audio_opus.ogg", .format = "ogg", .name = "off.ogg", .offset_us = 3'000'000},
      // Opus's pre-skip: the first pts is negative.
      {.fixture = "audio_opus.ogg", .format = "matroska", .name = "preskip.mka", .offset_us = 0},
      {.fixture = "audio_opus.ogg", .format = "ogg", .name = "preskip.ogg", .offset_us = 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // FFmpeg builds without that muxer (the version matrix's has only
    // Matroska's) check the others.
    if (av_guess_format(c.format, nullptr, nullptr) == nullptr) continue;
    const std::string path = dir.Join(c.name);
    ASSERT_TRUE(Remux(FixturePath(c.fixture), path, c.format, {.offset_us = c.offset_us}));
    const Integrity v = Verify(path);
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kIntact) << EvidenceText(v);
    ASSERT_TRUE(v.PacketsEndMicroseconds.has_value());
    // Every fixture lasts about a second: the end is the offset's second,
    // counted once, on every FFmpeg release.
    ASSERT_TRUE(v.DeclaredEndMicroseconds.has_value());
    EXPECT_NEAR(static_cast<double>(*v.DeclaredEndMicroseconds),
                static_cast<double>(c.offset_us + 1'000'000), 100'000.0);
    EXPECT_GE(*v.PacketsEndMicroseconds + 100'000, *v.DeclaredEndMicroseconds);

    std::optional<std::string> whole = reelsift::testing::ReadFile(path);
    ASSERT_TRUE(whole.has_value());
    const Integrity cut =
        Verify(dir.Write(std::string("cut_") + c.name, whole->substr(0, whole->size() / 2)));
    EXPECT_EQ(cut.Verdict, IntegrityVerdict::kTruncated) << EvidenceText(cut);
  }
}

uint32_t Be32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

void PutBe32(std::string& s, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xff);
}

// Every edit list's segments, the tracks' and the movie's durations
// doubled, and the edit lists flagged to repeat: the presentation loops the
// media twice, as an animated AVIF's does.
std::string Looped(std::string mp4) {
  const auto boxes = [&](const char* type) {
    std::vector<size_t> out;
    for (size_t at = mp4.find(type); at != std::string::npos; at = mp4.find(type, at + 4)) {
      out.push_back(at - 4);
    }
    return out;
  };
  for (size_t e : boxes("elst")) {
    EXPECT_EQ(mp4[e + 8], '\0');  // version 0: 32-bit fields
    mp4[e + 11] = '\x01';
    for (uint32_t k = 0, n = Be32At(mp4, e + 12); k < n; ++k) {
      const size_t segment = e + 16 + 12 * k;
      PutBe32(mp4, segment, Be32At(mp4, segment) * 2);
    }
  }
  for (size_t t : boxes("tkhd")) PutBe32(mp4, t + 28, Be32At(mp4, t + 28) * 2);
  for (size_t m : boxes("mvhd")) PutBe32(mp4, m + 24, Be32At(mp4, m + 24) * 2);
  return mp4;
}

// The packets hold all the media the tracks list; the presentation loops
// it. Cut, the same file is truncated.
TEST(FalseAlarmTest, AnEditListThatLoopsIsNoShortfall) {
  TempDir dir;
  for (const char* name : {"h264_aac.mp4", "h264_aac_faststart.mp4"}) {
    SCOPED_TRACE(name);
    const std::string looped = Looped(Fixture(name));
    const Integrity v = Verify(dir.Write("looped.mp4", looped));
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kIntact) << EvidenceText(v);
    const Integrity cut = Verify(dir.Write("looped_cut.mp4", looped.substr(0, looped.size() - 20)));
    EXPECT_EQ(cut.Verdict, IntegrityVerdict::kTruncated) << EvidenceText(cut);
  }
}

// The track's default duration renamed to an element the demuxer skips:
// its blocks then carry no duration.
std::string WithoutDefaultDuration(std::string webm) {
  const std::string id("\x23\xe3\x83", 3);
  const size_t at = webm.find(id);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) webm[at + 2] = '\x84';
  return webm;
}

// A Matroska file (as a WebM) of one frame that lasts 1 s, its one block
// without a duration: the file holds all it declares, so the frame may well
// last to the end. With many frames the gap is bounded by how long they
// last, so the second half of a file zeroed is still found.
TEST(FalseAlarmTest, ALastPacketWithoutADurationMayReachTheDeclaredEnd) {
  TempDir dir;
  const std::string one = dir.Join("one.mkv");
  ASSERT_TRUE(
      Remux(FixturePath("vp8.webm"), one, "matroska",
            {.max_packets = 1, .frame_rate = AVRational{1, 1}, .packet_duration_us = 1'000'000}));
  std::optional<std::string> bytes = reelsift::testing::ReadFile(one);
  ASSERT_TRUE(bytes.has_value());
  const Integrity v = Verify(dir.Write("one_open.webm", WithoutDefaultDuration(*bytes)));
  EXPECT_EQ(v.Verdict, IntegrityVerdict::kIntact) << EvidenceText(v);
  EXPECT_EQ(v.DeclaredEndMicroseconds, 1'000'000);
  EXPECT_EQ(v.PacketsEndMicroseconds, 0);

  const std::string all = dir.Join("all.mkv");
  ASSERT_TRUE(Remux(FixturePath("vp8.webm"), all, "matroska", {.frame_rate = AVRational{25, 1}}));
  bytes = reelsift::testing::ReadFile(all);
  ASSERT_TRUE(bytes.has_value());
  std::string zeroed = WithoutDefaultDuration(*bytes);
  EXPECT_EQ(Verify(dir.Write("all_open.webm", zeroed)).Verdict, IntegrityVerdict::kIntact);
  std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(zeroed.size() / 2), zeroed.end(), '\0');
  const Integrity half = Verify(dir.Write("half_zeroed.webm", zeroed));
  EXPECT_NE(half.Verdict, IntegrityVerdict::kIntact) << EvidenceText(half);
}

bool Succeeds(const std::string& command) {
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 127) << "did not run: " << command;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An ASF header declares the file's size: all there, the file holds all
// it declares; cut, it is missing bytes. A live writer's (the broadcast
// flag set) declares none.
//
// Made here with Debian's ffmpeg, not kept in tests/data: the hostile cases
// made of every fixture there find a mangled ASF header failing at another
// stage through a Python file object than by name.
TEST(FalseAlarmTest, AsfDeclaresItsSize) {
  TempDir dir;
  const std::string wma = dir.Join("tone.wma");
  ASSERT_TRUE(Succeeds(
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
      "sine=frequency=440:sample_rate=8000:duration=0.25 -map_metadata -1 -fflags +bitexact "
      "-flags:a +bitexact -c:a wmav2 -b:a 32k '" +
      wma + "'"));
  std::optional<std::string> bytes = reelsift::testing::ReadFile(wma);
  ASSERT_TRUE(bytes.has_value());
  const std::string whole = *bytes;
  const auto size = static_cast<int64_t>(whole.size());
  std::optional<DeclaredSize> declared = ReadDeclaredSize(wma);
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->Declared, size);
  const Integrity v = Verify(wma);
  EXPECT_EQ(v.Verdict, IntegrityVerdict::kIntact) << EvidenceText(v);
  EXPECT_EQ(v.DeclaredSize, size);

  const Integrity cut = Verify(dir.Write("cut.wma", whole.substr(0, whole.size() / 2)));
  EXPECT_EQ(cut.Verdict, IntegrityVerdict::kTruncated) << EvidenceText(cut);
  EXPECT_EQ(cut.MissingBytes, size - size / 2);

  // The File Properties object's flags: 30 bytes of header, 24 of the
  // object's own, then 64 bytes into its fields.
  std::string live = whole;
  const size_t flags = 30 + 24 + 64;
  live[flags] = static_cast<char>(live[flags] | 1);
  declared = ReadDeclaredSize(dir.Write("live.wma", live));
  ASSERT_TRUE(declared.has_value());
  EXPECT_FALSE(declared->Declared.has_value());
}

// Bytes after the last box that cannot start one, or start one of no
// type a file holds at its top level, are reported for what they are.
TEST(FalseAlarmTest, BytesAfterTheLastBoxAreTrailingNotMissing) {
  struct Case {
    const char* fixture;
    std::string appended;
  };
  const Case cases[] = {
      {.fixture = "h264_aac.mp4", .appended = std::string(4, '\0')},
      {.fixture = "h264_aac.mp4", .appended = "junk"},
      {.fixture = "h264_aac_faststart.mp4", .appended = std::string("\xde\xad\xbe\xef", 4)},
      {.fixture = "h264_aac_faststart.mp4", .appended = "appended by a download tool\n"},
      {.fixture = "fragmented.mp4", .appended = std::string(7, '\xff')},
      {.fixture = "bframes.mov", .appended = std::string(300, '\0')},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " + " + std::to_string(c.appended.size()));
    const std::string whole = Fixture(c.fixture);
    const Integrity v = Verify(dir.Write("appended.mp4", whole + c.appended));
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kIntact) << EvidenceText(v);
    EXPECT_EQ(v.TrailingBytes, static_cast<int64_t>(c.appended.size()));
    EXPECT_EQ(v.DeclaredSize, static_cast<int64_t>(whole.size()));
    EXPECT_FALSE(v.MissingBytes.has_value());
  }
  // A file without them reports none, and a box the file had, cut short,
  // is still missing bytes.
  EXPECT_FALSE(Verify(FixturePath("h264_aac.mp4")).TrailingBytes.has_value());
  const std::string whole = Fixture("h264_aac.mp4");
  const Integrity cut = Verify(dir.Write("cut.mp4", whole.substr(0, whole.size() - 4)));
  EXPECT_EQ(cut.Verdict, IntegrityVerdict::kTruncated) << EvidenceText(cut);
  EXPECT_EQ(cut.MissingBytes, 4);
  EXPECT_FALSE(cut.TrailingBytes.has_value());
}

std::string Id3v1() {
  std::string tag = "TAG";
  tag += std::string("Title").append(25, '\0');
  tag += std::string("Artist").append(24, '\0');
  tag += std::string("Album").append(25, '\0');
  tag += "2024";
  tag += std::string("Comment").append(23, '\0');
  tag += '\x0c';
  return tag;
}

std::string Le32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// An APEv2 tag with a header and one item.
std::string Apev2() {
  const std::string item = Le32(5) + Le32(0) + "Title" + '\0' + "Hello";
  const uint32_t size = static_cast<uint32_t>(item.size()) + 32;  // items and footer
  const auto block = [&](uint32_t flags) {
    return std::string("APETAGEX") + Le32(2000) + Le32(size) + Le32(1) + Le32(flags) +
           std::string(8, '\0');
  };
  return block(0xa0000000u) + item + block(0x80000000u);
}

// FFmpeg's WavPack demuxer takes a tag after the last block for a block
// and fails on it; the audio was all there (`wvunpack -v` verifies it).
TEST(FalseAlarmTest, TagsAfterTheLastWavPackBlockAreNoReadError) {
  struct Case {
    const char* name;
    std::string tags;
  };
  const Case cases[] = {
      {.name = "ID3v1", .tags = Id3v1()},
      {.name = "APEv2", .tags = Apev2()},
      {.name = "APEv2 and ID3v1", .tags = Apev2() + Id3v1()},
  };
  const std::string whole = Fixture("audio_mono.wv");
  ASSERT_EQ(Id3v1().size(), 128u);
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("tagged.wv", whole + c.tags);
    EXPECT_EQ(TrailingTagBytes(path), static_cast<int64_t>(c.tags.size()));
    const Integrity v = Verify(path);
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kIntact) << EvidenceText(v);
    EXPECT_FALSE(v.ReadError.has_value());
  }
  EXPECT_EQ(TrailingTagBytes(FixturePath("audio_mono.wv")), 0);
}

// An MPEG-TS file of PAT and SDT only: no stream for FFmpeg to find.
std::string TablesOnlyTransportStream() {
  const std::string ts = Fixture("mpeg2_mp2.ts");
  std::string out;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const int pid = ((static_cast<unsigned char>(ts[at + 1]) & 0x1f) << 8) |
                    static_cast<unsigned char>(ts[at + 2]);
    if (pid == 0x0000 || pid == 0x0011) out += ts.substr(at, 188);
  }
  return out;
}

std::string Be(uint64_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// An FLV file whose one tag is onMetaData, with enough properties that
// FFmpeg's probe reads the whole file.
std::string MetadataOnlyFlv() {
  const auto amf_string = [](const std::string& s) { return Be(s.size(), 2) + s; };
  std::string props;
  int count = 0;
  for (; count < 200; ++count) {
    props += amf_string("key" + std::to_string(count)) + '\x02' + amf_string("value");
  }
  const std::string body = std::string("\x02", 1) + amf_string("onMetaData") + '\x08' +
                           Be(static_cast<uint64_t>(count), 4) + props +
                           std::string("\x00\x00\x09", 3);
  const std::string tag = std::string("\x12", 1) + Be(body.size(), 3) + std::string(7, '\0') + body;
  return std::string("FLV\x01\x05", 5) + Be(9, 4) + Be(0, 4) + tag + Be(tag.size(), 4);
}

// An uncompressed SWF of a stage and three empty frames; its header's
// FileLength is its size.
std::string EmptySwf() {
  // The stage rectangle: 15 bits a field, 0..1280 by 0..960 twips.
  const std::string rect = std::string("\x78\x00\x00\xa0\x00\x00\x01\xe0\x00", 9);
  std::string body = rect + std::string("\x00\x19\x03\x00", 4);    // 25 fps, 3 frames
  body += std::string("\x43\x02\xff\xff\xff", 5);                  // SetBackgroundColor
  for (int i = 0; i < 3; ++i) body += std::string("\x40\x00", 2);  // ShowFrame
  body += std::string("\x00\x00", 2);                              // End
  return std::string("FWS\x0a", 4) + Le32(static_cast<uint32_t>(8 + body.size())) + body;
}

// FFmpeg's stream probe meets the end of a file in which it finds no
// stream; where the format's own framing holds whole, nothing was cut. One
// byte less and it does not.
TEST(FalseAlarmTest, FilesOfTablesOnlyAreIntactWhereTheirFramingIsWhole) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {.name = "tables.ts", .bytes = TablesOnlyTransportStream()},
      {.name = "metadata.flv", .bytes = MetadataOnlyFlv()},
      {.name = "empty.swf", .bytes = EmptySwf()},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(c.name, c.bytes);
    EXPECT_TRUE(FramedWhole(path));
    const Integrity v = Verify(path);
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kIntact) << EvidenceText(v);
    EXPECT_TRUE(v.Evidence.empty());

    const std::string cut =
        dir.Write(std::string("cut_") + c.name, c.bytes.substr(0, c.bytes.size() - 1));
    EXPECT_FALSE(FramedWhole(cut));
    EXPECT_NE(Verify(cut).Verdict, IntegrityVerdict::kIntact);
  }
}

// Through a FIFO, FFmpeg reports a size of 0: no size is known, so nothing
// is held against one.
TEST(FalseAlarmTest, AnInputWithoutASizeIsJudgedByWhatItHolds) {
  for (const char* name : {"audio_mono.wav", "h264_aac_faststart.mp4", "mpeg2_mp2.ts",
                           "audio_71.flac", "three_streams.mkv", "audio_stereo.mp3"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string fifo = dir.Join("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string bytes = Fixture(name);
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    const Integrity v = Verify(fifo);
    // Should the reader have failed before opening the FIFO, the writer's
    // open is released here.
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (release >= 0) ::close(release);
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kIntact) << EvidenceText(v);
    EXPECT_TRUE(v.SizeUnknown);
    EXPECT_FALSE(v.FileSize.has_value());
    EXPECT_FALSE(v.MissingBytes.has_value());
  }
  EXPECT_FALSE(Verify(FixturePath("audio_mono.wav")).SizeUnknown);
}

// A 32-bit WAV of a tone in the whole range, its low bits used too, so
// that flac keeps 32 bits a sample.
std::string Wav32() {
  constexpr uint32_t kRate = 8000;
  constexpr int kSamples = 4000;
  std::string data;
  for (int i = 0; i < kSamples; ++i) {
    const double s = std::sin(2.0 * 3.14159265358979 * 440.0 * i / kRate);
    const auto v = static_cast<int32_t>(s * 2'000'000'000.0) ^ (i * 7919);
    data += Le32(static_cast<uint32_t>(v));
  }
  const auto le16 = [](uint16_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  };
  const std::string fmt = le16(1) + le16(1) + Le32(kRate) + Le32(kRate * 4) + le16(4) + le16(32);
  return "RIFF" + Le32(static_cast<uint32_t>(4 + 8 + fmt.size() + 8 + data.size())) + "WAVE" +
         "fmt " + Le32(static_cast<uint32_t>(fmt.size())) + fmt + "data" +
         Le32(static_cast<uint32_t>(data.size())) + data;
}

// FFmpeg 5.1 finds no frame in a 32-bit FLAC stream that flac verifies:
// where FFmpeg cannot decode a stream, the file is unchecked, not damaged;
// FFmpeg 6.1 and later decode it and find the MD5 right.
TEST(FalseAlarmTest, AStreamFFmpegCannotDecodeIsUncheckedNotDamaged) {
  TempDir dir;
  const std::string wav = dir.Write("tone32.wav", Wav32());
  const std::string flac = dir.Join("tone32.flac");
  ASSERT_TRUE(Succeeds("flac -s -f -o '" + flac + "' '" + wav + "' 2>/dev/null"));
  ASSERT_TRUE(Succeeds("flac -t -s '" + flac + "' 2>/dev/null"));
  const Integrity v = VerifyAt(flac, VerifyLevel::kDecode);
  ASSERT_EQ(v.Streams.size(), 1u);
  ASSERT_TRUE(v.Streams[0].Decode.has_value());
  const DecodeFacts& d = *v.Streams[0].Decode;
  if (d.FramesOut == 0) {
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kUnchecked) << EvidenceText(v);
    EXPECT_EQ(v.Streams[0].Verdict, IntegrityVerdict::kUnchecked);
    EXPECT_FALSE(d.Md5Matches.has_value());
  } else {
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kIntact) << EvidenceText(v);
    EXPECT_EQ(d.Md5Matches, true);
  }
  EXPECT_TRUE(v.Evidence.empty()) << EvidenceText(v);
}

}  // namespace
}  // namespace reelsift::stream
