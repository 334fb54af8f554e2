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

bool IsVideo(const AVStream& st) {
  return st.codecpar != nullptr && st.codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
}

// A cover picture: the demuxer hands out its one packet (AVStream.attached_pic)
// at the open and again after each seek; no index lists it.
bool IsCover(const AVStream& st) { return (st.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0; }

Tally NewTally(const AVStream* st, bool keyframes) {
  Tally t;
  if (st == nullptr) return t;
  t.time_base = st->time_base;
  t.video = IsVideo(*st);
  if (keyframes && t.video) t.facts.KeyframePts.emplace();
  return t;
}

std::vector<Tally> NewTallies(const AVFormatContext& ctx, bool keyframes) {
  std::vector<Tally> tallies(ctx.nb_streams);
  for (unsigned i = 0; i < ctx.nb_streams; ++i) tallies[i] = NewTally(ctx.streams[i], keyframes);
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

// Every packet read is shown to `seen` (when set) before it is counted.
ReadEnd Read(ffmpeg::FormatContext& fc, ffmpeg::Packet& pkt, const PacketSeen& seen) {
  ffmpeg::Error err = fc.ReadPacket(pkt);
  if (!err) {
    if (seen) seen(*pkt.CPtr());
    return ReadEnd::kMore;
  }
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
              PacketWatcher* watcher, const PacketSeen& seen) {
  for (;;) {
    if (watcher != nullptr) {
      ffmpeg::Error err = fc.ReadPacket(pkt);
      if (err) {
        watcher->PassEnded(err);
        const auto* ff = err.As<ffmpeg::FFmpegError>();
        return ff != nullptr && ff->Code() == AVERROR_EOF;
      }
      watcher->Packet(*pkt.CPtr());
      if (seen) seen(*pkt.CPtr());
    } else if (const ReadEnd end = Read(fc, pkt, seen); end != ReadEnd::kMore) {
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
    for (unsigned i = 0; i < ctx.nb_streams; ++i) {
      Stream& s = streams_[i];
      s.st = ctx.streams[i];
      s.cover = s.st != nullptr && IsCover(*s.st);
      s.times = NewTally(s.st, false);
    }
  }

  // Reads the first packets, counting each into the pass too, so that if the
  // index cannot be used the pass goes on from there. Returns how reading
  // ended: kMore when every stream's first pts is known.
  ReadEnd Head(ffmpeg::FormatContext& fc, ffmpeg::Packet& pkt, const PacketSeen& seen) {
    while (!HeadDone()) {
      const ReadEnd end = Read(fc, pkt, seen);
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

  // How the tail ended: it covered the end of every stream; or it did not
  // (the index turned out not to describe the packets read, or a read
  // failed); or the seek to it failed, which moved nothing.
  enum class TailEnd { kCovered, kNotCovered, kNoSeek };

  // Seeks to the last keyframe and reads to the end.
  TailEnd Tail(ffmpeg::FormatContext& fc, ffmpeg::Packet& pkt, const PacketSeen& seen) {
    int64_t target_us = INT64_MAX;
    int target_stream = -1;
    int64_t target = 0;
    for (Stream& s : streams_) {
      if (s.st == nullptr) continue;
      s.whole_in_head = s.cover || s.cursor >= EntryCount(s.st);
      if (s.whole_in_head) continue;
      const int k = std::max(LastKeyIndex(s.st), 0);
      const int64_t ts = EntryAt(s.st, k).timestamp;
      const int64_t us = av_rescale_q(ts, s.st->time_base, AVRational{1, AV_TIME_BASE});
      if (us < target_us) {
        target_us = us;
        target_stream = s.st->index;
        target = ts;
      }
    }
    if (target_stream < 0) return TailEnd::kCovered;
    // On the stream the target comes from: left to choose, the demuxer seeks
    // its default stream, which may be a track with no sample to seek to.
    if (fc.Seek(target_stream, target, AVSEEK_FLAG_BACKWARD)) return TailEnd::kNoSeek;
    for (Stream& s : streams_) s.in_tail = false;
    // Only once the first packet is read: a forward seek on an input that
    // cannot seek reads its way there.
    std::optional<FileOrderReads> file_order;
    for (;;) {
      const ReadEnd end = Read(fc, pkt, seen);
      if (end == ReadEnd::kFailure) return TailEnd::kNotCovered;
      if (end == ReadEnd::kEnd) break;
      if (!file_order) file_order.emplace(ctx_);
      const bool ok = FollowTail(*pkt.CPtr());
      pkt.Unref();
      if (!ok) return TailEnd::kNotCovered;
    }
    for (Stream& s : streams_) {
      if (s.st == nullptr || s.cover) continue;
      const int count = EntryCount(s.st);
      if (s.whole_in_head) {
        if (s.cursor != count) return TailEnd::kNotCovered;
        continue;
      }
      const int last_key = LastKeyIndex(s.st);
      // Without a keyframe nothing bounds where the largest pts is: only a
      // tail that met the head covers it.
      const int must_start = last_key >= 0 ? last_key : s.head_end;
      if (!s.in_tail || s.cursor != count || s.tail_first > must_start) {
        return TailEnd::kNotCovered;
      }
    }
    return TailEnd::kCovered;
  }

  std::vector<FrameFacts> Facts() {
    std::vector<Tally> tallies = NewTallies(ctx_, false);
    for (size_t i = 0; i < streams_.size(); ++i) {
      Stream& s = streams_[i];
      if (s.st == nullptr) continue;
      Tally& t = tallies[i];
      if (s.cover) {
        // Its one packet, as the head read it.
        t = s.times;
        continue;
      }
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
    bool cover = false;       // a cover picture (IsCover)
    bool cover_read = false;  // its packet has been counted
    // The pts of the packets read; of a cover, all of its packet.
    Tally times;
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
    if (s->cover) {
      if (!s->cover_read) Count(s->times, pkt);
      s->cover_read = true;
      return true;
    }
    if (s->cursor >= EntryCount(s->st) || !Matches(pkt, EntryAt(s->st, s->cursor))) return false;
    if (!Note(*s, pkt)) return false;
    ++s->cursor;
    return true;
  }

  bool HeadDone() {
    for (Stream& s : streams_) {
      if (s.st == nullptr) continue;
      const int count = EntryCount(s.st);
      // A cover's packet comes first, if at all: nothing to wait for.
      const bool done =
          s.cover || s.cursor >= count ||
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
// On the stream whose first entry comes first, as Tail seeks.
bool SeekToStart(ffmpeg::FormatContext& fc, const AVFormatContext& ctx) {
  int64_t first_us = INT64_MAX;
  int first_stream = -1;
  int64_t first = 0;
  for (unsigned i = 0; i < ctx.nb_streams; ++i) {
    AVStream* st = ctx.streams[i];
    if (st == nullptr || EntryCount(st) == 0) continue;
    const int64_t ts = EntryAt(st, 0).timestamp;
    const int64_t us = av_rescale_q(ts, st->time_base, AVRational{1, AV_TIME_BASE});
    if (us < first_us) {
      first_us = us;
      first_stream = static_cast<int>(i);
      first = ts;
    }
  }
  if (first_stream < 0) return false;
  return !fc.Seek(first_stream, first, AVSEEK_FLAG_BACKWARD);
}

// Has the demuxer hand out the packets of one stream only, and of that one
// only its keyframes: the MOV demuxer skips the samples of a stream whose
// discard is AVDISCARD_ALL, and the non-key ones at AVDISCARD_NONKEY,
// unread. Restores the streams' own settings when it goes.
class KeyframesOf {
 public:
  KeyframesOf(AVFormatContext& ctx, int index) : ctx_(ctx) {
    saved_.reserve(ctx.nb_streams);
    for (unsigned i = 0; i < ctx.nb_streams; ++i) {
      AVStream* st = ctx.streams[i];
      saved_.push_back(st != nullptr ? st->discard : AVDISCARD_DEFAULT);
      if (st != nullptr) st->discard = st->index == index ? AVDISCARD_NONKEY : AVDISCARD_ALL;
    }
  }
  KeyframesOf(const KeyframesOf&) = delete;
  KeyframesOf& operator=(const KeyframesOf&) = delete;
  ~KeyframesOf() {
    for (unsigned i = 0; i < ctx_.nb_streams && i < saved_.size(); ++i) {
      if (ctx_.streams[i] != nullptr) ctx_.streams[i]->discard = saved_[i];
    }
  }

 private:
  AVFormatContext& ctx_;
  std::vector<AVDiscard> saved_;
};

// Reads the next packet, which must be index entry `e` of stream `st`, and
// adds its pts to `out`; false when it is another or the read failed.
bool ReadKeyframe(ffmpeg::FormatContext& fc, ffmpeg::Packet& pkt, const AVStream* st,
                  const Entry& e, std::vector<int64_t>& out, const PacketSeen& seen) {
  if (Read(fc, pkt, seen) != ReadEnd::kMore) return false;
  const AVPacket& p = *pkt.CPtr();
  const bool sought = p.stream_index == st->index && Matches(p, e);
  // A keyframe the edit list leaves out has no keyframe time.
  if (sought && p.pts != AV_NOPTS_VALUE && (p.flags & AV_PKT_FLAG_DISCARD) == 0) {
    out.push_back(p.pts);
  }
  pkt.Unref();
  return sought;
}

// The pts of a stream's keyframes, ascending, reading only the keyframes'
// bytes. Where every sample is a keyframe, in one pass from the start;
// otherwise each keyframe is read on its own after a seek to it, since in a
// pass that skips samples the MOV demuxer leaves its composition offsets
// behind and gives a reordered picture the wrong pts. The demuxer takes a
// seek target as a presentation time, which it moves back by offsets of its
// own (the B-frame delay) before it looks for the keyframe at or before it:
// the target is just before the next keyframe's decode time, and the packet
// read must be the keyframe sought. None when a seek or read failed or a
// packet was not the one sought; the read position is then anywhere.
std::optional<std::vector<int64_t>> KeyframeTimes(ffmpeg::FormatContext& fc, ffmpeg::Packet& pkt,
                                                  AVStream* st, const PacketSeen& seen) {
  KeyframesOf only(*fc.CPtr(), st->index);
  const int count = EntryCount(st);
  std::vector<Entry> keys;
  for (int k = 0; k < count; ++k) {
    const Entry e = EntryAt(st, k);
    if (e.key) keys.push_back(e);
  }
  std::vector<int64_t> out;
  if (keys.empty()) return out;
  if (static_cast<int>(keys.size()) == count) {
    // Below the first entry: the demuxer then starts at the first sample.
    if (fc.Seek(st->index, INT32_MIN, AVSEEK_FLAG_BACKWARD)) return std::nullopt;
    for (const Entry& e : keys) {
      if (!ReadKeyframe(fc, pkt, st, e, out, seen)) return std::nullopt;
    }
  } else {
    for (size_t k = 0; k < keys.size(); ++k) {
      const Entry& e = keys[k];
      // Past the last keyframe: the demuxer then starts at it.
      const int64_t target = k + 1 < keys.size() ? keys[k + 1].timestamp - 1 : INT64_MAX / 2;
      if (target < e.timestamp) return std::nullopt;
      if (fc.Seek(st->index, target, AVSEEK_FLAG_BACKWARD)) return std::nullopt;
      if (!ReadKeyframe(fc, pkt, st, e, out, seen)) return std::nullopt;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Has the input's I/O context read a packet straight into it
// (AVIOContext.direct): each read after a seek would otherwise fill the
// whole read buffer, several times a small keyframe's bytes.
class DirectReads {
 public:
  explicit DirectReads(AVFormatContext& ctx) : pb_(ctx.pb) {
    if (pb_ == nullptr) return;
    saved_ = pb_->direct;
    pb_->direct = 1;
  }
  DirectReads(const DirectReads&) = delete;
  DirectReads& operator=(const DirectReads&) = delete;
  ~DirectReads() {
    if (pb_ != nullptr) pb_->direct = saved_;
  }

 private:
  AVIOContext* pb_;
  int saved_ = 0;
};

// Adds the video streams' keyframe times to facts from the index; false
// when they could not be had.
bool AddKeyframeTimes(ffmpeg::FormatContext& fc, ffmpeg::Packet& pkt,
                      std::vector<FrameFacts>& facts, const PacketSeen& seen) {
  const AVFormatContext& ctx = *fc.CPtr();
  DirectReads direct(*fc.CPtr());
  for (unsigned i = 0; i < ctx.nb_streams && i < facts.size(); ++i) {
    AVStream* st = ctx.streams[i];
    if (st == nullptr || !IsVideo(*st)) continue;
    // A cover's packet has no pts.
    if (IsCover(*st)) {
      facts[i].KeyframePts.emplace();
      continue;
    }
    facts[i].KeyframePts = KeyframeTimes(fc, pkt, st, seen);
    if (!facts[i].KeyframePts) return false;
  }
  return true;
}

}  // namespace

std::vector<FrameFacts> CountFrames(ffmpeg::FormatContext& fc, const FrameFactsOptions& options) {
  AVFormatContext* ctx = fc.CPtr();
  if (ctx == nullptr) return {};
  std::vector<Tally> pass = NewTallies(*ctx, options.Keyframes);
  ffmpeg::Packet pkt = ffmpeg::AllocPacket();
  if (options.Watcher == nullptr && IsMovFamily(*ctx)) {
    IndexFacts index(*ctx, pass);
    const ReadEnd head = index.Head(fc, pkt, options.Seen);
    // The head read everything: the pass is whole already.
    if (head != ReadEnd::kMore) {
      return FinishAll(pass, head == ReadEnd::kEnd, FrameFactsSource::kPackets);
    }
    // The pass holds the head's packets. When the tail could not be reached
    // it goes on from where the head stopped; when the tail was read in
    // vain it starts again, and if it cannot, what the head counted is all
    // there is.
    bool restart = false;
    if (index.Usable()) {
      switch (index.Tail(fc, pkt, options.Seen)) {
        case IndexFacts::TailEnd::kCovered: {
          std::vector<FrameFacts> facts = index.Facts();
          if (!options.Keyframes || AddKeyframeTimes(fc, pkt, facts, options.Seen)) return facts;
          restart = true;
          break;
        }
        case IndexFacts::TailEnd::kNotCovered: restart = true; break;
        case IndexFacts::TailEnd::kNoSeek: break;
      }
    }
    if (restart) {
      if (!SeekToStart(fc, *ctx)) return FinishAll(pass, false, FrameFactsSource::kPackets);
      pass = NewTallies(*ctx, options.Keyframes);
    }
  }
  FileOrderReads file_order(*ctx);
  const bool complete = PassRest(fc, pkt, pass, options.Watcher, options.Seen);
  return FinishAll(pass, complete, FrameFactsSource::kPackets);
}

}  // namespace reelsift::stream
