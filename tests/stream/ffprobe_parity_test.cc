// Every key that ffprobe -show_format -show_streams -show_chapters
// -show_programs (and -show_stream_groups, where it has them) reports with a
// real value, for every fixture, is in the scan record with an equal value,
// or in the exclusion list below with its reason. The ffprobe is the one of
// the FFmpeg this build links (its prefix's bin/, passed in by the build).

#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "reelsift/ffmpeg/version_compat.h"
#include "reelsift/scan/record.h"
#include "reelsift/stream/probe.h"
#include "tests/support/command_output.h"
#include "tests/support/fixture_path.h"
#include "tests/support/record_schema.h"

#ifndef REELSIFT_FFPROBE
#define REELSIFT_FFPROBE "/usr/bin/ffprobe"
#endif

namespace reelsift::stream {
namespace {

using Json = nlohmann::json;
using reelsift::testing::CommandOutput;
using reelsift::testing::TestDataDir;
using scan::ScanRecord;
using scan::ScanRecordJsonLine;

// Keys ffprobe reports that the record leaves out on purpose (also in the
// README's table). Keyed by section and name.
const std::map<std::string, std::string_view>& Exclusions() {
  static const std::map<std::string, std::string_view> kExcluded = {
      {"stream.coded_width", "from a decoder ffprobe opens; the scan opens none"},
      {"stream.coded_height", "from a decoder ffprobe opens; the scan opens none"},
      {"stream.closed_captions", "a decoder property (needs an opened decoder)"},
      {"stream.film_grain", "a decoder property (needs an opened decoder)"},
      {"stream.refs", "from a decoder ffprobe opens; the scan opens none"},
      {"stream.max_bit_rate", "from a decoder ffprobe opens; the scan opens none"},
      {"stream.is_avc", "a decoder's private option (-show_private_data)"},
      {"stream.nal_length_size", "a decoder's private option (-show_private_data)"},
      {"stream.view_ids_available", "a decoder's private option (-show_private_data)"},
      {"stream.view_pos_available", "a decoder's private option (-show_private_data)"},
      {"stream.nb_read_frames", "counted only with -count_frames"},
      {"stream.nb_read_packets", "counted only with -count_packets"},
      {"stream.extradata_hash", "a hash of the extradata, only with -show_data_hash"},
      {"program.streams", "repeats the stream entries; the record lists their indexes"},
  };
  return kExcluded;
}

// Values ffprobe prints for "unknown".
bool IsUnknownText(const Json& v) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  return s == "N/A" || s == "unknown" || s == "unspecified";
}

std::optional<int64_t> Int(const Json& v);

// Keys whose 0 (or -1, or -99) is ffprobe's way of saying "unknown".
bool IsUnknownNumber(const std::string& where, const Json& v) {
  static const std::set<std::string> kZeroUnknown = {
      "stream.width",           "stream.height",         "stream.bits_per_sample",
      "stream.initial_padding", "stream.sample_rate",    "stream.channels",
      "side_data.max_bitrate",  "side_data.min_bitrate", "side_data.avg_bitrate",
      "side_data.buffer_size",  "program.pmt_pid",       "program.pcr_pid"};
  const std::optional<int64_t> parsed = Int(v);
  if (!parsed) return false;
  const int64_t n = *parsed;
  if (where == "stream.level") return n == -99;
  if (where == "stream.codec_tag") return n == 0;
  if (where == "side_data.vbv_delay") return n == -1;
  return n == 0 && kZeroUnknown.contains(where);
}

std::optional<int64_t> Int(const Json& v);

// A rate or ratio of 0 ("0/0", "0:1"), and the codec tag 0 as text.
bool IsUnknownRatio(const std::string& where, const Json& v) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  if (where == "stream.codec_tag_string") return s == "[0][0][0][0]";
  if (!where.ends_with("_rate") && !where.ends_with("aspect_ratio") &&
      !where.ends_with("time_base")) {
    return false;
  }
  return s.starts_with("0/") || s.starts_with("0:") || s.ends_with("/0") || s.ends_with(":0");
}

std::optional<int64_t> Int(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  char* end = nullptr;
  const long long n = s.starts_with("0x") ? std::strtoll(s.c_str() + 2, &end, 16)
                                          : std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0') return std::nullopt;
  return n;
}

// "25/1" or "4:3" as {num, den}; nothing for 0/0 and N:0.
std::optional<Json> Ratio(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  const size_t at = s.find_first_of("/:");
  if (at == std::string::npos) return std::nullopt;
  const auto num = Int(Json(s.substr(0, at)));
  const auto den = Int(Json(s.substr(at + 1)));
  if (!num || !den || *den == 0) return std::nullopt;
  return Json{{"num", *num}, {"den", *den}};
}

// ffprobe's "%f" seconds ("1.429089", "-0.025057") as microseconds.
std::optional<int64_t> Micros(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string s = v.get<std::string>();
  const bool negative = s.starts_with('-');
  if (negative) s.erase(0, 1);
  const size_t dot = s.find('.');
  std::string whole = s.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  if (frac.size() > 6) return std::nullopt;
  frac.resize(6, '0');
  const auto w = Int(Json(whole));
  const auto f = Int(Json(frac));
  if (!w || !f) return std::nullopt;
  const int64_t us = *w * 1000000 + *f;
  return negative ? -us : us;
}

// The rows of ffprobe's "displaymatrix" text: "\n00000000: a b c\n..." .
std::optional<Json> Matrix(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  std::istringstream in(v.get<std::string>());
  std::string line;
  Json out = Json::array();
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream row(line.substr(colon + 1));
    long long n = 0;
    while (row >> n) out.push_back(n);
  }
  if (out.size() != 9) return std::nullopt;
  return out;
}

// Invalid UTF-8 is U+FFFD in the record; ffprobe drops or replaces it its own
// way, so both sides are compared without such bytes.
std::string WithoutReplacements(std::string s) {
  for (size_t at; (at = s.find("\xef\xbf\xbd")) != std::string::npos;) s.erase(at, 3);
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80 || (c >= 0xc0 && c < 0xf8) || (c >= 0x80 && c < 0xc0)) out += static_cast<char>(c);
  }
  return out;
}

class Comparison {
 public:
  Comparison(std::string file) : file_(std::move(file)) {}

  // Compares one ffprobe key in `section` ("format", "stream", ...) with the
  // record object `rec`.
  void Key(const std::string& section, const std::string& key, const Json& want, const Json& rec) {
    const std::string where = section + "." + key;
    if (section.ends_with(".tags") || section == "record") {
      // Texts as they are (a tag may look like a number).
    } else if (IsUnknownText(want) || IsUnknownNumber(where, want) || IsUnknownRatio(where, want)) {
      return;
    }
    if (Exclusions().contains(where)) return;
    ++compared_;
    const std::optional<Json> expected = Expected(section, key, want);
    const std::string record_key = RecordKey(section, key);
    if (!expected) {
      Fail(where, want, "ffprobe's value could not be read");
      return;
    }
    if (!rec.contains(record_key)) {
      Fail(where, want, "not in the record (as \"" + record_key + "\")");
      return;
    }
    const Json& got = rec[record_key];
    if (!Equal(where, *expected, got)) Fail(where, want, "record has " + got.dump());
  }

  int compared() const { return compared_; }

 private:
  // The record's name for an ffprobe key.
  static std::string RecordKey(const std::string& section, const std::string& key) {
    static const std::map<std::string, std::string> kRenamed = {
        {"format.format_name", "name"},          {"format.format_long_name", "long_name"},
        {"format.start_time", "start_time_us"},  {"format.duration", "duration_us"},
        {"stream.codec_type", "type"},           {"stream.pix_fmt", "pixel_format"},
        {"stream.start_time", "start_time_us"},  {"stream.duration", "duration_us"},
        {"chapter.start_time", "start_time_us"}, {"chapter.end_time", "end_time_us"},
    };
    const auto it = kRenamed.find(section + "." + key);
    return it == kRenamed.end() ? key : it->second;
  }

  static std::optional<Json> Expected(const std::string& section, const std::string& key,
                                      const Json& want) {
    static const std::set<std::string> kTimes = {"format.start_time",  "format.duration",
                                                 "stream.start_time",  "stream.duration",
                                                 "chapter.start_time", "chapter.end_time"};
    static const std::set<std::string> kRatios = {
        "stream.sample_aspect_ratio", "stream.display_aspect_ratio",
        "stream.r_frame_rate",        "stream.avg_frame_rate",
        "stream.time_base",           "chapter.time_base"};
    static const std::set<std::string> kTexts = {
        "format.format_name",          "format.format_long_name",  "stream.codec_name",
        "stream.codec_long_name",      "stream.profile",           "stream.codec_type",
        "stream.codec_tag_string",     "stream.pix_fmt",           "stream.color_range",
        "stream.color_space",          "stream.color_transfer",    "stream.color_primaries",
        "stream.chroma_location",      "stream.field_order",       "stream.sample_fmt",
        "stream.channel_layout",       "side_data.side_data_type", "side_data.type",
        "side_data.projection",        "side_data.view",           "side_data.primary_eye",
        "side_data.dv_md_compression", "stream_group.type"};
    const std::string where = section + "." + key;
    if (section.ends_with(".tags") || where == "record.path") return want;
    if (kTimes.contains(where)) {
      auto us = Micros(want);
      return us ? std::optional<Json>(*us) : std::nullopt;
    }
    if (kRatios.contains(where)) return Ratio(want);
    if (kTexts.contains(where)) return want;
    if (section == "side_data") {
      if (key == "displaymatrix") return Matrix(want);
      if (key == "inverted" || key.ends_with("_flag")) {
        auto n = Int(want);
        return n ? std::optional<Json>(*n != 0) : std::nullopt;
      }
      if (want.is_string() && want.get<std::string>().find('/') != std::string::npos) {
        return Ratio(want);
      }
    }
    if (section == "disposition") {
      auto n = Int(want);
      return n ? std::optional<Json>(*n != 0) : std::nullopt;
    }
    auto n = Int(want);
    return n ? std::optional<Json>(*n) : std::nullopt;
  }

  static bool Equal(const std::string& where, const Json& expected, const Json& got) {
    if (where == "side_data.rotation" || where == "side_data.yaw" || where == "side_data.pitch" ||
        where == "side_data.roll") {
      // ffprobe prints the degrees cut to an integer.
      return got.is_number() && static_cast<int64_t>(got.get<double>()) == expected.get<int64_t>();
    }
    // ffprobe prints seconds from a double; the record rounds exactly.
    if ((where == "stream.start_time" || where == "stream.duration" ||
         (where.starts_with("chapter.") && where.ends_with("_time"))) &&
        got.is_number_integer()) {
      return std::llabs(got.get<int64_t>() - expected.get<int64_t>()) <= 1;
    }
    if (expected.is_object() && got.is_object() && expected.contains("num")) {
      // Fractions as FFmpeg holds them; ffprobe prints them unreduced too.
      return expected == got;
    }
    if (expected.is_string() && got.is_string()) {
      return WithoutReplacements(expected.get<std::string>()) ==
             WithoutReplacements(got.get<std::string>());
    }
    return expected == got;
  }

  void Fail(const std::string& where, const Json& want, const std::string& why) {
    ADD_FAILURE() << file_ << ": " << where << " = " << want.dump() << ": " << why;
  }

  std::string file_;
  int compared_ = 0;
};

void CompareTags(Comparison& c, const std::string& section, const Json& want, const Json& rec) {
  if (!want.contains("tags")) return;
  const Json none = Json::object();
  const Json& tags = rec.contains("tags") ? rec["tags"] : none;
  for (const auto& [key, value] : want["tags"].items()) {
    c.Key(section + ".tags", key, value.is_string() ? value : Json(value.dump()), tags);
  }
}

// What the demuxer exports, which ffprobe prints in every stream and the
// record once, in "format".
bool IsDemuxerExport(const std::string& key) {
  return key == "ts_id" || key == "ts_packetsize" || key == "missing_streams";
}

void CompareStream(Comparison& c, const Json& want, const Json& rec, const Json& rformat) {
  for (const auto& [key, value] : want.items()) {
    if (IsDemuxerExport(key)) {
      c.Key("format", key, value, rformat);
    } else if (key == "disposition") {
      for (const auto& [flag, set] : value.items()) {
        c.Key("disposition", flag, set, rec.value("disposition", Json::object()));
      }
    } else if (key == "tags") {
      CompareTags(c, "stream", want, rec);
    } else if (key == "side_data_list") {
      const Json list = rec.value("side_data_list", Json::array());
      for (size_t i = 0; i < value.size(); ++i) {
        const Json got = i < list.size() ? list[i] : Json::object();
        for (const auto& [sk, sv] : value[i].items()) c.Key("side_data", sk, sv, got);
      }
    } else {
      c.Key("stream", key, value, rec);
    }
  }
}

void Compare(Comparison& c, const Json& want, const Json& rec) {
  const Json& format = want["format"];
  const Json& rformat = rec["format"];
  for (const auto& [key, value] : format.items()) {
    if (key == "tags") {
      CompareTags(c, "format", format, rformat);
    } else if (key == "filename") {
      c.Key("record", "path", value, rec);
    } else if (key == "size") {
      c.Key("record", "size", value, rec);
    } else if (key == "nb_streams") {
      c.Key("count", "streams", value, Json{{"streams", rec["streams"].size()}});
    } else if (key == "nb_programs") {
      c.Key("count", "programs", value,
            Json{{"programs", rec.value("programs", Json::array()).size()}});
    } else if (key == "nb_stream_groups") {
      c.Key("count", "stream_groups", value,
            Json{{"stream_groups", rec.value("stream_groups", Json::array()).size()}});
    } else {
      c.Key("format", key, value, rformat);
    }
  }
  const Json& streams = rec["streams"];
  for (const Json& s : want.value("streams", Json::array())) {
    const size_t index = s["index"].get<size_t>();
    ASSERT_LT(index, streams.size());
    CompareStream(c, s, streams[index], rformat);
  }
  const Json chapters = rec.value("chapters", Json::array());
  const Json& want_chapters = want.value("chapters", Json::array());
  ASSERT_EQ(chapters.size(), want_chapters.size());
  for (size_t i = 0; i < chapters.size(); ++i) {
    for (const auto& [key, value] : want_chapters[i].items()) {
      if (key == "tags") {
        CompareTags(c, "chapter", want_chapters[i], chapters[i]);
      } else {
        c.Key("chapter", key, value, chapters[i]);
      }
    }
  }
  const Json programs = rec.value("programs", Json::array());
  const Json& want_programs = want.value("programs", Json::array());
  ASSERT_EQ(programs.size(), want_programs.size());
  for (size_t i = 0; i < programs.size(); ++i) {
    for (const auto& [key, value] : want_programs[i].items()) {
      if (key == "tags") {
        CompareTags(c, "program", want_programs[i], programs[i]);
      } else if (key == "nb_streams") {
        c.Key("count", "stream_indexes", value,
              Json{{"stream_indexes", programs[i]["stream_indexes"].size()}});
      } else if (key == "streams") {
        Json indexes = Json::array();
        for (const Json& s : value) indexes.push_back(s["index"]);
        EXPECT_EQ(indexes, programs[i]["stream_indexes"]) << "program " << i;
      } else {
        c.Key("program", key, value, programs[i]);
      }
    }
  }
  const Json groups = rec.value("stream_groups", Json::array());
  const Json& want_groups = want.value("stream_groups", Json::array());
  ASSERT_EQ(groups.size(), want_groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    for (const auto& [key, value] : want_groups[i].items()) {
      if (key == "tags") {
        CompareTags(c, "stream_group", want_groups[i], groups[i]);
      } else if (key == "disposition") {
        for (const auto& [flag, set] : value.items()) {
          c.Key("disposition", flag, set, groups[i].value("disposition", Json::object()));
        }
      } else if (key == "nb_streams") {
        c.Key("count", "stream_indexes", value,
              Json{{"stream_indexes", groups[i]["stream_indexes"].size()}});
      } else if (key == "streams") {
        Json indexes = Json::array();
        for (const Json& s : value) indexes.push_back(s["index"]);
        EXPECT_EQ(indexes, groups[i]["stream_indexes"]) << "stream group " << i;
      } else if (key != "components") {
        c.Key("stream_group", key, value, groups[i]);
      }
    }
  }
}

// The libavformat version ffprobe runs with, as "59.27.100", from -version.
std::string FFprobeFormatVersion() {
  const auto out =
      CommandOutput(std::string("'") + REELSIFT_FFPROBE + "' -hide_banner -version 2>/dev/null");
  if (!out) return "";
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("libavformat");
    if (at == std::string::npos) continue;
    // "libavformat    59. 27.100 / 59. 27.100": the runtime one is after "/".
    std::string v = line.substr(line.find('/') + 1);
    std::string digits;
    for (char ch : v) {
      if (ch != ' ') digits += ch;
    }
    return digits;
  }
  return "";
}

// ffprobe's option for stream groups, where its FFmpeg has them (7.0 on).
std::string StreamGroupsOption() {
#if REELSIFT_HAS_STREAM_GROUPS
  return "-show_stream_groups ";
#else
  return "";
#endif
}

std::string OurFormatVersion() {
  const unsigned v = avformat_version();
  return std::to_string(AV_VERSION_MAJOR(v)) + "." + std::to_string(AV_VERSION_MINOR(v)) + "." +
         std::to_string(AV_VERSION_MICRO(v));
}

// These compare against the ffprobe of the libraries this build links: for
// Debian's FFmpeg its /usr/bin/ffprobe, for the matrix's 6.1.2 and 7.1 the
// one built into their prefix. One whose libraries are other ones (values
// and packets may rightly differ between versions) makes the tests skip.
class FFprobeParityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(REELSIFT_FFPROBE, X_OK) != 0) {
      GTEST_SKIP() << REELSIFT_FFPROBE
                   << " is missing (scripts/install-deps.sh test installs Debian's; the matrix's"
                      " FFmpeg builds carry their own)";
    }
    const std::string theirs = FFprobeFormatVersion();
    const std::string ours = OurFormatVersion();
    if (theirs != ours) {
      GTEST_SKIP() << "ffprobe runs libavformat " << theirs << ", this build " << ours
                   << ": values may differ between versions";
    }
  }
};

TEST_F(FFprobeParityTest, EveryKeyFFprobeReportsIsInTheRecord) {
  int files = 0;
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TestDataDir())) {
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    const auto out =
        CommandOutput(std::string("'") + REELSIFT_FFPROBE +
                      "' -v error -show_format -show_streams -show_chapters -show_programs " +
                      StreamGroupsOption() + "-of json '" + path + "' 2>/dev/null");
    auto probe = ProbeInput(path, ProbeOptions{.LocalOnly = true});
    ASSERT_EQ(out.has_value(), probe.ok()) << "ffprobe and the probe disagree on opening it";
    if (!out) continue;
    ScanRecord record;
    record.Path = path;
    record.Size = entry.file_size();
    record.Outcome = std::move(*probe);
    const Json rec = Json::parse(ScanRecordJsonLine(record));
    const Json want = Json::parse(*out, nullptr, false, true);
    ASSERT_FALSE(want.is_discarded()) << *out;
    Comparison c(entry.path().filename().string());
    Compare(c, want, rec);
    compared += c.compared();
    ++files;
  }
  EXPECT_GT(files, 20);
  RecordProperty("compared_keys", compared);
}

// What one stream's packets in `ffprobe -show_packets` add up to, by the
// rules FrameFacts documents, each from ffprobe's own fields.
struct PacketTotals {
  int64_t packets = 0;
  int64_t keyframes = 0;
  int64_t discarded = 0;
  int64_t bytes = 0;
  std::optional<int64_t> first_pts;
  std::optional<int64_t> last_pts;
  int64_t last_duration = 0;
  int64_t keyframe_bytes = 0;
  std::vector<int64_t> keyframe_pts;  // of keyframes not flagged discard, ascending
};

std::map<int64_t, PacketTotals> TotalsOf(const Json& packets) {
  std::map<int64_t, PacketTotals> out;
  for (const Json& p : packets) {
    PacketTotals& t = out[*Int(p["stream_index"])];
    const std::string flags = p.value("flags", "");
    const bool discard = flags.size() > 1 && flags[1] == 'D';
    ++t.packets;
    if (!flags.empty() && flags[0] == 'K') {
      ++t.keyframes;
      t.keyframe_bytes += Int(p["size"]).value_or(0);
    }
    if (discard) ++t.discarded;
    t.bytes += Int(p["size"]).value_or(0);
    const std::optional<int64_t> pts = p.contains("pts") ? Int(p["pts"]) : std::nullopt;
    if (!pts || discard) continue;
    if (!flags.empty() && flags[0] == 'K') t.keyframe_pts.push_back(*pts);
    if (!t.first_pts || *pts < *t.first_pts) t.first_pts = pts;
    if (!t.last_pts || *pts > *t.last_pts) {
      t.last_pts = pts;
      t.last_duration = p.contains("duration") ? Int(p["duration"]).value_or(0) : 0;
    }
  }
  for (auto& [index, t] : out) std::sort(t.keyframe_pts.begin(), t.keyframe_pts.end());
  return out;
}

// Every fixture's video and audio streams: the counts, keyframes, first and
// last pts, spanned time and bytes of --frames are those of the packets
// ffprobe lists, whether they come from an MP4's or MOV's sample index or
// from the packet pass; --keyframes takes the same way and lists the
// keyframes ffprobe flags; and the records with them are valid
// lines. The ADTS and MP3 fixtures whose duration FFmpeg estimates from the
// bit rate give the time their packets span instead, far from the estimate.
TEST_F(FFprobeParityTest, FrameFactsAreThoseOfThePacketsFFprobeLists) {
  int streams = 0;
  int indexed = 0;
  std::string lines;
  std::map<std::string, const char*> estimated = {{"adts_estimated.aac", ""},
                                                  {"vbr_estimated.mp3", ""}};
  for (const auto& entry : std::filesystem::directory_iterator(TestDataDir())) {
    const std::string path = entry.path().string();
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(path);
    const auto out = CommandOutput(std::string("'") + REELSIFT_FFPROBE +
                                   "' -v error -show_packets -of json '" + path + "' 2>/dev/null");
    if (!out) continue;
    const Json want = Json::parse(*out, nullptr, false);
    ASSERT_FALSE(want.is_discarded()) << *out;
    const std::map<int64_t, PacketTotals> totals = TotalsOf(want.value("packets", Json::array()));
    // Each stream's source without keyframes, which they do not change.
    std::map<int64_t, FrameFactsSource> sources;
    for (bool keyframes : {false, true}) {
      SCOPED_TRACE(keyframes ? "with keyframes" : "facts only");
      auto probe =
          ProbeInput(path, ProbeOptions{.LocalOnly = true, .Frames = true, .Keyframes = keyframes});
      if (!probe.ok()) break;
      ASSERT_TRUE(probe->BytesRead.has_value());
      const auto size = static_cast<int64_t>(entry.file_size());
      bool from_index = false;
      int64_t keyframe_bytes = 0;
      for (const ProbedStream& s : probe->Streams) {
        if (s.Type != "video" && s.Type != "audio") continue;
        SCOPED_TRACE("stream " + std::to_string(s.Index));
        ASSERT_TRUE(s.Frames.has_value());
        const FrameFacts& f = *s.Frames;
        from_index = f.Source == FrameFactsSource::kIndex;
        if (keyframes) {
          EXPECT_EQ(f.Source, sources[s.Index]);
        } else {
          sources[s.Index] = f.Source;
        }
        const auto it = totals.find(s.Index);
        const PacketTotals t = it == totals.end() ? PacketTotals{} : it->second;
        EXPECT_TRUE(f.Complete);
        EXPECT_EQ(f.Packets, t.packets);
        EXPECT_EQ(f.Keyframes, t.keyframes);
        EXPECT_EQ(f.DiscardedPackets, t.discarded);
        EXPECT_EQ(f.Bytes, t.bytes);
        EXPECT_EQ(f.FirstPts, t.first_pts);
        EXPECT_EQ(f.LastPts, t.last_pts);
        if (t.first_pts && t.last_pts) {
          EXPECT_EQ(f.SpanTs, *t.last_pts + t.last_duration - *t.first_pts);
        }
        if (keyframes && s.Type == "video") {
          keyframe_bytes += t.keyframe_bytes;
          EXPECT_EQ(f.KeyframePts, t.keyframe_pts);
        } else {
          EXPECT_FALSE(f.KeyframePts.has_value());
        }
        ++streams;
        if (estimated.contains(name)) {
          ASSERT_TRUE(probe->DurationFrom.has_value());
          EXPECT_EQ(*probe->DurationFrom, DurationSource::kBitrate);
          ASSERT_TRUE(f.SpanMicroseconds && probe->DurationMicroseconds);
          // Off by more than a second: the fixture's first second is noise,
          // the rest silence.
          EXPECT_GT(std::abs(*f.SpanMicroseconds - *probe->DurationMicroseconds), 500'000);
          EXPECT_NEAR(static_cast<double>(*f.SpanMicroseconds), 3'000'000.0, 100'000.0);
          if (keyframes) estimated.erase(name);
        }
      }
      if (from_index) {
        ++indexed;
        // No more than the file, and the keyframes read on their own at
        // most once more.
        EXPECT_LE(*probe->BytesRead, size + keyframe_bytes);
      } else if (probe->FormatName == "mpegts") {
        // Its duration estimate reads the file's end again (up to hundreds
        // of KiB: all of a file this small), whatever the pass does.
        EXPECT_GE(*probe->BytesRead, size);
      } else {
        // The whole file, each byte once: nothing is read twice.
        EXPECT_EQ(*probe->BytesRead, size);
      }
      ScanRecord record;
      record.Path = path;
      record.Size = entry.file_size();
      record.Outcome = std::move(*probe);
      lines += ScanRecordJsonLine(record);
    }
  }
  EXPECT_TRUE(estimated.empty()) << "fixtures missing: " << estimated.begin()->first;
  EXPECT_GT(streams, 60);
  // The MP4 and MOV fixtures, fragmented ones included.
  EXPECT_GE(indexed, 7);
  EXPECT_EQ(reelsift::testing::RecordSchemaProblems(lines), "");
}

}  // namespace
}  // namespace reelsift::stream
