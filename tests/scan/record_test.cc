/*
 * Checks the JSON line that a ScanRecord becomes, the writer that must match the JSON library byte
 * for byte, the mapping from probe errors to failures, and the schema for the lines. Builder
 * functions give records with fixed values; tests change a few fields, serialize them, and compare
 * either exact bytes, when key order matters, or parsed JSON, when it does not. The schema is
 * tested from both sides: lines written here must pass, and handwritten lines that break a rule
 * must be refused. The expected texts spell out schema version 5, so a changed version or a moved
 * key fails here.
 */
#include "reelsift/scan/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/error.h>
}

#include "reelsift/base/error.h"
#include "reelsift/ffmpeg/errors.h"
#include "reelsift/scan/json_writer.h"
#include "reelsift/stream/probe.h"
#include "tests/support/fixture_path.h"
#include "tests/support/record_schema.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace reelsift::scan {
namespace {

using R = ffmpeg::Rational;
using namespace reelsift::stream;
using reelsift::testing::CheckRecordLines;
using reelsift::testing::FixturePath;
using reelsift::testing::RecordSchemaProblems;
using reelsift::testing::SchemaVerdict;
using reelsift::testing::TestDataDir;

// Sets video and audio facts on one stream, a mix no real stream has, so that a single expected
// line covers the order of all these keys. Designated initializers must follow the order in which
// ProbedStream declares its members, so a new field goes in at its declared place.
ProbedStream FullVideo() {
  return {.Index = 0,
          .Type = "video",
          .CodecName = "h264",
          .CodecLongName = "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10",
          .Profile = "High",
          .Width = 160,
          .Height = 120,
          .PixelFormat = "yuv420p",
          .FrameRate = R{25, 1},
          .TimeBase = R{1, 12800},
          .SampleRate = 44100,
          .Channels = 2,
          .ChannelLayout = "stereo",
          .BitRate = 128000,
          .Language = "eng",
          .Title = "Main"};
}

// Gives a record whose outcome is a Probe, which callers rely on when they reach into it with
// std::get<Probe>. With no streams passed, the list is empty but still written, as "streams":[].
ScanRecord Described(std::string path, std::vector<ProbedStream> streams = {}) {
  ScanRecord r;
  r.Path = std::move(path);
  // The numbers agree with each other: 12434 bytes times 8 bits over 1000000 microseconds is the
  // 99472 bits per second below. Several expected lines repeat these values literally, so changing
  // one here means changing them there.
  r.Size = 12434;
  r.Outcome = Probe{.FormatName = "mov,mp4,m4a,3gp,3g2,mj2",
                    .FormatLongName = "QuickTime / MOV",
                    .DurationMicroseconds = 1000000,
                    .StartTimeMicroseconds = 0,
                    .BitRate = 99472,
                    .Streams = std::move(streams)};
  return r;
}

// Decodes with FFmpeg's decoder rather than with code of the scan, so a mistake in the encoder
// cannot cancel itself out. Text that does not decode gives an empty vector, which then differs
// from the path it is compared with.
std::vector<uint8_t> FromBase64(const std::string& text) {
  // The text's own length is more than enough room: four base64 characters carry at most three
  // bytes, so "/w==" gets four bytes of space and fills one.
  std::vector<uint8_t> out(text.size());
  const int n = av_base64_decode(out.data(), text.c_str(), static_cast<int>(out.size()));
  // The decoder returns the number of bytes written, or a negative value on failure. The negative
  // case must be caught before the cast, since as a size_t it would become a huge length.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Compares whole lines as bytes, because a parsed comparison would lose the key order. One record
// is a description and the other a failure, so both shapes of the line are pinned down, with the
// diagnostics after the outcome and the version last.
TEST(ScanRecordJsonLineTest, WritesKeysInTheDocumentedOrder) {
  ScanRecord full = Described("/media/a.mp4", {FullVideo()});
  full.Diagnostics = {"first warning", "second"};
  EXPECT_EQ(ScanRecordJsonLine(full),
            R"({"path":"/media/a.mp4","size":12434,)"
            R"("format":{"name":"mov,mp4,m4a,3gp,3g2,mj2","long_name":"QuickTime / MOV",)"
            R"("duration_us":1000000,"start_time_us":0,"bit_rate":99472},)"
            R"("streams":[{"index":0,"type":"video","codec_name":"h264",)"
            R"("codec_long_name":"H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10","profile":"High",)"
            R"("width":160,"height":120,"pixel_format":"yuv420p",)"
            R"("frame_rate":{"num":25,"den":1},"time_base":{"num":1,"den":12800},)"
            R"("sample_rate":44100,"channels":2,"channel_layout":"stereo","bit_rate":128000,)"
            R"("language":"eng","title":"Main"}],)"
            R"("diagnostics":["first warning","second"],"schema_version":5})"
            "\n");

  ScanRecord failed;
  // The byte 0xff cannot occur in UTF-8, so this path needs both forms: a readable one with a
  // replacement character and an exact one in base64. The hex escape ends at the dot, which is no
  // hex digit.
  failed.Path = "/media/\xff.bin";
  failed.Size = 4096;
  failed.Outcome = ScanFailure{FailureStage::kOpen, AVERROR_INVALIDDATA, "Invalid data"};
  failed.Diagnostics = {"w"};
  // The first literal is not raw because it needs its escapes: \xef\xbf\xbd is U+FFFD, standing in
  // for the single bad byte. The path is 12 bytes long, a multiple of three, so its base64 is 16
  // characters with no padding. The code is the number behind AVERROR_INVALIDDATA.
  EXPECT_EQ(ScanRecordJsonLine(failed),
            "{\"path\":\"/media/\xef\xbf\xbd.bin\",\"path_base64\":\"L21lZGlhL/8uYmlu\","
            R"("size":4096,"error":{"stage":"open","code":-1094995529,"message":"Invalid data"},)"
            R"("diagnostics":["w"],"schema_version":5})"
            "\n");
}

// Draws the line between unknown and empty. An unset number or an empty codec name, language or
// title leaves no key, while a size of 0 that was set is written, and so is an empty stream list.
// A record with no outcome at all becomes a probe failure with the message "no description".
TEST(ScanRecordJsonLineTest, LeavesOutWhatIsUnknown) {
  const struct {
    const char* what;
    ScanRecord record;
    const char* line;
  } cases[] = {
      {"bare description", Described("a", {{.Index = 3, .Type = "data"}}),
       R"({"path":"a","size":12434,"format":{"name":"mov,mp4,m4a,3gp,3g2,mj2",)"
       R"("long_name":"QuickTime / MOV","duration_us":1000000,"start_time_us":0,)"
       R"("bit_rate":99472},"streams":[{"index":3,"type":"data"}]})"},
      {"empty texts are absent too",
       {.Path = "b",
        .Outcome =
            Probe{
                .FormatName = "wav",
                .Streams =
                    {{.Index = 0, .Type = "audio", .CodecName = "", .Language = "", .Title = ""}}}},
       R"({"path":"b","format":{"name":"wav"},"streams":[{"index":0,"type":"audio"}]})"},
      {"no streams",
       {.Path = "c", .Outcome = Probe{.FormatName = "ffmetadata"}},
       R"({"path":"c","format":{"name":"ffmetadata"},"streams":[]})"},
      {"a failure without a code",
       {.Path = "d",
        .Outcome = ScanFailure{FailureStage::kWalk, std::nullopt, "permission denied"}},
       R"({"path":"d","error":{"stage":"walk","message":"permission denied"}})"},
      {"neither is still a failure",
       {.Path = "f"},
       R"({"path":"f","error":{"stage":"probe","message":"no description"}})"},
      {"size zero is a size",
       {.Path = "g", .Size = 0, .Outcome = ScanFailure{FailureStage::kOpen, -1, "x"}},
       R"({"path":"g","size":0,"error":{"stage":"open","code":-1,"message":"x"}})"},
      {"described again without a pass that crashed, last before the version",
       {.Path = "h", .Outcome = Probe{.FormatName = "wav"}, .CrashedPass = "first_frame"},
       R"({"path":"h","format":{"name":"wav"},"streams":[],"crashed_pass":"first_frame"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every line ends with the contract's version.
    std::string want = c.line;
    // Puts the version in front of the closing brace, the last character of each expected line:
    // {"path":"c",...,"streams":[]} becomes {"path":"c",...,"streams":[],"schema_version":5}. This
    // works because no expected object is empty, so the leading comma always follows a member.
    want.insert(want.size() - 1, R"(,"schema_version":5)");
    EXPECT_EQ(ScanRecordJsonLine(c.record), want + "\n");
  }
}

// A stream with every later field set, in the order the record writes them.
ProbedStream LaterVideo() {
  // Leaves the fields that FullVideo covers unset, apart from index and type, so the expected line
  // also shows that they take no space between the later keys.
  ProbedStream s{.Index = 0, .Type = "video"};
  // The tag holds its four characters with the first in the lowest byte: 0x61 is 'a', 0x76 'v',
  // 0x63 'c' and 0x31 '1'. It is written as a plain decimal number, 828601953, beside the readable
  // string.
  s.CodecTag = 0x31637661;
  s.CodecTagString = "avc1";
  s.BitsPerRawSample = 8;
  s.SampleAspectRatio = R{4, 3};
  s.DisplayAspectRatio = R{16, 9};
  s.ColorRange = "tv";
  s.ColorSpace = "bt2020nc";
  s.ColorTransfer = "smpte2084";
  s.ColorPrimaries = "bt2020";
  s.ChromaLocation = "left";
  s.FieldOrder = "tt";
  s.HasBFrames = 2;
  s.Level = 10;
  s.Id = 256;
  s.RFrameRate = R{50, 1};
  s.AvgFrameRate = R{25, 1};
  // Ticks and microseconds are set separately but describe the same moments at 90000 ticks per
  // second: 129600 ticks are 1.44 s, and the duration of 90000 ticks is 1 s. No time base is set
  // here, so the line has to show the microseconds as given.
  s.StartPts = 129600;
  s.StartTimeMicroseconds = 1440000;
  s.DurationTs = 90000;
  s.DurationMicroseconds = 1000000;
  s.NbFrames = 25;
  s.ExtradataSize = 43;
  // A disposition that is false is a known fact, not a missing one, so it must appear as false.
  // The list order is kept in the output.
  s.Dispositions = {{"default", true}, {"attached_pic", false}};
  s.Tags = {{"handler_name", "VideoHandler"}};
  // Covers each kind of value used in side data here: a list of integers, a double, a text, a
  // boolean and a rational. The double must keep its fraction when whole, as -90.0, and the
  // rational 0/10000 is a real zero that has to be written. The matrix ends in 1 << 30, which is
  // 1.0 in the last column's fixed-point format, while 65536 is 1.0 in the others.
  s.SideData = {{"Display Matrix",
                 {{"displaymatrix", std::vector<int64_t>{0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30}},
                  {"rotation", -90.0}}},
                {"Stereo 3D", {{"type", std::string("side by side")}, {"inverted", false}}},
                {"Mastering display metadata", {{"min_luminance", R{0, 10000}}}}};
  return s;
}

// Pins where later additions go: after the older keys within the format and within the stream,
// with chapters and programs following the streams at the top level. Keys are compared as bytes,
// so inserting a new one in the middle fails.
TEST(ScanRecordJsonLineTest, WritesLaterFieldsTypedAndAfterTheFirstOnes) {
  ScanRecord r = Described("v.ts", {LaterVideo()});
  // std::get throws if the outcome holds something else, so these lines depend on Described having
  // stored a Probe.
  std::get<Probe>(r.Outcome).ProbeScore = 50;
  // One field gives two keys: the source's name, "bitrate", and "duration_estimated":true, which
  // tells a reader that the duration is a calculation from the bit rate.
  std::get<Probe>(r.Outcome).DurationFrom = DurationSource::kBitrate;
  std::get<Probe>(r.Outcome).Tags = {{"encoder", "Lavf"}};
  // Start and end are ticks of the chapter's own time base: 400 ticks of 1/1000 s are 0.4 s, or
  // 400000 microseconds. In the line each tick value is followed by its time in microseconds.
  std::get<Probe>(r.Outcome).Chapters = {{.Id = 1,
                                          .TimeBase = R{1, 1000},
                                          .Start = 0,
                                          .End = 400,
                                          .StartTimeMicroseconds = 0,
                                          .EndTimeMicroseconds = 400000,
                                          .Tags = {{"title", "Opening"}}}};
  std::get<Probe>(r.Outcome).Programs = {
      {.ProgramId = 1, .ProgramNum = 1, .PmtPid = 4096, .PcrPid = 256, .StreamIndexes = {0}}};
  EXPECT_EQ(
      ScanRecordJsonLine(r),
      R"({"path":"v.ts","size":12434,"format":{"name":"mov,mp4,m4a,3gp,3g2,mj2",)"
      R"("long_name":"QuickTime / MOV","duration_us":1000000,"start_time_us":0,"bit_rate":99472,)"
      R"("probe_score":50,"duration_source":"bitrate","duration_estimated":true,)"
      R"("tags":{"encoder":"Lavf"}},)"
      R"("streams":[{"index":0,"type":"video","codec_tag":828601953,"codec_tag_string":"avc1",)"
      R"("bits_per_raw_sample":8,"sample_aspect_ratio":{"num":4,"den":3},)"
      R"("display_aspect_ratio":{"num":16,"den":9},"color_range":"tv","color_space":"bt2020nc",)"
      R"("color_transfer":"smpte2084","color_primaries":"bt2020","chroma_location":"left",)"
      R"("field_order":"tt","has_b_frames":2,"level":10,"id":256,)"
      R"("r_frame_rate":{"num":50,"den":1},"avg_frame_rate":{"num":25,"den":1},)"
      R"("start_pts":129600,"start_time_us":1440000,"duration_ts":90000,"duration_us":1000000,)"
      R"("nb_frames":25,"extradata_size":43,"disposition":{"default":true,"attached_pic":false},)"
      R"("tags":{"handler_name":"VideoHandler"},"side_data_list":[)"
      R"({"side_data_type":"Display Matrix","displaymatrix":[0,65536,0,-65536,0,0,0,0,1073741824],)"
      R"("rotation":-90.0},{"side_data_type":"Stereo 3D","type":"side by side","inverted":false},)"
      R"({"side_data_type":"Mastering display metadata","min_luminance":{"num":0,"den":10000}}]}],)"
      R"("chapters":[{"id":1,"time_base":{"num":1,"den":1000},"start":0,"start_time_us":0,)"
      R"("end":400,"end_time_us":400000,"tags":{"title":"Opening"}}],)"
      R"("programs":[{"program_id":1,"program_num":1,"pmt_pid":4096,"pcr_pid":256,)"
      R"("stream_indexes":[0]}],"schema_version":5})"
      "\n");
}

// The frame facts last in their stream, the bytes read after the programs;
// an incomplete pass says so, and facts the packets do not give are absent.
TEST(ScanRecordJsonLineTest, WritesFrameFactsAndBytesRead) {
  ProbedStream video{.Index = 0, .Type = "video"};
  // The figures fit together. At 90000 ticks per second the first and last timestamps are 86400
  // ticks apart, and one more frame of 3600 ticks at 25 per second makes the span of 90000, or 1
  // s. The 9513 bytes over that second give 76104 bits per second.
  video.Frames = FrameFacts{.Packets = 25,
                            .Keyframes = 3,
                            .DiscardedPackets = 1,
                            .EmptyPackets = 0,
                            .Bytes = 9513,
                            .FirstPts = 129600,
                            .LastPts = 216000,
                            .FirstPtsMicroseconds = 1440000,
                            .LastPtsMicroseconds = 2400000,
                            .SpanTs = 90000,
                            .SpanMicroseconds = 1000000,
                            .BitRate = 76104,
                            .GopMin = 1,
                            .GopMax = 12,
                            .VariableDurations = false};
  ProbedStream data{.Index = 1, .Type = "data"};
  // Leaves the counters at their defaults. They are written as 0 even so, since a count of nothing
  // is a fact, while timestamps, span, bit rate and GOP sizes have no value and must be absent.
  data.Frames = FrameFacts{.Complete = false};
  ScanRecord r = Described("v.ts", {video, data});
  std::get<Probe>(r.Outcome).BytesRead = 26132;
  const std::string line = ScanRecordJsonLine(r);
  EXPECT_EQ(line, R"({"path":"v.ts","size":12434,"format":{"name":"mov,mp4,m4a,3gp,3g2,mj2",)"
                  R"("long_name":"QuickTime / MOV","duration_us":1000000,"start_time_us":0,)"
                  R"("bit_rate":99472},"streams":[{"index":0,"type":"video","frames":{)"
                  R"("source":"packets","complete":true,"packets":25,"keyframes":3,)"
                  R"("discarded_packets":1,"empty_packets":0,"bytes":9513,"first_pts":129600,)"
                  R"("first_pts_us":1440000,"last_pts":216000,"last_pts_us":2400000,)"
                  R"("span_ts":90000,"span_us":1000000,"bit_rate":76104,"gop_min":1,"gop_max":12,)"
                  R"("variable_durations":false}},{"index":1,"type":"data","frames":{)"
                  R"("source":"packets","complete":false,"packets":0,"keyframes":0,)"
                  R"("discarded_packets":0,"empty_packets":0,"bytes":0}}],)"
                  R"("bytes_read":26132,"schema_version":5})"
                  "\n");
  // The byte comparison proves what the line is, and this proves that the schema agrees. An empty
  // result means no problems, and otherwise the failure prints them.
  EXPECT_EQ(RecordSchemaProblems(line), "");

  // A failure's own count follows its error; none is written without one,
  // and a description's count is not a failure's.
  ScanRecord failed{
      .Path = "g.bin", .Size = 4096, .Outcome = ScanFailure{FailureStage::kOpen, -1, "m"}};
  failed.FailureBytesRead = 4096;
  failed.Diagnostics = {"w"};
  const std::string failed_line = ScanRecordJsonLine(failed);
  EXPECT_EQ(failed_line,
            R"({"path":"g.bin","size":4096,"error":{"stage":"open","code":-1,)"
            R"("message":"m"},"bytes_read":4096,"diagnostics":["w"],"schema_version":5})"
            "\n");
  EXPECT_EQ(RecordSchemaProblems(failed_line), "");
  // Unsetting the count must remove the key altogether, not turn it into 0, which would claim that
  // nothing was read.
  failed.FailureBytesRead.reset();
  EXPECT_EQ(ScanRecordJsonLine(failed).find("bytes_read"), std::string::npos);
  ScanRecord described = Described("v.ts", {});
  // The two counts live in different places: a description's in its Probe, a failure's in the
  // record. Setting the failure's count on a described record must therefore have no effect on the
  // line.
  described.FailureBytesRead = 7;
  EXPECT_EQ(ScanRecordJsonLine(described).find("bytes_read"), std::string::npos);
}

// A JSON object can hold neither invalid UTF-8 nor the same key twice without loss. Such tags are
// listed again as key and value pairs in base64, both encoded even if only one of them is bad.
// "caf" plus 0xe9 reads as "caf" and a replacement character in tags, while "Y2Fm6Q==" returns the
// four original bytes.
TEST(ScanRecordJsonLineTest, TagsThatJsonCannotHoldKeepTheirBytesInBase64) {
  const struct {
    const char* what;
    ProbedTags tags;
    const char* json;  // "tags" and "tags_base64" of the format
  } cases[] = {
      {"plain tags, empty values kept",
       {{"title", "x"}, {"comment", ""}},
       R"("tags":{"title":"x","comment":""})"},
      {"a Latin-1 value",
       {{"COMMENT", "caf\xe9"}},
       R"("tags":{"COMMENT":"caf\ufffd"},"tags_base64":[{"key":"Q09NTUVOVA==","value":"Y2Fm6Q=="}])"},
      {"a key that is not UTF-8",
       {{"\xff", "v"}},
       R"("tags":{"\ufffd":"v"},"tags_base64":[{"key":"/w==","value":"dg=="}])"},
      {"a repeated key keeps its first value in tags, the second in base64",
       {{"artist", "A"}, {"artist", "B"}},
       R"("tags":{"artist":"A"},"tags_base64":[{"key":"YXJ0aXN0","value":"Qg=="}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScanRecord r{.Path = "t", .Outcome = Probe{.FormatName = "x"}};
    std::get<Probe>(r.Outcome).Tags = c.tags;
    const auto json = nlohmann::json::parse(ScanRecordJsonLine(r));
    const auto want = nlohmann::json::parse(std::string("{") + c.json + "}");
    nlohmann::json got = nlohmann::json::object();
    // Copies only the keys that are there, so an unexpected tags_base64 makes the objects differ,
    // as does a missing one. The comparison is on parsed JSON and ignores the order of keys.
    for (const char* key : {"tags", "tags_base64"}) {
      if (json["format"].contains(key)) got[key] = json["format"][key];
    }
    EXPECT_EQ(got, want);
  }
}

// Walks both sides of each limit of UTF-8. \xf4\x8f\xbf\xbf is U+10FFFF, the last code point, and
// must pass, while \xf4\x90\x80\x80 would be one higher and must not. The surrogates are bracketed
// in the same way by \xed\x9f\xbf and \xee\x80\x80. The long name has 25577 bytes, two more than a
// multiple of three, so its base64 ends in one padding character.
TEST(ScanRecordJsonLineTest, PathsThatAreNotUtf8KeepTheirBytesInBase64) {
  const struct {
    const char* what;
    std::string path;
    bool utf8;
  } cases[] = {
      {"ascii", "/m/a.mp4", true},
      {"two-byte letters", "/m/caf\xc3\xa9.mp4", true},
      {"three-byte letters", "/m/\xe6\x98\xa0\xe7\x94\xbb.mkv", true},
      {"four-byte letters", "/m/\xf0\x9f\x8e\xac.mkv", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"a zero byte", std::string("a\0b", 3), true},
      {"Latin-1 byte", "/m/caf\xe9.mp4", false},
      {"lone continuation byte", "\x80", false},
      {"overlong slash", "/m/\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut-off sequence", "ab\xe2\x82", false},
      {"noncharacters U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf", true},
      {"last before the surrogates, first after", "\xed\x9f\xbf\xee\x80\x80", true},
      {"zero bytes around a letter", std::string("\0\xc3\xa9\0", 4), true},
      {"C1 lead (overlong two-byte)", "\xc1\xbf", false},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", false},
      {"overlong zero", "\xc0\x80", false},
      {"last surrogate", "\xed\xbf\xbf", false},
      {"F5 lead, above U+10FFFF", "\xf5\x80\x80\x80", false},
      {"five-byte form", "\xf8\x88\x80\x80\x80", false},
      {"six-byte form", "\xfc\x84\x80\x80\x80\x80", false},
      {"FE and FF", "\xfe\xff", false},
      {"cut off after the lead", "ab\xf0", false},
      {"cut off before the last byte", "\xf0\x9f\x8e", false},
      {"ASCII where a continuation belongs", "\xe2\x28\xa1", false},
      {"lead where a continuation belongs", "\xc3\xc3\xa9", false},
      {"one bad byte after good text", "/m/\xe6\x98\xa0/\xff", false},
      // Lengths 1, 2 and 3 modulo 3, for the base64 padding.
      {"one byte", "\xff", false},
      {"two bytes", "\xff\xfe", false},
      {"three bytes", "\xff\xfe\xfd", false},
      {"four bytes", "\xff\xfe\xfd\xfc", false},
      // Longer than the piece the encoder takes at a time, and not a
      // multiple of 3.
      {"a long name", std::string(3 * 4096 * 2 + 1000, '\xff') + "\xfe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = ScanRecordJsonLine({.Path = c.path, .Outcome = Probe{"x"}});
    // Must stop the test here, because back() on an empty string is undefined.
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The first line feed has to be the last byte. Readers split the output at line feeds, so one
    // inside the record would tear it in two.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // Strict parsing: it throws on text that is not UTF-8.
    const auto json = nlohmann::json::parse(line);
    // The base64 key must be there exactly when the path is not UTF-8, so equality of these two
    // flags is the error. Skipping the rest of the case matters: json is const, and indexing a
    // const object with a missing key is undefined.
    if (json.contains("path_base64") == c.utf8) {
      ADD_FAILURE() << (c.utf8 ? "taken for not UTF-8: " : "taken for UTF-8: ") << line;
      continue;
    }
    if (c.utf8) {
      EXPECT_EQ(json["path"].get<std::string>(), c.path);
    } else {
      // The base64 must give back the path byte for byte, and the readable path must contain at
      // least one U+FFFD, so a reader can see that it is not the exact name.
      const std::string encoded = json["path_base64"].get<std::string>();
      const std::vector<uint8_t> bytes = FromBase64(encoded);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.path) << encoded;
      EXPECT_NE(json["path"].get<std::string>().find("\xef\xbf\xbd"), std::string::npos);
    }
  }
}

// Sends one text through four places of the line, as path, format name, stream title and
// diagnostic, so that a place that skips the escaping is found. The text read back equals the
// input except for invalid UTF-8, where each of the two bad bytes becomes one U+FFFD.
TEST(ScanRecordJsonLineTest, TextsAreEscapedAndStayOnOneLine) {
  const struct {
    const char* what;
    std::string text;
    std::string read_back;  // what a JSON reader gets back
  } cases[] = {
      {"quotes and backslashes", "say \"hi\" \\ there", "say \"hi\" \\ there"},
      {"line breaks and tabs", "one\ntwo\r\nthree\tfour", "one\ntwo\r\nthree\tfour"},
      {"other control characters", "\x01\x1f\x7f end", "\x01\x1f\x7f end"},
      {"a zero byte", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"line separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"},
      {"not UTF-8", "caf\xe9 \xff", "caf\xef\xbf\xbd \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScanRecord r = Described(c.text, {{.Index = 0, .Type = "audio", .Title = c.text}});
    r.Diagnostics = {c.text};
    std::get<Probe>(r.Outcome).FormatLongName = c.text;
    const std::string line = ScanRecordJsonLine(r);
    // No raw control byte but the final line feed.
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      // The cast is needed because char may be signed: a UTF-8 byte such as 0xe2 would then be
      // negative and seem to be below 0x20. The byte 0x7f is not below the limit and may stand
      // unescaped.
      ASSERT_GE(static_cast<unsigned char>(line[i]), 0x20u) << "at " << i << ": " << line;
    }
    EXPECT_EQ(line.back(), '\n');
    const auto json = nlohmann::json::parse(line);
    EXPECT_EQ(json["path"].get<std::string>(), c.read_back);
    EXPECT_EQ(json["format"]["long_name"].get<std::string>(), c.read_back);
    EXPECT_EQ(json["streams"][0]["title"].get<std::string>(), c.read_back);
    EXPECT_EQ(json["diagnostics"][0].get<std::string>(), c.read_back);
  }
}

// The writer must give the bytes the records were written with when the JSON
// library dumped them, escapes and replacement characters included.
TEST(JsonWriterTest, WritesTextAndNumbersAsTheJsonLibraryDumpsThem) {
  using Dumped = nlohmann::json;
  const struct {
    const char* what;
    std::string text;
  } texts[] = {
      {"plain", "plain text"},
      {"named escapes", "\" \\ \b \t \n \f \r"},
      {"other control characters", std::string("\x00\x01\x0b\x1f\x7f", 5)},
      {"multi-byte UTF-8", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xef\xbf\xbf"},
      {"a lone lead byte", "a\xc3"},
      {"a cut-off sequence", "\xe2\x82 z"},
      {"a stray continuation byte", "\x80\x80 \xff"},
      {"an overlong form", "\xc0\x80 \xe0\x80\xaf"},
      {"a surrogate", "\xed\xa0\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"escapes beside bad bytes", "\"\xff\n\xc3\x28\\"},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.what);
    JsonWriter w;
    w.BeginObject();
    // Uses the text as key and as value, since both need the same escaping and the same
    // replacement of bad bytes.
    w.Key(c.text);
    w.String(c.text);
    w.EndObject();
    Dumped want = Dumped::object();
    want[c.text] = c.text;
    // The arguments ask the library for the record's format: no indentation, UTF-8 left as it is
    // rather than escaped to ASCII, and bad bytes replaced. With the default error handler, dump
    // would throw on the invalid texts. The line feed is added because TakeLine ends the line and
    // dump does not.
    EXPECT_EQ(w.TakeLine(), want.dump(-1, ' ', false, Dumped::error_handler_t::replace) + "\n");
  }
  // Picks doubles whose text is easy to get wrong: a negative zero that keeps its sign, a whole
  // number that keeps its ".0", values on both sides of exponent notation, the smallest subnormal
  // and a third that needs all its digits. JSON has no NaN or infinity, and the library writes
  // null for them.
  const double numbers[] = {0.0,   -0.0,   90.0,      -179.99999, 1e-5, 0.1,
                            1e300, 5e-324, 1.0 / 3.0, 2.5e20,     NAN,  INFINITY};
  JsonWriter w;
  Dumped want = Dumped::array();
  w.BeginArray();
  for (double v : numbers) {
    w.Double(v);
    want.push_back(v);
  }
  // INT64_MIN has no positive counterpart in 64 signed bits, so negating it before printing would
  // overflow. UINT64_MAX does not fit a signed integer, which is why the writer needs a separate
  // call for it.
  w.Int(INT64_MIN);
  want.push_back(INT64_MIN);
  w.Uint(UINT64_MAX);
  want.push_back(UINT64_MAX);
  // Empty containers between other values test the commas: one before each container, none inside
  // it, and one before the value that follows, as in {},[],false.
  w.BeginObject();
  w.EndObject();
  want.push_back(Dumped::object());
  w.BeginArray();
  w.EndArray();
  want.push_back(Dumped::array());
  w.Bool(false);
  want.push_back(false);
  w.EndArray();
  EXPECT_EQ(w.TakeLine(), want.dump() + "\n");
}

// The stage comes from the operation named in the error: "OpenInput" gives open and
// "FindStreamInfo" gives probe. The message is FFmpeg's text for the code, not the wrapper's
// "failed to open input". An error without an FFmpeg code falls back to the probe stage, with no
// code and its own text.
TEST(ScanFailureFromProbeErrorTest, MapsOperationsToStagesWithFFmpegsText) {
  const struct {
    const char* what;
    base::Error err;
    ScanFailure want;
  } cases[] = {
      {"open",
       ffmpeg::NewFFmpegError(AVERROR(ENOENT), "failed to open input", "OpenInput"),
       {FailureStage::kOpen, AVERROR(ENOENT), "No such file or directory"}},
      {"probe",
       ffmpeg::NewFFmpegError(AVERROR_INVALIDDATA, "failed to find stream info", "FindStreamInfo"),
       {FailureStage::kProbe, AVERROR_INVALIDDATA, "Invalid data found when processing input"}},
      // FFmpeg's ENOMEM is its status like any other: only the worker can
      // tell that its cap was what refused.
      {"FFmpeg's ENOMEM while opening",
       ffmpeg::NewFFmpegError(AVERROR(ENOMEM), "failed to open input", "OpenInput"),
       {FailureStage::kOpen, AVERROR(ENOMEM), "Cannot allocate memory"}},
      {"FFmpeg's ENOMEM while probing",
       ffmpeg::NewFFmpegError(AVERROR(ENOMEM), "failed to find stream info", "FindStreamInfo"),
       {FailureStage::kProbe, AVERROR(ENOMEM), "Cannot allocate memory"}},
      {"a code FFmpeg has no text for",
       ffmpeg::NewFFmpegError(-123456, "failed to open input", "OpenInput"),
       {FailureStage::kOpen, -123456, "Error number -123456 occurred"}},
      {"not FFmpeg's", base::ErrEOF, {FailureStage::kProbe, std::nullopt, "EOF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ScanFailureFromProbeError(c.err), c.want);
  }
}

// Collects all lines first and validates them in one go. This works because each line brings its
// own line feed, so simple appending gives valid input for the validator.
TEST(SchemaTest, EveryLineWeWriteIsValid) {
  std::string lines;
  // Every fixture, described or not, as ProbeInput sees it, with and
  // without the frame facts.
  for (bool frames : {false, true}) {
    // The directory is listed in no fixed order, which does no harm here, since the lines are
    // checked one by one and not compared with expected text.
    for (const auto& entry : std::filesystem::directory_iterator(TestDataDir())) {
      ScanRecord r{.Path = entry.path().string(), .Size = entry.file_size()};
      // LocalOnly is set for these fixture files. A probe that fails is as useful as one that
      // succeeds, as it puts a failure line with a real FFmpeg code in front of the schema.
      auto probe = ProbeInput(r.Path, ProbeOptions{.LocalOnly = true, .Frames = frames});
      if (probe.ok()) {
        r.Outcome = std::move(*probe);
      } else {
        r.Outcome = ScanFailureFromProbeError(probe.error());
      }
      lines += ScanRecordJsonLine(r);
    }
  }
  // Records that only the engine makes, and odd texts.
  for (FailureStage stage : {FailureStage::kOpen, FailureStage::kProbe, FailureStage::kTimeout,
                             FailureStage::kCrash, FailureStage::kMemory, FailureStage::kWalk}) {
    // The stage's name serves as path ending and as message, so a complaint from the schema shows
    // which stage it concerns. The bad bytes in path and diagnostic add path_base64 and
    // replacement characters to the same line.
    const std::string name(StageName(stage));
    lines += ScanRecordJsonLine({.Path = "/x/\xff" + name,
                                 .Outcome = ScanFailure{stage, std::nullopt, name},
                                 .Diagnostics = {"bad \xc0 byte\n"}});
  }
  lines += ScanRecordJsonLine(Described("full", {FullVideo()}));
  ScanRecord later = Described("later", {LaterVideo()});
  // Needs base64 for two reasons at once: the first value is not UTF-8 and the second repeats its
  // key.
  std::get<Probe>(later.Outcome).Tags = {{"COMMENT", "caf\xe9"}, {"COMMENT", "twice"}};
  // A chapter's id and start may be negative and its end may be 0, and a program may be numbered
  // 0. The schema must not treat such values as unknown, as it does a width of 0.
  std::get<Probe>(later.Outcome).Chapters = {
      {.Id = -3, .TimeBase = R{1, 1000}, .Start = -5, .End = 0}};
  std::get<Probe>(later.Outcome).Programs = {{.ProgramId = 0, .ProgramNum = 0}};
  std::get<Probe>(later.Outcome).DurationFrom = DurationSource::kStream;
  lines += ScanRecordJsonLine(later);
  // The smallest record there is: an empty path and no outcome, which is written as a failure and
  // must still be valid.
  lines += ScanRecordJsonLine({.Path = ""});
  ScanRecord again = Described("again", {FullVideo()});
  again.CrashedPass = "first_frame";
  lines += ScanRecordJsonLine(again);
  EXPECT_EQ(RecordSchemaProblems(lines), "");
}

// The schema is what keeps "absent, never 0" and "one of description or
// error" honest for every reader, so it must reject lines that break them.
TEST(SchemaTest, RejectsLinesThatBreakTheContract) {
  const struct {
    const char* what;
    const char* line;
  } cases[] = {
      {"zero for an unknown width",
       R"({"path":"a","format":{"name":"x"},"streams":[{"index":0,"type":"video","width":0}]})"},
      {"empty text for an unknown codec",
       R"({"path":"a","format":{"name":"x"},"streams":[{"index":0,"type":"video","codec_name":""}]})"},
      {"0/0 frame rate",
       R"({"path":"a","format":{"name":"x"},"streams":[{"index":0,"type":"video","frame_rate":{"num":0,"den":0}}]})"},
      {"both error and format",
       R"({"path":"a","format":{"name":"x"},"streams":[],"error":{"stage":"open","message":"m"}})"},
      {"neither", R"({"path":"a"})"},
      {"format without streams", R"({"path":"a","format":{"name":"x"}})"},
      {"unknown stage", R"({"path":"a","error":{"stage":"oops","message":"m"}})"},
      {"positive code", R"({"path":"a","error":{"stage":"open","code":2,"message":"m"}})"},
      {"unknown key", R"({"path":"a","error":{"stage":"open","message":"m"},"extra":1})"},
      {"unknown stream key",
       R"({"path":"a","format":{"name":"x"},"streams":[{"index":0,"type":"video","fps":25}]})"},
      {"type not a word", R"({"path":"a","format":{"name":"x"},"streams":[{"index":0,"type":0}]})"},
      {"duration as text",
       R"({"path":"a","format":{"name":"x","duration_us":"1.0"},"streams":[]})"},
      {"no schema version", R"({"path":"a","error":{"stage":"open","message":"m"}})"},
      {"another schema version",
       R"({"path":"a","error":{"stage":"open","message":"m"},"schema_version":1})"},
      {"rotation as text",
       R"({"path":"a","format":{"name":"x"},"streams":[{"index":0,"type":"video","side_data_list":[{"side_data_type":"Display Matrix","rotation":"-90"}]}],"schema_version":5})"},
      {"a disposition FFmpeg has no name for",
       R"({"path":"a","format":{"name":"x"},"streams":[{"index":0,"type":"video","disposition":{"cover":true}}],"schema_version":5})"},
      {"a disposition as a number",
       R"({"path":"a","format":{"name":"x"},"streams":[{"index":0,"type":"video","disposition":{"default":1}}],"schema_version":5})"},
      {"a tag that is no text",
       R"({"path":"a","format":{"name":"x","tags":{"track":3}},"streams":[],"schema_version":5})"},
      {"chapters on a failure",
       R"({"path":"a","error":{"stage":"open","message":"m"},"chapters":[{"id":1}],"schema_version":5})"},
      {"an unknown duration source",
       R"({"path":"a","format":{"name":"x","duration_us":1,"duration_source":"guess"},"streams":[],"schema_version":5})"},
      {"a sentinel time base",
       R"({"path":"a","format":{"name":"x"},"streams":[],"chapters":[{"id":1,"time_base":{"num":0,"den":0}}],"schema_version":5})"},
      {"bytes read as text",
       R"({"path":"a","error":{"stage":"open","message":"m"},"bytes_read":"10"})"},
      {"bytes read below zero",
       R"({"path":"a","error":{"stage":"open","message":"m"},"bytes_read":-1})"},
      {"frame facts without a count",
       R"({"path":"a","format":{"name":"x"},"streams":[{"index":0,"type":"video","frames":{"source":"packets","complete":true}}]})"},
      {"an unknown frame fact",
       R"({"path":"a","format":{"name":"x"},"streams":[{"index":0,"type":"video","frames":{"source":"packets","complete":true,"packets":1,"keyframes":1,"discarded_packets":0,"empty_packets":0,"bytes":1,"fps":25}}]})"},
      {"an unknown frame facts source",
       R"({"path":"a","format":{"name":"x"},"streams":[{"index":0,"type":"video","frames":{"source":"guess","complete":true,"packets":1,"keyframes":1,"discarded_packets":0,"empty_packets":0,"bytes":1}}]})"},
      {"a GOP of no packets",
       R"({"path":"a","format":{"name":"x"},"streams":[{"index":0,"type":"video","frames":{"source":"packets","complete":true,"packets":1,"keyframes":1,"discarded_packets":0,"empty_packets":0,"bytes":1,"gop_min":0}}]})"},
      {"empty diagnostics",
       R"({"path":"a","error":{"stage":"open","message":"m"},"diagnostics":[]})"},
      {"two objects on a line",
       R"({"path":"a","error":{"stage":"open","message":"m"}}{"path":"b","error":{"stage":"open","message":"m"}})"},
  };
  // One run for all: the validator names each bad line by its number.
  std::string lines;
  for (const auto& c : cases) {
    // Each line breaks one rule only: the version is there unless it is
    // the point.
    std::string line = c.line;
    // The view makes this a comparison of characters, where two char pointers would be compared by
    // address. The case with another version already contains the key and so stays as it is, and
    // the one about the missing version is left without it on purpose.
    if (line.find("schema_version") == std::string::npos &&
        std::string_view(c.what) != "no schema version") {
      // Goes in before the last closing brace. Without it, these lines would be refused for the
      // missing version, and the rule they are meant to test could stop working unnoticed.
      line.insert(line.size() - 1, R"(,"schema_version":5)");
    }
    lines += line + "\n";
  }
  const SchemaVerdict verdict = CheckRecordLines(lines);
  // Separates a validator that did not run from one that refused the lines. Without a run, the
  // checks on its messages would say nothing about the schema.
  ASSERT_TRUE(verdict.ran);
  EXPECT_FALSE(verdict.valid);
  const std::string& messages = verdict.messages;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_NE(messages.find("line " + std::to_string(i + 1) + ":"), std::string::npos) << messages;
  }
}

}  // namespace
}  // namespace reelsift::scan
