#ifndef REELSIFT_FFMPEG_VERSION_COMPAT_H_
#define REELSIFT_FFMPEG_VERSION_COMPAT_H_

// Every difference between the FFmpeg releases we build against (5.1, the 6
// series, 7.x) is settled here and nowhere else.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/version.h>
}

#include <cstdint>
#include <span>

// The "profile unknown" value: AV_PROFILE_UNKNOWN from 6.1 on, the older
// FF_PROFILE_UNKNOWN (deprecated in 7.x) before. Both are -99.
#if defined(AV_PROFILE_UNKNOWN)
#define REELSIFT_PROFILE_UNKNOWN AV_PROFILE_UNKNOWN
#else
#define REELSIFT_PROFILE_UNKNOWN FF_PROFILE_UNKNOWN
#endif

// The "level unknown" value, likewise renamed in 6.1.
#if defined(AV_LEVEL_UNKNOWN)
#define REELSIFT_LEVEL_UNKNOWN AV_LEVEL_UNKNOWN
#else
#define REELSIFT_LEVEL_UNKNOWN FF_LEVEL_UNKNOWN
#endif

// The 6 series and earlier still carry `channels` and `channel_layout` beside
// `ch_layout` in AVCodecParameters; 7.0 removed them.
#if defined(FF_API_OLD_CHANNEL_LAYOUT) && FF_API_OLD_CHANNEL_LAYOUT
#define REELSIFT_HAS_OLD_CHANNEL_FIELDS 1
#else
#define REELSIFT_HAS_OLD_CHANNEL_FIELDS 0
#endif

// avcodec_close is deprecated in 7.x and gone once FF_API_AVCODEC_CLOSE is 0.
#if !defined(FF_API_AVCODEC_CLOSE) || FF_API_AVCODEC_CLOSE
#define REELSIFT_HAS_AVCODEC_CLOSE 1
#else
#define REELSIFT_HAS_AVCODEC_CLOSE 0
#endif

// A stream's side data (display matrix, HDR metadata, ...) moved from
// AVStream.side_data to AVCodecParameters.coded_side_data in lavc 60.30.100
// (6.1); the old field is deprecated there and gone in 7.x.
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
#define REELSIFT_SIDE_DATA_IN_CODECPAR 1
#else
#define REELSIFT_SIDE_DATA_IN_CODECPAR 0
#endif

// AVStereo3D's primary eye, baseline, horizontal disparity adjustment and
// field of view, and names for its view and eye, from lavu 59.24.100 (7.1).
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(59, 24, 100)
#define REELSIFT_HAS_STEREO3D_EYES 1
#else
#define REELSIFT_HAS_STEREO3D_EYES 0
#endif

// Stream groups (AVFormatContext.stream_groups: IAMF, HEIF tile grids) with
// their disposition and avformat_stream_group_name, from lavf 60.24.100
// (7.0); 6.1 has none.
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 24, 100)
#define REELSIFT_HAS_STREAM_GROUPS 1
#else
#define REELSIFT_HAS_STREAM_GROUPS 0
#endif

// av_dynamic_hdr_plus_from_t35 (HDR10+ metadata from its T.35 message)
// arrived in lavu 58.5.100 (6.1 has it, 5.1 not).
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 5, 100)
#define REELSIFT_HAS_HDR_PLUS_FROM_T35 1
#else
#define REELSIFT_HAS_HDR_PLUS_FROM_T35 0
#endif

// The Dolby Vision configuration record's dv_md_compression arrived in
// lavu 59.30.100 (7.1).
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(59, 30, 100)
#define REELSIFT_HAS_DOVI_MD_COMPRESSION 1
#else
#define REELSIFT_HAS_DOVI_MD_COMPRESSION 0
#endif

namespace reelsift::ffmpeg::compat {

// The side data the demuxer exported for the stream.
inline std::span<const AVPacketSideData> StreamSideData(const AVStream& st) noexcept {
#if REELSIFT_SIDE_DATA_IN_CODECPAR
  if (st.codecpar == nullptr || st.codecpar->coded_side_data == nullptr) return {};
  return {st.codecpar->coded_side_data, static_cast<size_t>(st.codecpar->nb_coded_side_data)};
#else
  if (st.side_data == nullptr || st.nb_side_data <= 0) return {};
  return {st.side_data, static_cast<size_t>(st.nb_side_data)};
#endif
}

// Audio channel count of the parameters.
inline int64_t ChannelCount(const AVCodecParameters& par) noexcept {
#if REELSIFT_HAS_OLD_CHANNEL_FIELDS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return par.channels;
#pragma GCC diagnostic pop
#else
  return par.ch_layout.nb_channels;
#endif
}

// Channel mask in FFmpeg's native order; 0 when none is given (and, without
// the old field, when the layout is not in native order).
inline uint64_t ChannelMask(const AVCodecParameters& par) noexcept {
#if REELSIFT_HAS_OLD_CHANNEL_FIELDS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return par.channel_layout;
#pragma GCC diagnostic pop
#else
  return par.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par.ch_layout.u.mask : 0;
#endif
}

// Closes a codec context where FFmpeg still has a separate close step;
// elsewhere avcodec_free_context does all of it.
inline void CloseCodecContext([[maybe_unused]] AVCodecContext* ctx) noexcept {
#if REELSIFT_HAS_AVCODEC_CLOSE
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  avcodec_close(ctx);
#pragma GCC diagnostic pop
#endif
}

}  // namespace reelsift::ffmpeg::compat

#endif  // REELSIFT_FFMPEG_VERSION_COMPAT_H_
