#ifndef REELSIFT_TESTS_FFMPEG_VERSION_COMPAT_TESTING_H_
#define REELSIFT_TESTS_FFMPEG_VERSION_COMPAT_TESTING_H_

// The tests' side of reelsift/ffmpeg/version_compat.h: where a test has to
// know which FFmpeg it runs on (to fill fields a release still has, or to
// expect what it does), it asks here, so the switches stay in these two
// headers and the version matrix compiles every one of them.

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <bit>
#include <cstdint>
#include <initializer_list>

#include "reelsift/ffmpeg/version_compat.h"

namespace reelsift::ffmpeg::compat::testing {

// Whether CloseCodecContext closes the codec; where avcodec_close is gone it
// leaves that to avcodec_free_context.
inline constexpr bool kCloseClosesCodec = REELSIFT_HAS_AVCODEC_CLOSE != 0;

// Copies par.ch_layout into the old channels/channel_layout fields where this
// FFmpeg still has them, as its demuxers do: the mask only for a
// native-order layout, 0 for any other order.
inline void SyncOldChannelFields([[maybe_unused]] AVCodecParameters& par) noexcept {
#if REELSIFT_HAS_OLD_CHANNEL_FIELDS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  par.channels = par.ch_layout.nb_channels;
  par.channel_layout = par.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par.ch_layout.u.mask : 0;
#pragma GCC diagnostic pop
#endif
}

// The setters below give `par` a layout the way a demuxer of this release
// would leave it, old fields included. False when FFmpeg refuses or runs out
// of memory.

// A native-order layout from its mask.
inline bool SetNativeLayout(AVCodecParameters& par, uint64_t mask) noexcept {
  av_channel_layout_uninit(&par.ch_layout);
  if (av_channel_layout_from_mask(&par.ch_layout, mask) != 0) return false;
  SyncOldChannelFields(par);
  return true;
}

// A channel count without a layout (FFmpeg's unspecified order).
inline void SetUnspecifiedLayout(AVCodecParameters& par, int count) noexcept {
  av_channel_layout_uninit(&par.ch_layout);
  par.ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
  par.ch_layout.nb_channels = count;
  SyncOldChannelFields(par);
}

// A custom-order layout: the channels in the order given. Its channel map
// lives in the same union as a native layout's mask.
inline bool SetCustomLayout(AVCodecParameters& par,
                            std::initializer_list<AVChannel> channels) noexcept {
  av_channel_layout_uninit(&par.ch_layout);
  auto* map = static_cast<AVChannelCustom*>(av_calloc(channels.size(), sizeof(AVChannelCustom)));
  if (map == nullptr) return false;
  int i = 0;
  for (AVChannel ch : channels) map[i++].id = ch;
  par.ch_layout.order = AV_CHANNEL_ORDER_CUSTOM;
  par.ch_layout.nb_channels = i;
  par.ch_layout.u.map = map;
  SyncOldChannelFields(par);
  return true;
}

// An ambisonic layout of the given order, followed by the non-diegetic
// channels of `extra_mask`, which FFmpeg keeps in the union's mask member.
inline void SetAmbisonicLayout(AVCodecParameters& par, int order, uint64_t extra_mask) noexcept {
  av_channel_layout_uninit(&par.ch_layout);
  par.ch_layout.order = AV_CHANNEL_ORDER_AMBISONIC;
  par.ch_layout.nb_channels = (order + 1) * (order + 1) + std::popcount(extra_mask);
  par.ch_layout.u.mask = extra_mask;
  SyncOldChannelFields(par);
}

}  // namespace reelsift::ffmpeg::compat::testing

#endif  // REELSIFT_TESTS_FFMPEG_VERSION_COMPAT_TESTING_H_
