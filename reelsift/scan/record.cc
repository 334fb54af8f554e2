#include "reelsift/scan/record.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/error.h>
}

#include "reelsift/ffmpeg/errors.h"
#include "reelsift/scan/first_frame_json.h"
#include "reelsift/scan/header_facts_json.h"
#include "reelsift/scan/integrity_json.h"
#include "reelsift/scan/json_members.h"
#include "reelsift/scan/json_writer.h"

namespace reelsift::scan {

// The description's types, which the writer below names throughout.
using namespace reelsift::stream;
namespace {

// Standard base64 of any length. A full piece of 12,288 bytes gives 16,384 characters and no
// padding, so just the last piece can end in "=".
std::string Base64(std::string_view bytes) {
  // In pieces of whole 3-byte groups, whose encodings join without padding,
  // so that no length reaches FFmpeg's int limits.
  constexpr size_t kPiece = 3 * 4096;
  std::string out;
  // Four characters for each group of 3 bytes begun: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::array<char, AV_BASE64_SIZE(kPiece)> buf{};
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::string_view piece = bytes.substr(at, kPiece);
    // Only a buffer too small makes it fail, and this one is large enough.
    if (av_base64_encode(buf.data(), static_cast<int>(buf.size()),
                         reinterpret_cast<const uint8_t*>(piece.data()),
                         static_cast<int>(piece.size())) == nullptr) {
      std::abort();
    }
    out += buf.data();
  }
  return out;
}

// A ratio; its numerator may be 0 or negative where the field allows it.
void PutIntList(JsonWriter& w, const std::vector<int64_t>& values) {
  // An empty list still writes an empty array, so a key the caller has just written gets its
  // value.
  w.BeginArray();
  for (int64_t v : values) w.Int(v);
  w.EndArray();
}

// "tags" as an object of the entries, and beside it, for every entry that
// object cannot hold exactly (a key or value that is not UTF-8, or a key met
// before), its bytes in base64 in "tags_base64".
void PutTags(JsonWriter& w, const ProbedTags& tags) {
  // No entries, no "tags" key: an empty object is never written.
  if (tags.empty()) return;
  // The first entry of each key goes into the object; a tag list is short.
  std::vector<const ProbedTag*> exact;
  std::vector<std::string_view> keys;
  keys.reserve(tags.size());
  w.Key("tags");
  w.BeginObject();
  for (const ProbedTag& tag : tags) {
    bool seen = false;
    for (std::string_view key : keys) {
      if (key == tag.Key) {
        seen = true;
        break;
      }
    }
    // An entry can be in both places: a new key with a value that is not UTF-8 goes into the
    // object as text and into the list as bytes. A repeated key is in the list alone: of title=A
    // and title=B, the object has A and "tags_base64" has B. The pointers refer into `tags`, which
    // outlives them.
    if (seen || !IsWellFormedUtf8(tag.Key) || !IsWellFormedUtf8(tag.Value)) exact.push_back(&tag);
    if (seen) continue;
    keys.push_back(tag.Key);
    w.Key(tag.Key);
    w.String(tag.Value);
  }
  w.EndObject();
  if (exact.empty()) return;
  w.Key("tags_base64");
  w.BeginArray();
  for (const ProbedTag* tag : exact) {
    w.BeginObject();
    w.Key("key");
    w.String(Base64(tag->Key));
    w.Key("value");
    w.String(Base64(tag->Value));
    w.EndObject();
  }
  w.EndArray();
}

void PutSideDataValue(JsonWriter& w, const SideDataValue& value) {
  // The branch is chosen by the exact type held, so a bool is not written as a number nor an
  // integer as a double. The last branch takes what is left, the integer list; a new alternative
  // that does not convert to one fails to compile there.
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ffmpeg::Rational>) {
          PutRational(w, v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else {
          PutIntList(w, v);
        }
      },
      value);
}

// The fields go beside "side_data_type" in the same object, in the order they were gathered.
void PutSideData(JsonWriter& w, const ProbedSideData& sd) {
  w.BeginObject();
  w.Key("side_data_type");
  w.String(sd.Type);
  for (const SideDataField& field : sd.Fields) {
    w.Key(field.Key);
    PutSideDataValue(w, field.Value);
  }
  w.EndObject();
}

// The switch has no default, so a compiler that checks enum switches can point out a new source
// without a word. The return after it serves a value outside the enum.
std::string_view DurationSourceWord(DurationSource source) {
  switch (source) {
    case DurationSource::kPts: return "pts";
    case DurationSource::kStream: return "stream";
    case DurationSource::kBitrate: return "bitrate";
  }
  return "pts";
}

void PutChapter(JsonWriter& w, const ProbedChapter& c) {
  w.BeginObject();
  w.Key("id");
  w.Int(c.Id);
  PutIf(w, "time_base", c.TimeBase);
  PutIf(w, "start", c.Start);
  PutIf(w, "start_time_us", c.StartTimeMicroseconds);
  PutIf(w, "end", c.End);
  PutIf(w, "end_time_us", c.EndTimeMicroseconds);
  PutTags(w, c.Tags);
  w.EndObject();
}

void PutProgram(JsonWriter& w, const ProbedProgram& p) {
  w.BeginObject();
  w.Key("program_id");
  w.Int(p.ProgramId);
  w.Key("program_num");
  w.Int(p.ProgramNum);
  PutIf(w, "pmt_pid", p.PmtPid);
  PutIf(w, "pcr_pid", p.PcrPid);
  // Present even with no streams, as an empty array, while the tags below vanish when there are
  // none.
  w.Key("stream_indexes");
  PutIntList(w, p.StreamIndexes);
  PutTags(w, p.Tags);
  w.EndObject();
}

// Flags that are not set are written too, as false; the key is missing only when the list itself
// is empty.
void PutDispositions(JsonWriter& w, const std::vector<ProbedDisposition>& dispositions) {
  if (dispositions.empty()) return;
  w.Key("disposition");
  w.BeginObject();
  for (const ProbedDisposition& d : dispositions) {
    w.Key(d.Name);
    w.Bool(d.Set);
  }
  w.EndObject();
}

void PutStreamGroup(JsonWriter& w, const ProbedStreamGroup& g) {
  w.BeginObject();
  w.Key("index");
  w.Int(g.Index);
  PutIf(w, "id", g.Id);
  PutIf(w, "type", g.Type);
  PutDispositions(w, g.Dispositions);
  PutTags(w, g.Tags);
  w.Key("stream_indexes");
  PutIntList(w, g.StreamIndexes);
  w.EndObject();
}

void PutFrames(JsonWriter& w, const FrameFacts& f) {
  w.BeginObject();
  // The key is written inside the cases, so a source without a case here leaves the member out; a
  // key with no value after it would break the JSON.
  switch (f.Source) {
    case FrameFactsSource::kPackets:
      w.Key("source");
      w.String("packets");
      break;
    case FrameFactsSource::kIndex:
      w.Key("source");
      w.String("index");
      break;
  }
  // Completeness and the counts from here to "bytes" are written without a condition, zeros
  // included, so a reader can tell none from not known.
  w.Key("complete");
  w.Bool(f.Complete);
  w.Key("packets");
  w.Int(f.Packets);
  w.Key("keyframes");
  w.Int(f.Keyframes);
  w.Key("discarded_packets");
  w.Int(f.DiscardedPackets);
  w.Key("empty_packets");
  w.Int(f.EmptyPackets);
  w.Key("bytes");
  w.Int(f.Bytes);
  PutIf(w, "first_pts", f.FirstPts);
  PutIf(w, "first_pts_us", f.FirstPtsMicroseconds);
  PutIf(w, "last_pts", f.LastPts);
  PutIf(w, "last_pts_us", f.LastPtsMicroseconds);
  PutIf(w, "span_ts", f.SpanTs);
  PutIf(w, "span_us", f.SpanMicroseconds);
  PutIf(w, "bit_rate", f.BitRate);
  PutIf(w, "gop_min", f.GopMin);
  PutIf(w, "gop_max", f.GopMax);
  PutIf(w, "variable_durations", f.VariableDurations);
  // The list may be present but empty, which gives an empty array: keyframe times were asked for
  // and there were none to list. No list gives no key.
  if (f.KeyframePts) {
    w.Key("keyframe_pts");
    PutIntList(w, *f.KeyframePts);
  }
  w.EndObject();
}

void PutStream(JsonWriter& w, const ProbedStream& s) {
  w.BeginObject();
  w.Key("index");
  w.Int(s.Index);
  w.Key("type");
  // "type" is there for every stream, with "unknown" in place of an empty name. Both arms are
  // views, so the name is not copied.
  w.String(s.Type.empty() ? std::string_view("unknown") : std::string_view(s.Type));
  PutIf(w, "codec_name", s.CodecName);
  PutIf(w, "codec_long_name", s.CodecLongName);
  PutIf(w, "profile", s.Profile);
  PutIf(w, "width", s.Width);
  PutIf(w, "height", s.Height);
  PutIf(w, "pixel_format", s.PixelFormat);
  PutIf(w, "frame_rate", s.FrameRate);
  PutIf(w, "time_base", s.TimeBase);
  PutIf(w, "sample_rate", s.SampleRate);
  PutIf(w, "channels", s.Channels);
  PutIf(w, "channel_layout", s.ChannelLayout);
  PutIf(w, "bit_rate", s.BitRate);
  PutIf(w, "language", s.Language);
  PutIf(w, "title", s.Title);
  PutIf(w, "codec_tag", s.CodecTag);
  PutIf(w, "codec_tag_string", s.CodecTagString);
  PutIf(w, "sample_fmt", s.SampleFormat);
  PutIf(w, "bits_per_raw_sample", s.BitsPerRawSample);
  PutIf(w, "bits_per_sample", s.BitsPerSample);
  PutIf(w, "initial_padding", s.InitialPadding);
  PutIf(w, "sample_aspect_ratio", s.SampleAspectRatio);
  PutIf(w, "display_aspect_ratio", s.DisplayAspectRatio);
  PutIf(w, "color_range", s.ColorRange);
  PutIf(w, "color_space", s.ColorSpace);
  PutIf(w, "color_transfer", s.ColorTransfer);
  PutIf(w, "color_primaries", s.ColorPrimaries);
  PutIf(w, "chroma_location", s.ChromaLocation);
  PutIf(w, "field_order", s.FieldOrder);
  PutIf(w, "has_b_frames", s.HasBFrames);
  PutIf(w, "level", s.Level);
  PutIf(w, "id", s.Id);
  PutIf(w, "r_frame_rate", s.RFrameRate);
  PutIf(w, "avg_frame_rate", s.AvgFrameRate);
  PutIf(w, "start_pts", s.StartPts);
  PutIf(w, "start_time_us", s.StartTimeMicroseconds);
  PutIf(w, "duration_ts", s.DurationTs);
  PutIf(w, "duration_us", s.DurationMicroseconds);
  PutIf(w, "nb_frames", s.NbFrames);
  PutIf(w, "extradata_size", s.ExtradataSize);
  PutDispositions(w, s.Dispositions);
  PutTags(w, s.Tags);
  // Left out when empty, like the tags and dispositions above.
  if (!s.SideData.empty()) {
    w.Key("side_data_list");
    w.BeginArray();
    for (const ProbedSideData& sd : s.SideData) PutSideData(w, sd);
    w.EndArray();
  }
  PutHeaderFacts(w, s.Headers);
  // PutFrames writes just the object, so its key is written here, while PutFirstFrame below is
  // called without one.
  if (s.Frames) {
    w.Key("frames");
    PutFrames(w, *s.Frames);
  }
  if (s.FirstFrame) PutFirstFrame(w, *s.FirstFrame);
  w.EndObject();
}

void PutFormat(JsonWriter& w, const Probe& p) {
  w.BeginObject();
  w.Key("name");
  w.String(p.FormatName);
  if (!p.FormatLongName.empty()) {
    w.Key("long_name");
    w.String(p.FormatLongName);
  }
  PutIf(w, "duration_us", p.DurationMicroseconds);
  PutIf(w, "start_time_us", p.StartTimeMicroseconds);
  PutIf(w, "bit_rate", p.BitRate);
  PutIf(w, "probe_score", p.ProbeScore);
  PutIf(w, "ts_id", p.TsId);
  PutIf(w, "ts_packetsize", p.TsPacketSize);
  PutIf(w, "missing_streams", p.MissingStreams);
  // The two members come together or not at all. A duration from the bit rate gives "bitrate" and
  // true; one from timestamps gives "pts" and false.
  if (p.DurationFrom) {
    w.Key("duration_source");
    w.String(DurationSourceWord(*p.DurationFrom));
    w.Key("duration_estimated");
    w.Bool(*p.DurationFrom == DurationSource::kBitrate);
  }
  PutTags(w, p.Tags);
  w.EndObject();
}

std::string_view ChangeWord(PathChange change) {
  switch (change) {
    case PathChange::kRemoved: return "removed";
    case PathChange::kMoved: return "moved";
    case PathChange::kPayloadChanged: return "payload-changed";
    case PathChange::kVerdictChanged: return "verdict-changed";
    case PathChange::kTagsChanged: return "tags-changed";
  }
  return "removed";
}

// Stage and message are written for any failure; the code goes through PutIf because a failure
// that did not come from FFmpeg has none.
void PutFailure(JsonWriter& w, const ScanFailure& f) {
  w.BeginObject();
  w.Key("stage");
  w.String(StageName(f.Stage));
  PutIf(w, "code", f.Code);
  w.Key("message");
  w.String(f.Message);
  w.EndObject();
}

}  // namespace

// The word for a stage in the output. It views a literal, so it stays valid for the whole run and
// needs no copy.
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

// Turns an error from probing into the failure a record holds. One that is not FFmpeg's becomes a
// probe failure with its own text and no code.
ScanFailure ScanFailureFromProbeError(const base::Error& err) {
  const auto* ff = err.As<ffmpeg::FFmpegError>();
  if (ff == nullptr) return ScanFailure{FailureStage::kProbe, std::nullopt, err.Text()};
  ScanFailure failure;
  // FFmpeg's own ENOMEM (a size it refuses to allocate, such as a damaged
  // file's 1 TiB table) is the input's failure like any other status; the
  // memory verdict is for the worker's cap, which only the worker can tell.
  if (ff->Op() == "OpenInput") {
    failure.Stage = FailureStage::kOpen;
  } else {
    failure.Stage = FailureStage::kProbe;
  }
  // Code and message come from the same status: on Linux a missing file is -2 with "No such file
  // or directory".
  failure.Code = ff->Code();
  std::array<char, AV_ERROR_MAX_STRING_SIZE> buf{};
  // For a code it does not know FFmpeg still writes a generic text.
  av_strerror(static_cast<int>(ff->Code()), buf.data(), buf.size());
  failure.Message = buf.data();
  return failure;
}

// Moves the description into the record, or turns the error into a failure. `bytes_read` is used
// for a failure alone, since a description has its own BytesRead; both end up under the same key,
// "bytes_read".
void SetProbeOutcome(ScanRecord& record, base::Result<Probe> probe,
                     std::optional<int64_t> bytes_read) {
  if (probe.ok()) {
    record.Outcome = std::move(*probe);
    return;
  }
  record.Outcome = ScanFailureFromProbeError(probe.error());
  record.FailureBytesRead = bytes_read;
}

std::string ScanRecordJsonLine(const ScanRecord& record) {
  JsonWriter w;
  w.BeginObject();
  w.Key("path");
  w.String(record.Path);
  if (!IsWellFormedUtf8(record.Path)) {
    w.Key("path_base64");
    w.String(Base64(record.Path));
  }
  PutIf(w, "size", record.Size);
  if (const ScanFailure* failure = record.Failure()) {
    w.Key("error");
    PutFailure(w, *failure);
    PutIf(w, "bytes_read", record.FailureBytesRead);
  } else {
    const Probe& probe = *record.Description();
    w.Key("format");
    PutFormat(w, probe);
    w.Key("streams");
    w.BeginArray();
    for (const ProbedStream& s : probe.Streams) PutStream(w, s);
    w.EndArray();
    if (!probe.Chapters.empty()) {
      w.Key("chapters");
      w.BeginArray();
      for (const ProbedChapter& c : probe.Chapters) PutChapter(w, c);
      w.EndArray();
    }
    if (!probe.Programs.empty()) {
      w.Key("programs");
      w.BeginArray();
      for (const ProbedProgram& p : probe.Programs) PutProgram(w, p);
      w.EndArray();
    }
    if (!probe.StreamGroups.empty()) {
      w.Key("stream_groups");
      w.BeginArray();
      for (const ProbedStreamGroup& g : probe.StreamGroups) PutStreamGroup(w, g);
      w.EndArray();
    }
    PutIf(w, "bytes_read", probe.BytesRead);
  }
  if (!record.Diagnostics.empty()) {
    w.Key("diagnostics");
    w.BeginArray();
    for (const std::string& line : record.Diagnostics) w.String(line);
    w.EndArray();
  }
  if (record.Verify) {
    w.Key("verify");
    PutIntegrity(w, *record.Verify);
  } else if (record.VerifyUnchecked && record.Failure()) {
    w.Key("verify");
    w.BeginObject();
    w.Key("level");
    w.String(stream::VerifyLevelName(*record.VerifyUnchecked));
    w.Key("verdict");
    w.String("unchecked");
    w.Key("evidence");
    w.BeginArray();
    w.EndArray();
    // The failure's stage: what kept every check from the input.
    w.Key("reason");
    w.String(StageName(record.Failure()->Stage));
    w.EndObject();
  }
  PutIf(w, "crashed_pass", record.CrashedPass);
  w.Key("schema_version");
  w.Int(kScanRecordSchemaVersion);
  w.EndObject();
  // Replacement characters for text that is not UTF-8 (titles, diagnostics,
  // the path): the line stays valid whatever the input held.
  return w.TakeLine();
}

// Has the path and its change but none of the description. A file moved from a.mp4 to b.mp4 gives
// "path" b.mp4, "change" moved and "moved_from" a.mp4.
std::string ChangeRecordJsonLine(std::string_view path, PathChange change,
                                 std::string_view moved_from) {
  JsonWriter w;
  w.BeginObject();
  w.Key("path");
  w.String(path);
  if (!IsWellFormedUtf8(path)) {
    w.Key("path_base64");
    w.String(Base64(path));
  }
  w.Key("change");
  w.String(ChangeWord(change));
  // For the other changes `moved_from` is ignored, whatever it holds. As with the path, its bytes
  // follow in base64 if it is not UTF-8.
  if (change == PathChange::kMoved) {
    w.Key("moved_from");
    w.String(moved_from);
    if (!IsWellFormedUtf8(moved_from)) {
      w.Key("moved_from_base64");
      w.String(Base64(moved_from));
    }
  }
  w.Key("schema_version");
  w.Int(kScanRecordSchemaVersion);
  w.EndObject();
  return w.TakeLine();
}

}  // namespace reelsift::scan
