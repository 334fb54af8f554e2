#include "reelsift/stream/probe.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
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
#include <libavutil/display.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/replaygain.h>
#include <libavutil/samplefmt.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
}

#include "reelsift/ffmpeg/errors.h"
#include "reelsift/ffmpeg/version_compat.h"
#include "reelsift/stream/bitstream_headers.h"
#include "reelsift/stream/pipe_reader.h"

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

std::optional<std::string> TagValue(const AVDictionary* metadata, const char* key) {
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

// Every entry, in the dictionary's order, empty values included.
ProbedTags AllTags(const AVDictionary* metadata) {
  ProbedTags tags;
  const AVDictionaryEntry* entry = nullptr;
  while ((entry = av_dict_get(metadata, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    tags.push_back({entry->key ? entry->key : "", entry->value ? entry->value : ""});
  }
  return tags;
}

// A time in `tb` as microseconds, rounded to the nearest.
std::optional<int64_t> Microseconds(int64_t time, AVRational tb) {
  if (time == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return std::nullopt;
  return av_rescale_q(time, tb, AVRational{1, AV_TIME_BASE});
}

// A fraction whose numerator may be 0 (a luminance of 0 nits is a value).
std::optional<ffmpeg::Rational> Fraction(AVRational r) {
  if (r.den <= 0) return std::nullopt;
  return ffmpeg::Rational{r.num, r.den};
}

// A name FFmpeg gives for a value other than its "unspecified".
template <typename E>
std::optional<std::string> NameUnlessUnspecified(E value, E unspecified, const char* (*name)(E)) {
  if (value == unspecified) return std::nullopt;
  return Text(name(value));
}

std::optional<std::string> FieldOrderWord(AVFieldOrder order) {
  switch (order) {
    case AV_FIELD_PROGRESSIVE: return "progressive";
    case AV_FIELD_TT: return "tt";
    case AV_FIELD_BB: return "bb";
    case AV_FIELD_TB: return "tb";
    case AV_FIELD_BT: return "bt";
    default: return std::nullopt;
  }
}

struct NamedDisposition {
  int Flag = 0;
  const char* Name = nullptr;
};

// The flags this FFmpeg names, asked once: av_disposition_to_string walks
// its table for every bit, which was most of what describing a stream cost.
const std::vector<NamedDisposition>& NamedDispositions() {
  static const std::vector<NamedDisposition> named = [] {
    std::vector<NamedDisposition> out;
    for (int bit = 0; bit < 31; ++bit) {
      const int flag = 1 << bit;
      if (const char* name = av_disposition_to_string(flag)) out.push_back({flag, name});
    }
    return out;
  }();
  return named;
}

std::vector<ProbedDisposition> Dispositions(int disposition) {
  const std::vector<NamedDisposition>& named = NamedDispositions();
  std::vector<ProbedDisposition> out;
  out.reserve(named.size());
  for (const NamedDisposition& d : named) out.push_back({d.Name, (disposition & d.Flag) != 0});
  return out;
}

#if REELSIFT_HAS_DOVI_MD_COMPRESSION
// ffprobe's names of the metadata compression; none for a value it has no
// name for.
const char* DoviCompressionName(uint8_t compression) {
  switch (compression) {
    case AV_DOVI_COMPRESSION_NONE: return "none";
    case AV_DOVI_COMPRESSION_LIMITED: return "limited";
    case AV_DOVI_COMPRESSION_RESERVED: return "reserved";
    case AV_DOVI_COMPRESSION_EXTENDED: return "extended";
    default: return nullptr;
  }
}
#endif

void Put(ProbedSideData& sd, const char* key, SideDataValue value) {
  sd.Fields.push_back({key, std::move(value)});
}

void PutGain(ProbedSideData& sd, const char* key, int32_t gain) {
  // INT32_MIN is FFmpeg's "unknown"; the unit is 1/100000 dB.
  if (gain != INT32_MIN) Put(sd, key, static_cast<double>(gain) / 100000.0);
}

void PutPeak(ProbedSideData& sd, const char* key, uint32_t peak) {
  // 0 is FFmpeg's "unknown"; the unit is 1/100000 of full scale.
  if (peak != 0) Put(sd, key, static_cast<double>(peak) / 100000.0);
}

// The fields of one side data entry, each read only when the entry is large
// enough to hold it.
void DecodeSideData(const AVPacketSideData& in, const AVCodecParameters* par, ProbedSideData& sd) {
  const size_t size = in.size;
  const uint8_t* data = in.data;
  if (data == nullptr) return;
  switch (in.type) {
    case AV_PKT_DATA_DISPLAYMATRIX: {
      if (size < 9 * sizeof(int32_t)) return;
      int32_t matrix[9];
      std::memcpy(matrix, data, sizeof matrix);
      Put(sd, "displaymatrix", std::vector<int64_t>(matrix, matrix + 9));
      // NaN for a matrix that is no rotation: then there is none to tell.
      // Whole degrees cut toward zero, as ffprobe prints them: the 16.16
      // matrix makes 150 degrees 150.0004, and a flip -0.
      const double rotation = av_display_rotation_get(matrix);
      if (!std::isnan(rotation)) Put(sd, "rotation", static_cast<int64_t>(rotation));
      return;
    }
    case AV_PKT_DATA_STEREO3D: {
      if (size < sizeof(AVStereo3D)) return;
      const auto* stereo = reinterpret_cast<const AVStereo3D*>(data);
      if (auto name = Text(av_stereo3d_type_name(stereo->type))) Put(sd, "type", *name);
      Put(sd, "inverted", (stereo->flags & AV_STEREO3D_FLAG_INVERT) != 0);
#if REELSIFT_HAS_STEREO3D_EYES
      if (auto name = Text(av_stereo3d_view_name(stereo->view))) Put(sd, "view", *name);
      if (auto name = Text(av_stereo3d_primary_eye_name(stereo->primary_eye))) {
        Put(sd, "primary_eye", *name);
      }
      Put(sd, "baseline", static_cast<int64_t>(stereo->baseline));
      if (auto f = Fraction(stereo->horizontal_disparity_adjustment)) {
        Put(sd, "horizontal_disparity_adjustment", *f);
      }
      if (auto f = Fraction(stereo->horizontal_field_of_view)) {
        Put(sd, "horizontal_field_of_view", *f);
      }
#endif
      return;
    }
    case AV_PKT_DATA_SPHERICAL: {
      if (size < sizeof(AVSphericalMapping)) return;
      const auto* sph = reinterpret_cast<const AVSphericalMapping*>(data);
      if (auto name = Text(av_spherical_projection_name(sph->projection))) {
        Put(sd, "projection", *name);
      }
      if (sph->projection == AV_SPHERICAL_CUBEMAP) {
        Put(sd, "padding", static_cast<int64_t>(sph->padding));
      } else if (sph->projection == AV_SPHERICAL_EQUIRECTANGULAR_TILE && par != nullptr) {
        size_t left = 0, top = 0, right = 0, bottom = 0;
        av_spherical_tile_bounds(sph, par->width, par->height, &left, &top, &right, &bottom);
        Put(sd, "bound_left", static_cast<int64_t>(left));
        Put(sd, "bound_top", static_cast<int64_t>(top));
        Put(sd, "bound_right", static_cast<int64_t>(right));
        Put(sd, "bound_bottom", static_cast<int64_t>(bottom));
      }
      // 16.16 fixed point degrees.
      Put(sd, "yaw", sph->yaw / 65536.0);
      Put(sd, "pitch", sph->pitch / 65536.0);
      Put(sd, "roll", sph->roll / 65536.0);
      return;
    }
    case AV_PKT_DATA_MASTERING_DISPLAY_METADATA: {
      if (size < sizeof(AVMasteringDisplayMetadata)) return;
      const auto* m = reinterpret_cast<const AVMasteringDisplayMetadata*>(data);
      auto put = [&sd](const char* key, AVRational r) {
        if (auto f = Fraction(r)) Put(sd, key, *f);
      };
      if (m->has_primaries) {
        put("red_x", m->display_primaries[0][0]);
        put("red_y", m->display_primaries[0][1]);
        put("green_x", m->display_primaries[1][0]);
        put("green_y", m->display_primaries[1][1]);
        put("blue_x", m->display_primaries[2][0]);
        put("blue_y", m->display_primaries[2][1]);
        put("white_point_x", m->white_point[0]);
        put("white_point_y", m->white_point[1]);
      }
      if (m->has_luminance) {
        put("min_luminance", m->min_luminance);
        put("max_luminance", m->max_luminance);
      }
      return;
    }
    case AV_PKT_DATA_CONTENT_LIGHT_LEVEL: {
      if (size < sizeof(AVContentLightMetadata)) return;
      const auto* light = reinterpret_cast<const AVContentLightMetadata*>(data);
      Put(sd, "max_content", static_cast<int64_t>(light->MaxCLL));
      Put(sd, "max_average", static_cast<int64_t>(light->MaxFALL));
      return;
    }
    case AV_PKT_DATA_DOVI_CONF: {
      if (size < sizeof(AVDOVIDecoderConfigurationRecord)) return;
      const auto* dovi = reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(data);
      Put(sd, "dv_version_major", static_cast<int64_t>(dovi->dv_version_major));
      Put(sd, "dv_version_minor", static_cast<int64_t>(dovi->dv_version_minor));
      Put(sd, "dv_profile", static_cast<int64_t>(dovi->dv_profile));
      Put(sd, "dv_level", static_cast<int64_t>(dovi->dv_level));
      Put(sd, "rpu_present_flag", dovi->rpu_present_flag != 0);
      Put(sd, "el_present_flag", dovi->el_present_flag != 0);
      Put(sd, "bl_present_flag", dovi->bl_present_flag != 0);
      Put(sd, "dv_bl_signal_compatibility_id",
          static_cast<int64_t>(dovi->dv_bl_signal_compatibility_id));
#if REELSIFT_HAS_DOVI_MD_COMPRESSION
      if (const char* name = DoviCompressionName(dovi->dv_md_compression)) {
        Put(sd, "dv_md_compression", std::string(name));
      }
#endif
      return;
    }
    case AV_PKT_DATA_CPB_PROPERTIES: {
      if (size < sizeof(AVCPBProperties)) return;
      const auto* cpb = reinterpret_cast<const AVCPBProperties*>(data);
      // 0 is "unknown" for the rates and the size, UINT64_MAX for the delay.
      if (cpb->max_bitrate > 0) Put(sd, "max_bitrate", static_cast<int64_t>(cpb->max_bitrate));
      if (cpb->min_bitrate > 0) Put(sd, "min_bitrate", static_cast<int64_t>(cpb->min_bitrate));
      if (cpb->avg_bitrate > 0) Put(sd, "avg_bitrate", static_cast<int64_t>(cpb->avg_bitrate));
      if (cpb->buffer_size > 0) Put(sd, "buffer_size", static_cast<int64_t>(cpb->buffer_size));
      if (cpb->vbv_delay != UINT64_MAX && cpb->vbv_delay <= INT64_MAX) {
        Put(sd, "vbv_delay", static_cast<int64_t>(cpb->vbv_delay));
      }
      return;
    }
    case AV_PKT_DATA_REPLAYGAIN: {
      if (size < sizeof(AVReplayGain)) return;
      const auto* gain = reinterpret_cast<const AVReplayGain*>(data);
      PutGain(sd, "track_gain", gain->track_gain);
      PutPeak(sd, "track_peak", gain->track_peak);
      PutGain(sd, "album_gain", gain->album_gain);
      PutPeak(sd, "album_peak", gain->album_peak);
      return;
    }
    case AV_PKT_DATA_AUDIO_SERVICE_TYPE: {
      if (size < sizeof(int32_t)) return;
      int32_t type = 0;
      std::memcpy(&type, data, sizeof type);
      Put(sd, "service_type", static_cast<int64_t>(type));
      return;
    }
    case AV_PKT_DATA_MPEGTS_STREAM_ID:
      if (size >= 1) Put(sd, "id", static_cast<int64_t>(data[0]));
      return;
    case AV_PKT_DATA_AFD:
      if (size >= 1) Put(sd, "active_format", static_cast<int64_t>(data[0]));
      return;
    default: return;
  }
}

std::vector<ProbedSideData> SideData(const AVStream& st) {
  std::vector<ProbedSideData> out;
  for (const AVPacketSideData& in : ffmpeg::compat::StreamSideData(st)) {
    ProbedSideData sd;
    const char* name = av_packet_side_data_name(in.type);
    sd.Type = name ? name : "unknown";
    DecodeSideData(in, st.codecpar, sd);
    out.push_back(std::move(sd));
  }
  return out;
}

ProbedStream DescribeStream(const AVFormatContext& ctx, const AVStream& st) {
  ProbedStream out;
  out.Index = st.index;
  const AVCodecParameters* par = st.codecpar;
  out.Type = TypeWord(par ? par->codec_type : AVMEDIA_TYPE_UNKNOWN);
  out.TimeBase = KnownRational(st.time_base);
  out.FrameRate = KnownRational(st.avg_frame_rate);
  if (!out.FrameRate) out.FrameRate = KnownRational(st.r_frame_rate);
  out.RFrameRate = KnownRational(st.r_frame_rate);
  out.AvgFrameRate = KnownRational(st.avg_frame_rate);
  // FFmpeg keeps a 32-bit container id (an MP4 track ID up to 0xffffffff)
  // in an int; ffprobe prints it unsigned.
  if (ctx.iformat != nullptr && (ctx.iformat->flags & AVFMT_SHOW_IDS) != 0) {
    out.Id = static_cast<uint32_t>(st.id);
  }
  out.StartPts = Known(st.start_time);
  out.StartTimeMicroseconds = Microseconds(st.start_time, st.time_base);
  out.DurationTs = Known(st.duration);
  out.DurationMicroseconds = Microseconds(st.duration, st.time_base);
  out.NbFrames = Positive(st.nb_frames);
  out.Dispositions = Dispositions(st.disposition);
  out.Tags = AllTags(st.metadata);
  out.SideData = SideData(st);
  out.Language = TagValue(st.metadata, "language");
  out.Title = TagValue(st.metadata, "title");
  if (par == nullptr) return out;

  if (const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id)) {
    out.CodecName = Text(desc->name);
    out.CodecLongName = Text(desc->long_name);
  }
  if (par->profile != REELSIFT_PROFILE_UNKNOWN) {
    // A profile FFmpeg has no name for (VP8's, JPEG 2000's) is its number,
    // as ffprobe prints it.
    out.Profile = Text(avcodec_profile_name(par->codec_id, par->profile));
    if (!out.Profile) out.Profile = std::to_string(par->profile);
  }
  out.Width = Positive(par->width);
  out.Height = Positive(par->height);
  out.BitRate = Positive(par->bit_rate);
  if (par->codec_tag != 0) {
    out.CodecTag = par->codec_tag;
    char fourcc[AV_FOURCC_MAX_STRING_SIZE] = {};
    out.CodecTagString = Text(av_fourcc_make_string(fourcc, par->codec_tag));
  }
  out.BitsPerRawSample = Positive(par->bits_per_raw_sample);
  out.ExtradataSize = Positive(par->extradata_size);
  if (par->level != REELSIFT_LEVEL_UNKNOWN) out.Level = par->level;
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    if (par->format != AV_PIX_FMT_NONE) {
      out.PixelFormat = Text(av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format)));
    }
    out.HasBFrames = par->video_delay;
    // FFmpeg's choice between the container's and the codec's ratio; it
    // reads both and changes neither.
    const AVRational sar = av_guess_sample_aspect_ratio(const_cast<AVFormatContext*>(&ctx),
                                                        const_cast<AVStream*>(&st), nullptr);
    out.SampleAspectRatio = KnownRational(sar);
    if (out.SampleAspectRatio && par->width > 0 && par->height > 0) {
      AVRational dar{0, 0};
      if (av_reduce(&dar.num, &dar.den, int64_t{par->width} * sar.num,
                    int64_t{par->height} * sar.den, 1024 * 1024) >= 0) {
        out.DisplayAspectRatio = KnownRational(dar);
      }
    }
    out.ColorRange =
        NameUnlessUnspecified(par->color_range, AVCOL_RANGE_UNSPECIFIED, av_color_range_name);
    out.ColorSpace =
        NameUnlessUnspecified(par->color_space, AVCOL_SPC_UNSPECIFIED, av_color_space_name);
    out.ColorTransfer =
        NameUnlessUnspecified(par->color_trc, AVCOL_TRC_UNSPECIFIED, av_color_transfer_name);
    out.ColorPrimaries =
        NameUnlessUnspecified(par->color_primaries, AVCOL_PRI_UNSPECIFIED, av_color_primaries_name);
    out.ChromaLocation = NameUnlessUnspecified(par->chroma_location, AVCHROMA_LOC_UNSPECIFIED,
                                               av_chroma_location_name);
    out.FieldOrder = FieldOrderWord(par->field_order);
  }
  if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    out.SampleRate = Positive(par->sample_rate);
    out.Channels = Positive(par->ch_layout.nb_channels);
    out.ChannelLayout = LayoutName(par->ch_layout);
    if (par->format != AV_SAMPLE_FMT_NONE) {
      out.SampleFormat = Text(av_get_sample_fmt_name(static_cast<AVSampleFormat>(par->format)));
    }
    out.BitsPerSample = Positive(av_get_bits_per_sample(par->codec_id));
    out.InitialPadding = Positive(par->initial_padding);
  }
  return out;
}

ProbedChapter DescribeChapter(const AVChapter& ch) {
  ProbedChapter out;
  out.Id = ch.id;
  out.TimeBase = KnownRational(ch.time_base);
  out.Start = Known(ch.start);
  out.End = Known(ch.end);
  out.StartTimeMicroseconds = Microseconds(ch.start, ch.time_base);
  out.EndTimeMicroseconds = Microseconds(ch.end, ch.time_base);
  out.Tags = AllTags(ch.metadata);
  return out;
}

ProbedProgram DescribeProgram(const AVProgram& prog) {
  ProbedProgram out;
  out.ProgramId = prog.id;
  out.ProgramNum = prog.program_num;
  // Negative is FFmpeg's "no such PID".
  if (prog.pmt_pid >= 0) out.PmtPid = prog.pmt_pid;
  if (prog.pcr_pid >= 0) out.PcrPid = prog.pcr_pid;
  for (unsigned i = 0; prog.stream_index != nullptr && i < prog.nb_stream_indexes; ++i) {
    out.StreamIndexes.push_back(prog.stream_index[i]);
  }
  out.Tags = AllTags(prog.metadata);
  return out;
}

#if REELSIFT_HAS_STREAM_GROUPS
ProbedStreamGroup DescribeStreamGroup(const AVFormatContext& ctx, const AVStreamGroup& group) {
  ProbedStreamGroup out;
  out.Index = group.index;
  // A 64-bit id; ffprobe prints it unsigned too.
  if (ctx.iformat != nullptr && (ctx.iformat->flags & AVFMT_SHOW_IDS) != 0) {
    out.Id = static_cast<int64_t>(group.id);
  }
  if (group.type != AV_STREAM_GROUP_PARAMS_NONE) {
    out.Type = Text(avformat_stream_group_name(group.type));
  }
  out.Dispositions = Dispositions(group.disposition);
  out.Tags = AllTags(group.metadata);
  for (unsigned i = 0; group.streams != nullptr && i < group.nb_streams; ++i) {
    if (group.streams[i] != nullptr) out.StreamIndexes.push_back(group.streams[i]->index);
  }
  return out;
}
#endif

// An integer the demuxer exports under `name`, when it has one.
std::optional<int64_t> ExportedInt(const AVFormatContext& ctx, const char* name) {
  if (ctx.iformat == nullptr || ctx.iformat->priv_class == nullptr || ctx.priv_data == nullptr) {
    return std::nullopt;
  }
  const AVOption* opt = av_opt_find(ctx.priv_data, name, nullptr, 0, 0);
  if (opt == nullptr || (opt->flags & AV_OPT_FLAG_EXPORT) == 0) return std::nullopt;
  int64_t value = 0;
  if (av_opt_get_int(ctx.priv_data, name, 0, &value) < 0) return std::nullopt;
  return value;
}

std::optional<DurationSource> DurationFrom(AVDurationEstimationMethod method) {
  switch (method) {
    case AVFMT_DURATION_FROM_PTS: return DurationSource::kPts;
    case AVFMT_DURATION_FROM_STREAM: return DurationSource::kStream;
    case AVFMT_DURATION_FROM_BITRATE: return DurationSource::kBitrate;
  }
  return std::nullopt;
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
  probe.ProbeScore = Positive(ctx->probe_score);
  if (probe.DurationMicroseconds)
    probe.DurationFrom = DurationFrom(ctx->duration_estimation_method);
  probe.Tags = AllTags(ctx->metadata);
  probe.Streams.reserve(ctx->nb_streams);
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    if (ctx->streams[i] != nullptr) probe.Streams.push_back(DescribeStream(*ctx, *ctx->streams[i]));
  }
  for (unsigned i = 0; ctx->chapters != nullptr && i < ctx->nb_chapters; ++i) {
    if (ctx->chapters[i] != nullptr) probe.Chapters.push_back(DescribeChapter(*ctx->chapters[i]));
  }
  for (unsigned i = 0; ctx->programs != nullptr && i < ctx->nb_programs; ++i) {
    if (ctx->programs[i] != nullptr) probe.Programs.push_back(DescribeProgram(*ctx->programs[i]));
  }
#if REELSIFT_HAS_STREAM_GROUPS
  for (unsigned i = 0; ctx->stream_groups != nullptr && i < ctx->nb_stream_groups; ++i) {
    if (ctx->stream_groups[i] != nullptr) {
      probe.StreamGroups.push_back(DescribeStreamGroup(*ctx, *ctx->stream_groups[i]));
    }
  }
#endif
  probe.TsId = ExportedInt(*ctx, "ts_id");
  probe.TsPacketSize = ExportedInt(*ctx, "ts_packetsize");
  probe.MissingStreams = ExportedInt(*ctx, "missing_streams");
  return probe;
}

namespace {

// The demuxer options of every probe. scan_all_pmts is the MPEG-TS
// demuxer's alone (no other takes it): as ffprobe and ffmpeg do, the probe
// waits for the streams of every program, also those whose PMT comes after
// the first programs' ones, rather than only for those the first PAT names.
std::vector<std::pair<std::string, std::string>> DemuxerOptions() {
  return {{"scan_all_pmts", "1"}};
}

// Back to the start after a frame pass; false where the input cannot seek.
bool RewindForHeaders(ffmpeg::FormatContext& fc) {
  const int64_t start = fc.StartTime();
  return !fc.Seek(-1, start == AV_NOPTS_VALUE ? 0 : start, AVSEEK_FLAG_BACKWARD);
}

int CheckInterrupt(void* opaque) {
  const auto* interrupt = static_cast<const std::function<bool()>*>(opaque);
  return (*interrupt)() ? 1 : 0;
}

void WatchInterrupt(ffmpeg::FormatContext& fc, const std::function<bool()>& interrupt) {
  if (interrupt) {
    fc.SetInterruptCallback(&CheckInterrupt, const_cast<std::function<bool()>*>(&interrupt));
  }
}

// The description of an opened and probed input, with the frame facts when
// asked for and the bytes read.
Probe DescribeOpened(ffmpeg::FormatContext& fc, const ProbeOptions& options,
                     const std::string& local_path) {
  Probe probe = DescribeInput(fc);
  // The first packets come from what the probe buffered, or from the frame
  // pass, which shows the header reader every packet it reads; only where
  // that pass left a stream without the packets it needs are they read again
  // from the start, where the input can seek.
  HeaderFactsReader headers(fc.CPtr());
  const bool pass = options.Frames || options.Verify != VerifyLevel::kNone;
  if (!pass) ReadHeaderPackets(fc, headers);
  if (pass) {
    std::optional<IntegrityWatch> watch;
    if (options.Verify != VerifyLevel::kNone)
      watch.emplace(fc, local_path, options.Verify, options.DecodeThreads);
    std::vector<FrameFacts> facts = CountFrames(
        fc, FrameFactsOptions{.Keyframes = options.Keyframes,
                              .Watcher = watch ? &*watch : nullptr,
                              .Seen = [&headers](const AVPacket& p) { headers.Take(p); }});
    if (watch) {
      probe.Verify = watch->Judge(facts);
      probe.Verify->Level = options.Verify;
    }
    for (ProbedStream& s : probe.Streams) {
      if (s.Index >= 0 && static_cast<size_t>(s.Index) < facts.size()) {
        s.Frames = facts[static_cast<size_t>(s.Index)];
      }
    }
    if (headers.WantsPackets() && RewindForHeaders(fc)) ReadHeaderPackets(fc, headers);
  }
  std::vector<HeaderFacts> header_facts = headers.Facts();
  for (ProbedStream& s : probe.Streams) {
    if (s.Index >= 0 && static_cast<size_t>(s.Index) < header_facts.size()) {
      s.Headers = std::move(header_facts[static_cast<size_t>(s.Index)]);
    }
  }
  if (options.FirstFrame) {
    // From the start, where the input can seek back to it after the
    // packets read above; elsewhere the record says no frame was decoded.
    std::vector<std::optional<FirstFrameFacts>> first;
    if (RewindForHeaders(fc)) first = DecodeFirstFrames(fc);
    for (ProbedStream& s : probe.Streams) {
      if (s.Type != "video") continue;
      const auto at = static_cast<size_t>(s.Index);
      if (first.empty()) {
        s.FirstFrame = FirstFrameFacts{};
      } else if (s.Index >= 0 && at < first.size() && first[at]) {
        s.FirstFrame = std::move(first[at]);
      }
    }
  }
  probe.BytesRead = fc.BytesRead();
  return probe;
}

}  // namespace

base::Result<Probe> ProbeInput(const std::string& url, const ProbeOptions& options) {
  std::optional<int64_t> bytes_read;
  return ProbeInput(url, options, bytes_read);
}

base::Result<Probe> ProbeInput(const std::string& url, const ProbeOptions& options,
                               std::optional<int64_t>& bytes_read) {
  return ProbeInput(url, options, bytes_read, {});
}

base::Result<Probe> ProbeInput(const std::string& url, const ProbeOptions& options,
                               std::optional<int64_t>& bytes_read,
                               const std::function<bool()>& interrupt) {
  bytes_read.reset();
  // FFmpeg takes a terminated string: a name with a zero byte in it would
  // open a shorter name, a different file.
  if (url.find('\0') != std::string::npos) {
    return ffmpeg::NewFFmpegError(AVERROR(EINVAL), "failed to open input", "OpenInput");
  }
  // A local path is named through the file protocol, so a colon in it is
  // part of the name rather than a protocol's.
  const std::string name = options.LocalOnly ? "file:" + url : url;
  std::vector<std::pair<std::string, std::string>> open_options = DemuxerOptions();
  // Nested opens (playlists, concat lists, references) inherit the list.
  if (options.LocalOnly) open_options.emplace_back("protocol_whitelist", "file");

  ffmpeg::FormatContext fc;
  fc.KeepInputIO();
  if (options.LocalOnly && options.OpenedFile >= 0) {
    fc.OpenInputIOFrom("file:/proc/self/fd/" + std::to_string(options.OpenedFile));
  }
  WatchInterrupt(fc, interrupt);
  if (ffmpeg::Error err = fc.OpenInput(name, open_options)) {
    bytes_read = fc.BytesRead();
    return err;
  }
  if (ffmpeg::Error err = fc.FindStreamInfo()) {
    bytes_read = fc.BytesRead();
    return err;
  }
  Probe probe = DescribeOpened(fc, options, options.LocalOnly ? url : std::string());
  bytes_read = probe.BytesRead;
  return probe;
}

base::Result<Probe> ProbeSource(base::ByteSource& source, const ProbeOptions& options) {
  std::optional<int64_t> bytes_read;
  return ProbeSource(source, options, bytes_read);
}

base::Result<Probe> ProbeSource(base::ByteSource& source, const ProbeOptions& options,
                                std::optional<int64_t>& bytes_read) {
  return ProbeSource(source, options, bytes_read, {});
}

base::Result<Probe> ProbeSource(base::ByteSource& source, const ProbeOptions& options,
                                std::optional<int64_t>& bytes_read,
                                const std::function<bool()>& interrupt) {
  bytes_read.reset();
  // The bridge outlives the context reading through it: declared first,
  // destroyed last.
  std::unique_ptr<pipeReader> bridge = newPipeReader(source);
  ffmpeg::FormatContext fc = ffmpeg::AllocFormatContext();
  auto blame = [&bridge, &bytes_read](base::Error err) {
    bytes_read = bridge->BytesRead();
    base::Error own = bridge->Error();
    return own ? own : err;
  };
  if (base::Error err = bridge->AttachTo(fc)) return err;
  WatchInterrupt(fc, interrupt);
  if (ffmpeg::Error err = fc.OpenInput(bridge->URL(), DemuxerOptions())) return blame(err);
  if (ffmpeg::Error err = fc.FindStreamInfo()) return blame(err);
  Probe probe = DescribeOpened(fc, options, std::string());
  fc.Free();
  bytes_read = probe.BytesRead;
  if (base::Error own = bridge->Error()) return own;
  return probe;
}

}  // namespace reelsift::stream
