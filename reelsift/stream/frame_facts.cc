#include "reelsift/stream/frame_facts.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "reelsift/ffmpeg/packet.h"

namespace reelsift::stream {
namespace {

// The facts of one stream while the pass is on.
struct Tally {
  FrameFacts facts;
  AVRational time_base{0, 1};
  bool video = false;
  std::optional<int64_t> first_duration;
  int64_t last_pts_duration = 0;  // of the packet with the largest pts
  int64_t gop = 0;                // packets of the GOP under way; 0 before a keyframe
};

void CloseGop(Tally& t) {
  if (t.gop <= 0) return;
  if (!t.facts.GopMin || t.gop < *t.facts.GopMin) t.facts.GopMin = t.gop;
  if (!t.facts.GopMax || t.gop > *t.facts.GopMax) t.facts.GopMax = t.gop;
}

void Count(Tally& t, const AVPacket& pkt) {
  FrameFacts& f = t.facts;
  ++f.Packets;
  if (pkt.size > 0) {
    f.Bytes += pkt.size;
  } else {
    ++f.EmptyPackets;
  }
  const bool key = (pkt.flags & AV_PKT_FLAG_KEY) != 0;
  const bool discard = (pkt.flags & AV_PKT_FLAG_DISCARD) != 0;
  if (key) ++f.Keyframes;
  if (discard) ++f.DiscardedPackets;
  if (pkt.duration > 0) {
    if (!t.first_duration) {
      t.first_duration = pkt.duration;
      f.VariableDurations = false;
    } else if (pkt.duration != *t.first_duration) {
      f.VariableDurations = true;
    }
  }
  if (pkt.pts != AV_NOPTS_VALUE && !discard) {
    if (!f.FirstPts || pkt.pts < *f.FirstPts) f.FirstPts = pkt.pts;
    if (!f.LastPts || pkt.pts > *f.LastPts) {
      f.LastPts = pkt.pts;
      t.last_pts_duration = pkt.duration > 0 ? pkt.duration : 0;
    }
  }
  if (t.video) {
    if (key) {
      CloseGop(t);
      t.gop = 1;
    } else if (t.gop > 0) {
      ++t.gop;
    }
  }
}

std::optional<int64_t> Microseconds(const std::optional<int64_t>& time, AVRational tb) {
  if (!time || tb.num <= 0 || tb.den <= 0) return std::nullopt;
  return av_rescale_q(*time, tb, AVRational{1, AV_TIME_BASE});
}

FrameFacts Finish(Tally& t) {
  CloseGop(t);
  FrameFacts& f = t.facts;
  f.FirstPtsMicroseconds = Microseconds(f.FirstPts, t.time_base);
  f.LastPtsMicroseconds = Microseconds(f.LastPts, t.time_base);
  int64_t end = 0;
  int64_t span = 0;
  // Hostile timestamps can be anywhere in int64: no span rather than a
  // wrapped one.
  if (f.FirstPts && f.LastPts && !__builtin_add_overflow(*f.LastPts, t.last_pts_duration, &end) &&
      !__builtin_sub_overflow(end, *f.FirstPts, &span)) {
    f.SpanTs = span;
    f.SpanMicroseconds = Microseconds(span, t.time_base);
    int64_t bits = 0;
    int64_t per = 0;
    if (span > 0 && t.time_base.num > 0 && t.time_base.den > 0 &&
        !__builtin_mul_overflow(f.Bytes, int64_t{8}, &bits) &&
        !__builtin_mul_overflow(span, int64_t{t.time_base.num}, &per)) {
      // bits / (span * num / den) seconds, rounded to the nearest.
      f.BitRate = av_rescale(bits, t.time_base.den, per);
    }
  }
  return f;
}

}  // namespace

std::vector<FrameFacts> CountFrames(ffmpeg::FormatContext& fc) {
  const AVFormatContext* ctx = fc.CPtr();
  if (ctx == nullptr) return {};
  std::vector<Tally> tallies(ctx->nb_streams);
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* st = ctx->streams[i];
    if (st == nullptr) continue;
    tallies[i].time_base = st->time_base;
    tallies[i].video = st->codecpar != nullptr && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
  }
  ffmpeg::Packet pkt = ffmpeg::AllocPacket();
  bool complete = true;
  for (;;) {
    if (ffmpeg::Error err = fc.ReadPacket(pkt)) {
      const auto* ff = err.As<ffmpeg::FFmpegError>();
      complete = ff != nullptr && ff->Code() == AVERROR_EOF;
      break;
    }
    const int index = pkt.CPtr()->stream_index;
    // A stream the demuxer added while reading has no tally: the record
    // lists the streams known after the probe.
    if (index >= 0 && static_cast<size_t>(index) < tallies.size()) {
      Count(tallies[static_cast<size_t>(index)], *pkt.CPtr());
    }
    pkt.Unref();
  }
  std::vector<FrameFacts> out;
  out.reserve(tallies.size());
  for (Tally& t : tallies) {
    t.facts.Complete = complete;
    out.push_back(Finish(t));
  }
  return out;
}

}  // namespace reelsift::stream
