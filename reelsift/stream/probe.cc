#include "reelsift/stream/probe.h"

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/bprint.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
}

#include "reelsift/ffmpeg/errors.h"
#include "reelsift/ffmpeg/version_compat.h"

namespace reelsift::stream {
namespace {

// A C text FFmpeg returned, or nothing when it is null or empty.
std::optional<std::string> Text(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

std::optional<int64_t> Positive(int64_t value) {
  if (value <= 0) return std::nullopt;
  return value;
}

std::optional<int64_t> Known(int64_t time) {
  if (time == AV_NOPTS_VALUE) return std::nullopt;
  return time;
}

// A rate or time base is known only when both terms are positive; FFmpeg
// writes 0/0 (or 0/1) for "unknown".
std::optional<ffmpeg::Rational> KnownRational(AVRational r) {
  if (r.num <= 0 || r.den <= 0) return std::nullopt;
  return ffmpeg::Rational{r.num, r.den};
}

std::string TypeWord(AVMediaType type) {
  // Null for AVMEDIA_TYPE_UNKNOWN and anything out of range.
  const char* word = av_get_media_type_string(type);
  return word ? std::string(word) : std::string("unknown");
}

std::optional<std::string> Tag(const AVDictionary* metadata, const char* key) {
  const AVDictionaryEntry* entry = av_dict_get(metadata, key, nullptr, 0);
  return entry ? Text(entry->value) : std::nullopt;
}

std::optional<std::string> LayoutName(const AVChannelLayout& layout) {
  // An unspecified order carries a channel count only, which is not a layout.
  if (layout.nb_channels <= 0 || layout.order == AV_CHANNEL_ORDER_UNSPEC) return std::nullopt;
  // A growing buffer rather than av_channel_layout_describe: that one's
  // answer for the room needed counts the terminating zero in some releases
  // (6.1, 7.x) and not in others (5.1), so a sized retry could cut a long
  // custom layout short.
  AVBPrint bp;
  av_bprint_init(&bp, 0, AV_BPRINT_SIZE_UNLIMITED);
  std::optional<std::string> name;
  if (av_channel_layout_describe_bprint(&layout, &bp) >= 0 && av_bprint_is_complete(&bp)) {
    name = Text(bp.str);
  }
  av_bprint_finalize(&bp, nullptr);
  return name;
}

ProbedStream DescribeStream(const AVStream& st) {
  ProbedStream out;
  out.Index = st.index;
  const AVCodecParameters* par = st.codecpar;
  out.Type = TypeWord(par ? par->codec_type : AVMEDIA_TYPE_UNKNOWN);
  out.TimeBase = KnownRational(st.time_base);
  out.FrameRate = KnownRational(st.avg_frame_rate);
  if (!out.FrameRate) out.FrameRate = KnownRational(st.r_frame_rate);
  out.Language = Tag(st.metadata, "language");
  out.Title = Tag(st.metadata, "title");
  if (par == nullptr) return out;

  if (const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id)) {
    out.CodecName = Text(desc->name);
    out.CodecLongName = Text(desc->long_name);
  }
  if (par->profile != REELSIFT_PROFILE_UNKNOWN) {
    out.Profile = Text(avcodec_profile_name(par->codec_id, par->profile));
  }
  out.Width = Positive(par->width);
  out.Height = Positive(par->height);
  out.BitRate = Positive(par->bit_rate);
  if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->format != AV_PIX_FMT_NONE) {
    out.PixelFormat = Text(av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format)));
  }
  if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    out.SampleRate = Positive(par->sample_rate);
    out.Channels = Positive(par->ch_layout.nb_channels);
    out.ChannelLayout = LayoutName(par->ch_layout);
  }
  return out;
}

}  // namespace

Probe DescribeInput(const ffmpeg::FormatContext& fc) {
  Probe probe;
  const AVFormatContext* ctx = fc.CPtr();
  if (ctx == nullptr) return probe;
  if (ctx->iformat != nullptr) {
    probe.FormatName = Text(ctx->iformat->name).value_or(std::string());
    probe.FormatLongName = Text(ctx->iformat->long_name).value_or(std::string());
  }
  probe.DurationMicroseconds = Known(ctx->duration);
  probe.StartTimeMicroseconds = Known(ctx->start_time);
  probe.BitRate = Positive(ctx->bit_rate);
  probe.Streams.reserve(ctx->nb_streams);
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    if (ctx->streams[i] != nullptr) probe.Streams.push_back(DescribeStream(*ctx->streams[i]));
  }
  return probe;
}

base::Result<Probe> ProbeInput(const std::string& url, const ProbeOptions& options) {
  // FFmpeg takes a terminated string: a name with a zero byte in it would
  // open a shorter name, a different file.
  if (url.find('\0') != std::string::npos) {
    return ffmpeg::NewFFmpegError(AVERROR(EINVAL), "failed to open input", "OpenInput");
  }
  // A local path is named through the file protocol, so a colon in it is
  // part of the name rather than a protocol's.
  const std::string name = options.LocalOnly ? "file:" + url : url;
  std::vector<std::pair<std::string, std::string>> open_options;
  // Nested opens (playlists, concat lists, references) inherit the list.
  if (options.LocalOnly) open_options.emplace_back("protocol_whitelist", "file");

  ffmpeg::FormatContext fc;
  if (ffmpeg::Error err = fc.OpenInput(name, open_options)) return err;
  if (ffmpeg::Error err = fc.FindStreamInfo()) return err;
  return DescribeInput(fc);
}

}  // namespace reelsift::stream
