#ifndef REELSIFT_STREAM_FRAME_FACTS_H_
#define REELSIFT_STREAM_FRAME_FACTS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "reelsift/ffmpeg/format_context.h"

struct AVPacket;

namespace reelsift::stream {

// Where a stream's frame facts come from.
enum class FrameFactsSource {
  kPackets,  // a pass over every packet the demuxer returns, no decoding
  // MP4/MOV (fragmented too): the demuxer's sample index, which lists every
  // packet it will return, with the packets of the first and the last GOP
  // read for their presentation times (and, for KeyframePts, the
  // keyframes). Same facts as the pass, but for VariableDurations. A cover
  // picture (attached_pic), which no index lists, counts its one packet.
  kIndex,
};

// Exact facts of one stream, counted over the packets the demuxer returns
// (what `ffprobe -show_packets` lists): a packet flagged discard (a sample
// an edit list leaves out) and an empty packet each count as a packet, and
// their bytes count; they are also counted on their own. Keyframes are the
// packets the demuxer flags key. Timestamps are pts in the stream's time
// base (and, rounded to the nearest, in microseconds): the first is the
// smallest and the last the largest pts of the packets not flagged discard,
// so with B-frames they are in presentation order, not decode order. The
// span is the last pts plus that packet's duration minus the first pts.
// GOP lengths (video) are counted in decode order: a keyframe and the
// packets after it up to the next keyframe, the last GOP included, packets
// before the first keyframe not; an open GOP's leading pictures, which
// follow its keyframe in decode order, belong to it.
struct FrameFacts {
  FrameFactsSource Source = FrameFactsSource::kPackets;
  // False when the packet pass ended at a read failure rather than the end
  // of the input: the facts then cover what was read before it.
  bool Complete = true;
  int64_t Packets = 0;
  int64_t Keyframes = 0;
  int64_t DiscardedPackets = 0;
  int64_t EmptyPackets = 0;
  int64_t Bytes = 0;  // payload bytes of all packets
  std::optional<int64_t> FirstPts;
  std::optional<int64_t> LastPts;
  std::optional<int64_t> FirstPtsMicroseconds;
  std::optional<int64_t> LastPtsMicroseconds;
  std::optional<int64_t> SpanTs;
  std::optional<int64_t> SpanMicroseconds;
  std::optional<int64_t> BitRate;  // bits per second: Bytes over the span
  std::optional<int64_t> GopMin;   // video only, with a keyframe
  std::optional<int64_t> GopMax;
  // Whether the packets with a known duration have more than one duration;
  // none when no packet has one, and from the index, which holds decode
  // times but not the packets' durations.
  std::optional<bool> VariableDurations;
  // With FrameFactsOptions::Keyframes, for video: the pts of every keyframe
  // not flagged discard, ascending.
  std::optional<std::vector<int64_t>> KeyframePts;

  friend bool operator==(const FrameFacts&, const FrameFacts&) = default;
};

// Sees every packet of the packet pass, for checks beside the counts.
class PacketWatcher {
 public:
  virtual ~PacketWatcher() = default;
  // Each packet as the demuxer returned it, before the next read.
  virtual void Packet(const AVPacket& pkt) = 0;
  // The read that ended the pass: FFmpeg's AVERROR_EOF or a failure.
  virtual void PassEnded(const ffmpeg::Error& err) = 0;
};

// A packet as it is read.
using PacketSeen = std::function<void(const AVPacket&)>;

struct FrameFactsOptions {
  // Also list each video stream's keyframe times. The index holds decode
  // times only: from the index, the keyframes alone are read for theirs;
  // elsewhere the packet pass notes them.
  bool Keyframes = false;
  // When set, the facts come from the packet pass, which it watches.
  PacketWatcher* Watcher = nullptr;
  // When set, shown every packet read, whichever way the facts are had (the
  // header facts take the first packets from there, so they cost no reading
  // of their own).
  PacketSeen Seen;
};

// The facts of every stream of an opened and probed input, by stream index:
// from the sample index where the container has one that the packets can
// be matched against, otherwise from one pass over its packets (each byte of
// the input read about once, nothing decoded). A pass that cannot go back
// to the start after reading from the index keeps what it counted, marked
// incomplete. Consumes the input's packets and may leave the streams'
// discard settings as it found them only: read nothing from `fc` after it.
[[nodiscard]] std::vector<FrameFacts> CountFrames(ffmpeg::FormatContext& fc,
                                                  const FrameFactsOptions& options = {});

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_FRAME_FACTS_H_
