#include "reelsift/stream/frame_facts.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "reelsift/ffmpeg/packet.h"

namespace reelsift::stream {
namespace {

// The facts of one stream while they are gathered.
struct Tally {
  FrameFacts facts;
  AVRational time_base{0, 1};
  bool video = false;
  std::optional<int64_t> first_duration;
  int64_t last_pts_duration = 0;  // of the packet with the largest pts
  int64_t gop = 0;                // packets of the GOP under way; 0 before a keyframe
};

std::vector<Tally> NewTallies(const AVFormatContext& ctx, bool keyframes) {
  std::vector<Tally> tallies(ctx.nb_streams);
  for (unsigned i = 0; i < ctx.nb_streams; ++i) {
    const AVStream* st = ctx.streams[i];
    if (st == nullptr) continue;
    tallies[i].time_base = st->time_base;
    tallies[i].video = st->codecpar != nullptr && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    if (keyframes && tallies[i].video) tallies[i].facts.KeyframePts.emplace();
  }
  return tallies;
}

void CloseGop(Tally& t) {
  if (t.gop <= 0) return;
  if (!t.facts.GopMin || t.gop < *t.facts.GopMin) t.facts.GopMin = t.gop;
  if (!t.facts.GopMax || t.gop > *t.facts.GopMax) t.facts.GopMax = t.gop;
}

// Everything but the times: what a packet and its index entry both tell.
void CountPacket(Tally& t, int64_t size, bool key, bool discard, int64_t duration) {
  FrameFacts& f = t.facts;
  ++f.Packets;
  if (size > 0) {
    f.Bytes += size;
  } else {
    ++f.EmptyPackets;
  }
  if (key) ++f.Keyframes;
  if (discard) ++f.DiscardedPackets;
  if (duration > 0) {
    if (!t.first_duration) {
      t.first_duration = duration;
      f.VariableDurations = false;
    } else if (duration != *t.first_duration) {
      f.VariableDurations = true;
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

// The presentation times, which only a packet tells.
void NotePts(Tally& t, const AVPacket& pkt) {
  FrameFacts& f = t.facts;
  if (pkt.pts == AV_NOPTS_VALUE || (pkt.flags & AV_PKT_FLAG_DISCARD) != 0) return;
  if (!f.FirstPts || pkt.pts < *f.FirstPts) f.FirstPts = pkt.pts;
  if (!f.LastPts || pkt.pts > *f.LastPts) {
    f.LastPts = pkt.pts;
    t.last_pts_duration = pkt.duration > 0 ? pkt.duration : 0;
  }
}

void Count(Tally& t, const AVPacket& pkt) {
  const bool key = (pkt.flags & AV_PKT_FLAG_KEY) != 0;
  const bool discard = (pkt.flags & AV_PKT_FLAG_DISCARD) != 0;
  CountPacket(t, pkt.size, key, discard, pkt.duration);
  NotePts(t, pkt);
  if (key && !discard && pkt.pts != AV_NOPTS_VALUE && t.facts.KeyframePts) {
    t.facts.KeyframePts->push_back(pkt.pts);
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
  if (f.KeyframePts) std::sort(f.KeyframePts->begin(), f.KeyframePts->end());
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

std::vector<FrameFacts> FinishAll(std::vector<Tally>& tallies, bool complete,
                                  FrameFactsSource source) {
  std::vector<FrameFacts> out;
  out.reserve(tallies.size());
  for (Tally& t : tallies) {
    t.facts.Complete = complete;
    t.facts.Source = source;
    out.push_back(Finish(t));
  }
  return out;
}

// How a read ended: the end of the input, or a failure before it.
enum class ReadEnd { kMore, kEnd, kFailure };

ReadEnd Read(ffmpeg::FormatContext& fc, ffmpeg::Packet& pkt) {
  ffmpeg::Error err = fc.ReadPacket(pkt);
  if (!err) return ReadEnd::kMore;
  const auto* ff = err.As<ffmpeg::FFmpegError>();
  return ff != nullptr && ff->Code() == AVERROR_EOF ? ReadEnd::kEnd : ReadEnd::kFailure;
}

// A stream the demuxer added while reading has no tally: the record lists
// the streams known after the probe.
Tally* TallyOf(std::vector<Tally>& tallies, const AVPacket& pkt) {
  const int index = pkt.stream_index;
  if (index < 0 || static_cast<size_t>(index) >= tallies.size()) return nullptr;
  return &tallies[static_cast<size_t>(index)];
}

// Counts the packets from here to the end; false when a read failed first.
bool PassRest(ffmpeg::FormatContext& fc, ffmpeg::Packet& pkt, std::vector<Tally>& tallies,
              PacketWatcher* watcher) {
  for (;;) {
    if (watcher != nullptr) {
      ffmpeg::Error err = fc.ReadPacket(pkt);
      if (err) {
        watcher->PassEnded(err);
        const auto* ff = err.As<ffmpeg::FFmpegError>();
        return ff != nullptr && ff->Code() == AVERROR_EOF;
      }
      watcher->Packet(*pkt.CPtr());
    } else if (const ReadEnd end = Read(fc, pkt); end != ReadEnd::kMore) {
      return end == ReadEnd::kEnd;
    }
    if (Tally* t = TallyOf(tallies, *pkt.CPtr())) Count(*t, *pkt.CPtr());
    pkt.Unref();
  }
}

bool IsMovFamily(const AVFormatContext& ctx) {
  return ctx.iformat != nullptr && ctx.iformat->name != nullptr &&
         std::strncmp(ctx.iformat->name, "mov,", 4) == 0;
}

// The MOV demuxer hands out samples by decode time, seeking between tracks
// whose data lie apart (a fragment's video, then its audio); each seek
// refills the read buffer, and a fragmented file is read tens of times
// over. Told that the input cannot seek, it takes the samples in file
// order, so each byte is read once; seeking backwards, which it still does
// to find a fragment's header, keeps working through the protocol.
class FileOrderReads {
 public:
  explicit FileOrderReads(AVFormatContext& ctx) : pb_(IsMovFamily(ctx) ? ctx.pb : nullptr) {
    if (pb_ == nullptr) return;
    saved_ = pb_->seekable;
    pb_->seekable = 0;
  }
  FileOrderReads(const FileOrderReads&) = delete;
  FileOrderReads& operator=(const FileOrderReads&) = delete;
  ~FileOrderReads() {
    if (pb_ != nullptr) pb_->seekable = saved_;
  }

 private:
  AVIOContext* pb_;
  int saved_ = 0;
};

// One entry of a stream's sample index, copied: the index may grow (and
// move) while packets are read.
struct Entry {
  int64_t pos = 0;
  int64_t timestamp = 0;  // decode time
  int64_t size = 0;
  bool key = false;
  bool discard = false;
};

int EntryCount(AVStream* st) { return avformat_index_get_entries_count(st); }

Entry EntryAt(AVStream* st, int k) {
  const AVIndexEntry* e = avformat_index_get_entry(st, k);
  if (e == nullptr) return Entry{.pos = -1};
  return Entry{.pos = e->pos,
               .timestamp = e->timestamp,
               .size = e->size,
               .key = (e->flags & AVINDEX_KEYFRAME) != 0,
               .discard = (e->flags & AVINDEX_DISCARD_FRAME) != 0};
}

bool Matches(const AVPacket& pkt, const Entry& e) {
  return pkt.pos == e.pos && pkt.size == e.size && pkt.dts == e.timestamp &&
         ((pkt.flags & AV_PKT_FLAG_KEY) != 0) == e.key &&
         ((pkt.flags & AV_PKT_FLAG_DISCARD) != 0) == e.discard;
}

int LastKeyIndex(AVStream* st) {
  for (int k = EntryCount(st) - 1; k >= 0; --k) {
    if (EntryAt(st, k).key) return k;
  }
  return -1;
}

// The facts from the MOV demuxer's sample index. It lists every packet the
// demuxer returns, with its size, flags and decode time, so the counts,
// bytes and GOPs need no packet. Presentation times do: the composition
// offsets are the demuxer's own. The smallest pts lies among the first
// packets, and never below any decode time; so packets are read from the
// start until the smallest pts seen is at most the next unread packet's
// decode time. The largest pts lies in the last GOP: no picture decoded
// before a keyframe is shown after it. So the packets from the last
// keyframe to the end are read too. Every packet read must be the index
// entry it should be (position, size, decode time, flags); when one is not
// (a parser that splits the samples, a stream the index does not describe),
// the pass counts instead.
class IndexFacts {
 public:
  IndexFacts(AVFormatContext& ctx, std::vector<Tally>& pass) : ctx_(ctx), pass_(pass) {
    streams_.resize(ctx.nb_streams);
    for (unsigned i = 0; i < ctx.nb_streams; ++i) streams_[i].st = ctx.streams[i];
  }

  // Reads the first packets, counting each into the pass too, so that if the
  // index cannot be used the pass goes on from there. Returns how reading
  // ended: kMore when every stream's first pts is known.
  ReadEnd Head(ffmpeg::FormatContext& fc, ffmpeg::Packet& pkt) {
    while (!HeadDone()) {
      const ReadEnd end = Read(fc, pkt);
      if (end != ReadEnd::kMore) return end;
      const AVPacket& p = *pkt.CPtr();
      if (Tally* t = TallyOf(pass_, p)) Count(*t, p);
      if (!usable_ || !Follow(p)) usable_ = false;
      pkt.Unref();
      if (!usable_) return ReadEnd::kMore;
    }
    return ReadEnd::kMore;
  }

  bool Usable() const { return usable_; }

  // Seeks to the last keyframe and reads to the end; false when the index
  // turned out not to describe the packets read, or a read failed.
  bool Tail(ffmpeg::FormatContext& fc, ffmpeg::Packet& pkt) {
    int64_t target = INT64_MAX;
    for (Stream& s : streams_) {
      if (s.st == nullptr) continue;
      s.whole_in_head = s.cursor >= EntryCount(s.st);
      if (s.whole_in_head) continue;
      const int k = std::max(LastKeyIndex(s.st), 0);
      target = std::min(target, av_rescale_q(EntryAt(s.st, k).timestamp, s.st->time_base,
                                             AVRational{1, AV_TIME_BASE}));
    }
    if (target == INT64_MAX) return true;
    if (fc.Seek(-1, target, AVSEEK_FLAG_BACKWARD)) return false;
    for (Stream& s : streams_) s.in_tail = false;
    // Only once the first packet is read: a forward seek on an input that
    // cannot seek reads its way there.
    std::optional<FileOrderReads> file_order;
    for (;;) {
      const ReadEnd end = Read(fc, pkt);
      if (end == ReadEnd::kFailure) return false;
      if (end == ReadEnd::kEnd) break;
      if (!file_order) file_order.emplace(ctx_);
      const bool ok = FollowTail(*pkt.CPtr());
      pkt.Unref();
      if (!ok) return false;
    }
    for (Stream& s : streams_) {
      if (s.st == nullptr) continue;
      const int count = EntryCount(s.st);
      if (s.whole_in_head) {
        if (s.cursor != count) return false;
        continue;
      }
      const int last_key = LastKeyIndex(s.st);
      // Without a keyframe nothing bounds where the largest pts is: only a
      // tail that met the head covers it.
      const int must_start = last_key >= 0 ? last_key : s.head_end;
      if (!s.in_tail || s.cursor != count || s.tail_first > must_start) return false;
    }
    return true;
  }

  std::vector<FrameFacts> Facts() {
    std::vector<Tally> tallies = NewTallies(ctx_, false);
    for (size_t i = 0; i < streams_.size(); ++i) {
      Stream& s = streams_[i];
      if (s.st == nullptr) continue;
      Tally& t = tallies[i];
      const int count = EntryCount(s.st);
      // The index holds decode times, not the durations the demuxer gives
      // the packets (fragments' and edit lists' steps differ from them):
      // whether they vary stays unknown.
      for (int k = 0; k < count; ++k) {
        const Entry e = EntryAt(s.st, k);
        CountPacket(t, e.size, e.key, e.discard, 0);
      }
      t.facts.FirstPts = s.times.facts.FirstPts;
      t.facts.LastPts = s.times.facts.LastPts;
      t.last_pts_duration = s.times.last_pts_duration;
    }
    return FinishAll(tallies, true, FrameFactsSource::kIndex);
  }

 private:
  struct Stream {
    AVStream* st = nullptr;
    int cursor = 0;    // the entry the next packet of the stream must be
    int head_end = 0;  // the cursor when the head was done
    bool whole_in_head = false;
    bool in_tail = false;
    int tail_first = 0;
    Tally times;  // the pts of the packets read
  };

  Stream* StreamOf(const AVPacket& pkt) {
    if (pkt.stream_index < 0 || static_cast<size_t>(pkt.stream_index) >= streams_.size()) {
      return nullptr;
    }
    Stream& s = streams_[static_cast<size_t>(pkt.stream_index)];
    return s.st != nullptr ? &s : nullptr;
  }

  // Notes a packet's times; false when its pts is below its decode time,
  // which the head's stopping rule rests on.
  static bool Note(Stream& s, const AVPacket& pkt) {
    if (pkt.pts != AV_NOPTS_VALUE && pkt.dts != AV_NOPTS_VALUE && pkt.pts < pkt.dts) return false;
    NotePts(s.times, pkt);
    return true;
  }

  bool Follow(const AVPacket& pkt) {
    Stream* s = StreamOf(pkt);
    if (s == nullptr) return false;
    if (s->cursor >= EntryCount(s->st) || !Matches(pkt, EntryAt(s->st, s->cursor))) return false;
    if (!Note(*s, pkt)) return false;
    ++s->cursor;
    return true;
  }

  bool HeadDone() {
    for (Stream& s : streams_) {
      if (s.st == nullptr) continue;
      const int count = EntryCount(s.st);
      const bool done =
          s.cursor >= count ||
          (s.times.facts.FirstPts && *s.times.facts.FirstPts <= EntryAt(s.st, s.cursor).timestamp);
      if (!done) return false;
    }
    for (Stream& s : streams_) s.head_end = s.cursor;
    return true;
  }

  bool FollowTail(const AVPacket& pkt) {
    Stream* s = StreamOf(pkt);
    if (s == nullptr) return false;
    if (s->whole_in_head) return true;  // its packets again, already counted
    if (!s->in_tail) {
      if (pkt.dts == AV_NOPTS_VALUE) return false;
      const int k =
          av_index_search_timestamp(s->st, pkt.dts, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD);
      if (k < 0) return false;
      s->in_tail = true;
      s->tail_first = k;
      s->cursor = k;
    }
    return Follow(pkt);
  }

  AVFormatContext& ctx_;
  std::vector<Tally>& pass_;
  std::vector<Stream> streams_;
  bool usable_ = true;
};

// Back to the first packet, for a pass after the index could not be used.
bool SeekToStart(ffmpeg::FormatContext& fc, const AVFormatContext& ctx) {
  int64_t first = INT64_MAX;
  for (unsigned i = 0; i < ctx.nb_streams; ++i) {
    AVStream* st = ctx.streams[i];
    if (st == nullptr || EntryCount(st) == 0) continue;
    first = std::min(
        first, av_rescale_q(EntryAt(st, 0).timestamp, st->time_base, AVRational{1, AV_TIME_BASE}));
  }
  if (first == INT64_MAX) return false;
  return !fc.Seek(-1, first, AVSEEK_FLAG_BACKWARD);
}

}  // namespace

std::vector<FrameFacts> CountFrames(ffmpeg::FormatContext& fc, const FrameFactsOptions& options) {
  AVFormatContext* ctx = fc.CPtr();
  if (ctx == nullptr) return {};
  std::vector<Tally> pass = NewTallies(*ctx, options.Keyframes);
  ffmpeg::Packet pkt = ffmpeg::AllocPacket();
  if (!options.Keyframes && options.Watcher == nullptr && IsMovFamily(*ctx)) {
    IndexFacts index(*ctx, pass);
    const ReadEnd head = index.Head(fc, pkt);
    // The head read everything: the pass is whole already.
    if (head != ReadEnd::kMore) {
      return FinishAll(pass, head == ReadEnd::kEnd, FrameFactsSource::kPackets);
    }
    if (index.Usable()) {
      if (index.Tail(fc, pkt)) return index.Facts();
      pass = NewTallies(*ctx, options.Keyframes);
      if (!SeekToStart(fc, *ctx)) return FinishAll(pass, false, FrameFactsSource::kPackets);
    }
  }
  FileOrderReads file_order(*ctx);
  const bool complete = PassRest(fc, pkt, pass, options.Watcher);
  return FinishAll(pass, complete, FrameFactsSource::kPackets);
}

}  // namespace reelsift::stream
