/*
 * Turns a scan result or a path change into one line of JSON text ending in a newline.
 * ScanRecordJsonLine builds the outer object and calls a helper for the format, the streams, the
 * chapters, the programs or a failure, and these share PutIf for optional values and PutTags for
 * tags. The ordered JSON type keeps keys in insertion order, so the order of statements is the
 * order of keys in the output. Strings enter the objects as raw bytes and are made valid UTF-8
 * only in the final dump; paths and tags that would lose bytes there are also written in base64.
 */
#include "reelsift/stream/scan_record.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/base64.h>
#include <libavutil/error.h>
}

#include "reelsift/ffmpeg/errors.h"

namespace reelsift::stream {
namespace {

using Json = nlohmann::ordered_json;

// Whether `bytes` are well-formed UTF-8 as RFC 3629 defines it: no overlong
// forms, no surrogates, nothing above U+10FFFF (the old 5- and 6-byte forms
// decode above it), no cut-off sequence; U+0000 and the noncharacters U+FFFE
// and U+FFFF are well-formed. FFmpeg's decoder refuses those two unless told,
// and accepts control codes unless told otherwise.
bool IsUtf8(std::string_view bytes) noexcept {
  // The decoder itself moves p past each character it reads, so the loop has no step of its own.
  // The decoded value is dropped, since only success matters. Empty input never enters the loop
  // and counts as valid.
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* const end = p + bytes.size();
  while (p < end) {
    int32_t code = 0;
    if (av_utf8_decode(&code, &p, end, AV_UTF8_FLAG_ACCEPT_NON_CHARACTERS) < 0) return false;
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  // In pieces of whole 3-byte groups, whose encodings join without padding,
  // so that no length reaches FFmpeg's int limits.
  constexpr size_t kPiece = 3 * 4096;
  std::string out;
  // Every started group of 3 bytes gives 4 characters. For 12289 bytes this is 12291 / 3 * 4 =
  // 16388: a full piece gives 16384, and the one byte left over gives 4 with its padding.
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Holds one encoded piece and its terminating zero, 16384 + 1 characters for 12288 bytes.
  std::array<char, AV_BASE64_SIZE(kPiece)> buf{};
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    // substr shortens the last piece to what is left, so only that one can end in padding.
    const std::string_view piece = bytes.substr(at, kPiece);
    // Only a buffer too small makes it fail, and this one is large enough.
    if (av_base64_encode(buf.data(), static_cast<int>(buf.size()),
                         reinterpret_cast<const uint8_t*>(piece.data()),
                         static_cast<int>(piece.size())) == nullptr) {
      std::abort();
    }
    // Appends up to the terminating zero the encoder writes, so what a longer earlier piece left
    // in the buffer is not picked up.
    out += buf.data();
  }
  return out;
}

Json RationalJson(const ffmpeg::Rational& r) { return Json{{"num", r.num}, {"den", r.den}}; }

// An empty optional leaves its key out instead of writing null. The test is on the optional and
// not on the value in it, so a present 0 or false is still written.
template <typename T>
void PutIf(Json& obj, const char* key, const std::optional<T>& value) {
  if (value) obj[key] = *value;
}

// For an optional of exactly this type, overload resolution prefers this plain function to the
// template, and likewise the string one below.
void PutIf(Json& obj, const char* key, const std::optional<ffmpeg::Rational>& value) {
  if (value) obj[key] = RationalJson(*value);
}

// Unlike the numbers, a string that is present but empty is treated as missing.
void PutIf(Json& obj, const char* key, const std::optional<std::string>& value) {
  if (value && !value->empty()) obj[key] = *value;
}

// A ratio whose numerator may be 0 or negative.
Json FractionJson(const ffmpeg::Rational& r) { return Json{{"num", r.num}, {"den", r.den}}; }

// "tags" as an object of the entries, and beside it, for every entry that
// object cannot hold exactly (a key or value that is not UTF-8, or a key met
// before), its bytes in base64 in "tags_base64".
void PutTags(Json& obj, const ProbedTags& tags) {
  if (tags.empty()) return;
  Json object = Json::object();
  Json exact = Json::array();
  for (const ProbedTag& tag : tags) {
    // Must be looked up before the insertion below, or every key would count as seen. The first
    // entry of a key stays in "tags" and later ones go only to the base64 list: title=A then
    // title=B gives "tags" {"title":"A"} and one exact entry with key "dGl0bGU=" and value "Qg==".
    // A first entry that is not UTF-8 goes to both.
    const bool seen = object.contains(tag.Key);
    if (seen || !IsUtf8(tag.Key) || !IsUtf8(tag.Value)) {
      exact.push_back(Json{{"key", Base64(tag.Key)}, {"value", Base64(tag.Value)}});
    }
    if (!seen) object[tag.Key] = tag.Value;
  }
  obj["tags"] = std::move(object);
  if (!exact.empty()) obj["tags_base64"] = std::move(exact);
}

Json SideDataValueJson(const SideDataValue& value) {
  // The visitor is instantiated for each alternative of the variant, and all must return the same
  // type, hence the explicit Json. The compile-time branch keeps the direct conversion from being
  // compiled for a Rational.
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ffmpeg::Rational>) {
          return FractionJson(v);
        } else {
          return Json(v);
        }
      },
      value);
}

Json SideDataJson(const ProbedSideData& sd) {
  Json obj = Json::object();
  obj["side_data_type"] = sd.Type;
  // Fields sit beside side_data_type in the same object, so a repeated key overwrites the earlier
  // value in place.
  for (const SideDataField& field : sd.Fields) obj[field.Key] = SideDataValueJson(field.Value);
  return obj;
}

std::string_view DurationSourceWord(DurationSource source) {
  switch (source) {
    case DurationSource::kPts: return "pts";
    case DurationSource::kStream: return "stream";
    case DurationSource::kBitrate: return "bitrate";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point out a new one.
  return "pts";
}

Json ChapterJson(const ProbedChapter& c) {
  Json obj = Json::object();
  obj["id"] = c.Id;
  PutIf(obj, "time_base", c.TimeBase);
  PutIf(obj, "start", c.Start);
  PutIf(obj, "start_time_us", c.StartTimeMicroseconds);
  PutIf(obj, "end", c.End);
  PutIf(obj, "end_time_us", c.EndTimeMicroseconds);
  PutTags(obj, c.Tags);
  return obj;
}

Json ProgramJson(const ProbedProgram& p) {
  Json obj = Json::object();
  obj["program_id"] = p.ProgramId;
  obj["program_num"] = p.ProgramNum;
  PutIf(obj, "pmt_pid", p.PmtPid);
  PutIf(obj, "pcr_pid", p.PcrPid);
  // Written even when the list is empty, unlike the tags.
  obj["stream_indexes"] = p.StreamIndexes;
  PutTags(obj, p.Tags);
  return obj;
}

Json FramesJson(const FrameFacts& f) {
  Json obj = Json::object();
  switch (f.Source) {
    case FrameFactsSource::kPackets: obj["source"] = "packets"; break;
  }
  // The counts are written even when they are 0, while the timestamps and rates below are left out
  // when they could not be given.
  obj["complete"] = f.Complete;
  obj["packets"] = f.Packets;
  obj["keyframes"] = f.Keyframes;
  obj["discarded_packets"] = f.DiscardedPackets;
  obj["empty_packets"] = f.EmptyPackets;
  obj["bytes"] = f.Bytes;
  PutIf(obj, "first_pts", f.FirstPts);
  PutIf(obj, "first_pts_us", f.FirstPtsMicroseconds);
  PutIf(obj, "last_pts", f.LastPts);
  PutIf(obj, "last_pts_us", f.LastPtsMicroseconds);
  PutIf(obj, "span_ts", f.SpanTs);
  PutIf(obj, "span_us", f.SpanMicroseconds);
  PutIf(obj, "bit_rate", f.BitRate);
  PutIf(obj, "gop_min", f.GopMin);
  PutIf(obj, "gop_max", f.GopMax);
  PutIf(obj, "variable_durations", f.VariableDurations);
  return obj;
}

Json StreamJson(const ProbedStream& s) {
  Json obj = Json::object();
  obj["index"] = s.Index;
  obj["type"] = s.Type.empty() ? std::string("unknown") : s.Type;
  PutIf(obj, "codec_name", s.CodecName);
  PutIf(obj, "codec_long_name", s.CodecLongName);
  PutIf(obj, "profile", s.Profile);
  PutIf(obj, "width", s.Width);
  PutIf(obj, "height", s.Height);
  PutIf(obj, "pixel_format", s.PixelFormat);
  PutIf(obj, "frame_rate", s.FrameRate);
  PutIf(obj, "time_base", s.TimeBase);
  PutIf(obj, "sample_rate", s.SampleRate);
  PutIf(obj, "channels", s.Channels);
  PutIf(obj, "channel_layout", s.ChannelLayout);
  PutIf(obj, "bit_rate", s.BitRate);
  PutIf(obj, "language", s.Language);
  PutIf(obj, "title", s.Title);
  PutIf(obj, "codec_tag", s.CodecTag);
  PutIf(obj, "codec_tag_string", s.CodecTagString);
  PutIf(obj, "sample_fmt", s.SampleFormat);
  PutIf(obj, "bits_per_raw_sample", s.BitsPerRawSample);
  PutIf(obj, "bits_per_sample", s.BitsPerSample);
  PutIf(obj, "initial_padding", s.InitialPadding);
  PutIf(obj, "sample_aspect_ratio", s.SampleAspectRatio);
  PutIf(obj, "display_aspect_ratio", s.DisplayAspectRatio);
  PutIf(obj, "color_range", s.ColorRange);
  PutIf(obj, "color_space", s.ColorSpace);
  PutIf(obj, "color_transfer", s.ColorTransfer);
  PutIf(obj, "color_primaries", s.ColorPrimaries);
  PutIf(obj, "chroma_location", s.ChromaLocation);
  PutIf(obj, "field_order", s.FieldOrder);
  PutIf(obj, "has_b_frames", s.HasBFrames);
  PutIf(obj, "level", s.Level);
  PutIf(obj, "id", s.Id);
  PutIf(obj, "r_frame_rate", s.RFrameRate);
  PutIf(obj, "avg_frame_rate", s.AvgFrameRate);
  PutIf(obj, "start_pts", s.StartPts);
  PutIf(obj, "start_time_us", s.StartTimeMicroseconds);
  PutIf(obj, "duration_ts", s.DurationTs);
  PutIf(obj, "duration_us", s.DurationMicroseconds);
  PutIf(obj, "nb_frames", s.NbFrames);
  PutIf(obj, "extradata_size", s.ExtradataSize);
  if (!s.Dispositions.empty()) {
    Json flags = Json::object();
    // A listed disposition is written with its own value, so one that is not set appears too and
    // is not dropped.
    for (const ProbedDisposition& d : s.Dispositions) flags[d.Name] = d.Set;
    obj["disposition"] = std::move(flags);
  }
  PutTags(obj, s.Tags);
  if (!s.SideData.empty()) {
    Json list = Json::array();
    for (const ProbedSideData& sd : s.SideData) list.push_back(SideDataJson(sd));
    obj["side_data_list"] = std::move(list);
  }
  if (s.Frames) obj["frames"] = FramesJson(*s.Frames);
  return obj;
}

Json FormatJson(const Probe& p) {
  Json obj = Json::object();
  obj["name"] = p.FormatName;
  if (!p.FormatLongName.empty()) obj["long_name"] = p.FormatLongName;
  PutIf(obj, "duration_us", p.DurationMicroseconds);
  PutIf(obj, "start_time_us", p.StartTimeMicroseconds);
  PutIf(obj, "bit_rate", p.BitRate);
  PutIf(obj, "probe_score", p.ProbeScore);
  // Both keys appear together or not at all. Only a duration derived from the bit rate is marked
  // as estimated.
  if (p.DurationFrom) {
    obj["duration_source"] = DurationSourceWord(*p.DurationFrom);
    obj["duration_estimated"] = *p.DurationFrom == DurationSource::kBitrate;
  }
  PutTags(obj, p.Tags);
  return obj;
}

Json FailureJson(const ScanFailure& f) {
  Json obj = Json::object();
  obj["stage"] = StageName(f.Stage);
  // Missing for a failure that carries no FFmpeg error code.
  PutIf(obj, "code", f.Code);
  obj["message"] = f.Message;
  return obj;
}

}  // namespace

std::string_view StageName(FailureStage stage) noexcept {
  switch (stage) {
    case FailureStage::kOpen: return "open";
    case FailureStage::kProbe: return "probe";
    case FailureStage::kTimeout: return "timeout";
    case FailureStage::kCrash: return "crash";
    case FailureStage::kMemory: return "memory";
    case FailureStage::kWalk: return "walk";
  }
  return "probe";
}

ScanFailure ScanFailureFromProbeError(const base::Error& err) {
  const auto* ff = err.As<ffmpeg::FFmpegError>();
  // An error that did not come from FFmpeg has no code or operation to sort it by, so it becomes a
  // probe failure with its own text.
  if (ff == nullptr) return ScanFailure{FailureStage::kProbe, std::nullopt, err.Text()};
  ScanFailure failure;
  // Tested before the operation, so running out of memory inside OpenInput is reported as "memory"
  // and not as "open".
  if (ff->Code() == AVERROR(ENOMEM)) {
    failure.Stage = FailureStage::kMemory;
  } else if (ff->Op() == "OpenInput") {
    failure.Stage = FailureStage::kOpen;
  } else {
    failure.Stage = FailureStage::kProbe;
  }
  failure.Code = ff->Code();
  std::array<char, AV_ERROR_MAX_STRING_SIZE> buf{};
  // For a code it does not know FFmpeg still writes a generic text.
  av_strerror(static_cast<int>(ff->Code()), buf.data(), buf.size());
  failure.Message = buf.data();
  return failure;
}

std::string ScanRecordJsonLine(const ScanRecord& record) {
  Json line = Json::object();
  line["path"] = record.Path;
  // The dump replaces invalid bytes, so the exact path survives only here. A path of the bytes 61
  // FF shows as "a" and a replacement character, with "Yf8=" beside it.
  if (!IsUtf8(record.Path)) line["path_base64"] = Base64(record.Path);
  PutIf(line, "size", record.Size);
  // A failure takes precedence over a description. A line therefore has either "error" or "format"
  // with "streams", never both, and a record with neither still gets an error.
  if (record.Failure) {
    line["error"] = FailureJson(*record.Failure);
  } else if (record.Description) {
    line["format"] = FormatJson(*record.Description);
    Json streams = Json::array();
    for (const ProbedStream& s : record.Description->Streams) streams.push_back(StreamJson(s));
    // Written even when empty, whereas chapters and programs are left out when there are none.
    line["streams"] = std::move(streams);
    if (!record.Description->Chapters.empty()) {
      Json chapters = Json::array();
      for (const ProbedChapter& c : record.Description->Chapters)
        chapters.push_back(ChapterJson(c));
      line["chapters"] = std::move(chapters);
    }
    if (!record.Description->Programs.empty()) {
      Json programs = Json::array();
      for (const ProbedProgram& p : record.Description->Programs)
        programs.push_back(ProgramJson(p));
      line["programs"] = std::move(programs);
    }
    PutIf(line, "bytes_read", record.Description->BytesRead);
  } else {
    line["error"] = FailureJson(ScanFailure{FailureStage::kProbe, std::nullopt, "no description"});
  }
  // Outside the branches above, so diagnostics go with a failure as well as with a description.
  if (!record.Diagnostics.empty()) line["diagnostics"] = record.Diagnostics;
  line["schema_version"] = kScanRecordSchemaVersion;
  // Replacement characters for text that is not UTF-8 (titles, diagnostics,
  // the path): the line stays valid whatever the input held.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The dump is compact and escapes newlines inside strings, so this is the only line break and
  // one record stays one line.
  text += '\n';
  return text;
}

std::string ChangeRecordJsonLine(std::string_view path, PathChange change,
                                 std::string_view moved_from) {
  Json line = Json::object();
  line["path"] = std::string(path);
  if (!IsUtf8(path)) line["path_base64"] = Base64(path);
  line["change"] = change == PathChange::kRemoved ? "removed" : "moved";
  // The old path is used only for a move; for a removal the argument is ignored.
  if (change == PathChange::kMoved) {
    line["moved_from"] = std::string(moved_from);
    if (!IsUtf8(moved_from)) line["moved_from_base64"] = Base64(moved_from);
  }
  line["schema_version"] = kScanRecordSchemaVersion;
  // With the library's default handler, dump would throw on a path that is not UTF-8.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  return text;
}

}  // namespace reelsift::stream
