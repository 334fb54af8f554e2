#include "reelsift/stream/scan_record.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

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

Json RationalJson(const ffmpeg::Rational& r) { return Json{{"num", r.num}, {"den", r.den}}; }

template <typename T>
void PutIf(Json& obj, const char* key, const std::optional<T>& value) {
  if (value) obj[key] = *value;
}

void PutIf(Json& obj, const char* key, const std::optional<ffmpeg::Rational>& value) {
  if (value) obj[key] = RationalJson(*value);
}

void PutIf(Json& obj, const char* key, const std::optional<std::string>& value) {
  if (value && !value->empty()) obj[key] = *value;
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
  return obj;
}

Json FormatJson(const Probe& p) {
  Json obj = Json::object();
  obj["name"] = p.FormatName;
  if (!p.FormatLongName.empty()) obj["long_name"] = p.FormatLongName;
  PutIf(obj, "duration_us", p.DurationMicroseconds);
  PutIf(obj, "start_time_us", p.StartTimeMicroseconds);
  PutIf(obj, "bit_rate", p.BitRate);
  return obj;
}

Json FailureJson(const ScanFailure& f) {
  Json obj = Json::object();
  obj["stage"] = StageName(f.Stage);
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
  if (ff == nullptr) return ScanFailure{FailureStage::kProbe, std::nullopt, err.Text()};
  ScanFailure failure;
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
  if (!IsUtf8(record.Path)) line["path_base64"] = Base64(record.Path);
  PutIf(line, "size", record.Size);
  if (record.Failure) {
    line["error"] = FailureJson(*record.Failure);
  } else if (record.Description) {
    line["format"] = FormatJson(*record.Description);
    Json streams = Json::array();
    for (const ProbedStream& s : record.Description->Streams) streams.push_back(StreamJson(s));
    line["streams"] = std::move(streams);
  } else {
    line["error"] = FailureJson(ScanFailure{FailureStage::kProbe, std::nullopt, "no description"});
  }
  if (!record.Diagnostics.empty()) line["diagnostics"] = record.Diagnostics;
  // Replacement characters for text that is not UTF-8 (titles, diagnostics,
  // the path): the line stays valid whatever the input held.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  return text;
}

}  // namespace reelsift::stream
