#include "reelsift/stream/integrity.h"

#include <algorithm>
#include <array>
#include <string_view>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

extern "C" {
#include <xxhash.h>
}

#include "reelsift/ffmpeg/errors.h"
#include "reelsift/stream/declared_size.h"

namespace reelsift::stream {
namespace {

// How far the packets may end before the declared duration without that
// counting as a cut: the last frame's duration is often not stored, and
// encoders' priming and padding move the ends by some tens of ms.
constexpr int64_t kDurationSlackMicroseconds = 100'000;
constexpr int64_t kDurationSlackPerMille = 5;

std::optional<int64_t> Microseconds(int64_t t, AVRational tb) {
  if (t == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return std::nullopt;
  return av_rescale_q(t, tb, AVRational{1, AV_TIME_BASE});
}

void KeepMin(std::optional<int64_t>& slot, std::optional<int64_t> value) {
  if (value && (!slot || *value < *slot)) slot = value;
}

void KeepMax(std::optional<int64_t>& slot, std::optional<int64_t> value) {
  if (value && (!slot || *value > *slot)) slot = value;
}

void Add(Integrity& out, IntegrityEvidence e) {
  if (std::find(out.Evidence.begin(), out.Evidence.end(), e) == out.Evidence.end()) {
    out.Evidence.push_back(e);
  }
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// The canonical (big-endian) form, as xxhsum prints it.
std::string HashText(XXH128_hash_t hash) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, hash);
  return Hex(canonical.digest, sizeof canonical.digest);
}

// FLAC keeps its STREAMINFO block as the stream's extradata; the MD5 of the
// decoded samples is its last 16 bytes, all zero when the encoder left it out.
std::optional<std::string> FlacStreamInfoMd5(const AVCodecParameters* par) {
  constexpr int kStreamInfoSize = 34;
  constexpr int kMd5At = 18;
  if (par == nullptr || par->codec_id != AV_CODEC_ID_FLAC || par->extradata == nullptr ||
      par->extradata_size < kStreamInfoSize) {
    return std::nullopt;
  }
  const unsigned char* md5 = par->extradata + kMd5At;
  if (std::all_of(md5, md5 + 16, [](unsigned char b) { return b == 0; })) return std::nullopt;
  return Hex(md5, 16);
}

std::string ErrorText(int64_t code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> buf{};
  av_strerror(static_cast<int>(code), buf.data(), buf.size());
  return buf.data();
}

// The entries of a stream's index that reach past the file's last byte.
struct PastEnd {
  int64_t entries = 0;
  std::optional<int64_t> first_us;
  std::optional<int64_t> first_pos;
  std::optional<int64_t> end;  // the furthest byte an entry reaches
};

PastEnd IndexPastEnd(AVStream* st, int64_t file_size) {
  PastEnd out;
  const int count = avformat_index_get_entries_count(st);
  for (int k = 0; k < count; ++k) {
    const AVIndexEntry* e = avformat_index_get_entry(st, k);
    if (e == nullptr || e->pos < 0) continue;
    const int64_t end = e->pos + std::max(e->size, 0);
    if (end <= file_size && e->pos < file_size) continue;
    ++out.entries;
    KeepMin(out.first_us, Microseconds(e->timestamp, st->time_base));
    KeepMin(out.first_pos, e->pos);
    KeepMax(out.end, end);
  }
  return out;
}

// One hash of the media: the streams' hashes but cover art's, whose picture
// a tag editor may replace.
std::optional<std::string> MediaHash(const AVFormatContext& ctx,
                                     const std::vector<StreamIntegrity>& streams) {
  std::string joined;
  for (const StreamIntegrity& s : streams) {
    const AVStream* st = ctx.streams[s.Index];
    if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) continue;
    if (!s.PayloadHash) return std::nullopt;
    joined += *s.PayloadHash;
  }
  return HashText(XXH3_128bits(joined.data(), joined.size()));
}

// The verdict from the evidence: faults before the end outweigh a cut end.
IntegrityVerdict VerdictOf(const Integrity& out) {
  IntegrityVerdict v = IntegrityVerdict::kIntact;
  for (IntegrityEvidence e : out.Evidence) {
    switch (e) {
      case IntegrityEvidence::kCorruptPackets:
      case IntegrityEvidence::kReadError:
      case IntegrityEvidence::kDecodeErrors:
      case IntegrityEvidence::kCorruptFrames:
      case IntegrityEvidence::kMd5Mismatch: return IntegrityVerdict::kDamaged;
      default: v = IntegrityVerdict::kTruncated;
    }
  }
  return v;
}

void NoteDeclaredSize(Integrity& out, const std::string& local_path) {
  if (local_path.empty()) return;
  std::optional<DeclaredSize> declared = ReadDeclaredSize(local_path);
  if (!declared) return;
  if (!out.FileSize) out.FileSize = declared->FileSize;
  out.DeclaredSize = declared->Declared;
  out.TrailingBytes = declared->Trailing;
  if (declared->Declared && *declared->Declared > declared->FileSize) {
    Add(out, IntegrityEvidence::kDeclaredPastEnd);
    KeepMax(out.MissingBytes, *declared->Declared - declared->FileSize);
  }
}

// The input's size, where it has one: FFmpeg gives 0 for a pipe or a FIFO,
// which is no size at all.
std::optional<int64_t> InputSize(const AVFormatContext& ctx) {
  if (ctx.pb == nullptr || (ctx.pb->seekable & AVIO_SEEKABLE_NORMAL) == 0) return std::nullopt;
  const int64_t size = avio_size(ctx.pb);
  if (size < 0) return std::nullopt;
  return size;
}

bool FormatIs(const AVFormatContext& ctx, std::string_view names) {
  return ctx.iformat != nullptr && ctx.iformat->name != nullptr &&
         std::string_view(ctx.iformat->name) == names;
}

// Where the header says the packets end. Matroska's duration runs from 0
// (the segment's duration is its last timestamp), so a start time is not
// added again; Ogg's runs from the first packet or from 0, as the demuxer
// knew that packet's time or not when it read the last page, and the
// earlier of the two readings is taken: a negative start (Opus pre-skip)
// moves the end before the duration, a positive one never past it. In
// MP4/MOV FFmpeg 5.1's duration runs from 0 (the movie header's, an edit
// list's leading gap inside it) and later releases' from the start; there
// the tracks' own ends (their start and duration, as their edit lists
// present their media) are taken, never past the later reading: an edit
// list that presents the media longer than it is (an animated AVIF's that
// loops, 2 s over 1 s) declares no more than the media. Elsewhere FFmpeg
// derives the duration from the streams' spans, which run from the start.
int64_t DeclaredEnd(const AVFormatContext& ctx) {
  const int64_t start = ctx.start_time != AV_NOPTS_VALUE ? ctx.start_time : 0;
  const bool mov = FormatIs(ctx, "mov,mp4,m4a,3gp,3g2,mj2");
  if (!mov && !FormatIs(ctx, "matroska,webm") && !FormatIs(ctx, "ogg")) {
    return start + ctx.duration;
  }
  const int64_t from_zero = ctx.duration + std::min<int64_t>(start, 0);
  if (!mov) return from_zero;
  std::optional<int64_t> tracks_end;
  for (unsigned i = 0; i < ctx.nb_streams; ++i) {
    const AVStream* st = ctx.streams[i];
    if (st == nullptr || (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) continue;
    const std::optional<int64_t> from = Microseconds(st->start_time, st->time_base);
    const std::optional<int64_t> length = Microseconds(st->duration, st->time_base);
    if (from && length) KeepMax(tracks_end, *from + *length);
  }
  return tracks_end ? std::min(start + ctx.duration, *tracks_end) : from_zero;
}

// A read that failed on tags after the last packet (ID3v1 or APEv2 after
// WavPack blocks, which FFmpeg's demuxer takes for a block) ended the media
// where it ends.
bool FailedOnTrailingTags(const PassReadError& e, const std::optional<int64_t>& packets_end,
                          const std::optional<int64_t>& file_size, const std::string& local_path) {
  if (e.Code != AVERROR_INVALIDDATA || !packets_end || !file_size || local_path.empty()) {
    return false;
  }
  const int64_t tags = TrailingTagBytes(local_path);
  return tags > 0 && *packets_end == *file_size - tags;
}

// At decode, a stream FFmpeg has no decoder for, or whose packets gave no
// frame and no error (FFmpeg 5.1 finds no frame in a 32-bit FLAC), was not
// checked: that is no fault of the file.
bool DecodeUnchecked(const DecodeFacts& d) {
  return !d.Decoded || (d.FramesOut == 0 && d.Errors == 0);
}

}  // namespace

std::string_view VerifyLevelName(VerifyLevel level) noexcept {
  switch (level) {
    case VerifyLevel::kNone: return "";
    case VerifyLevel::kStructure: return "structure";
    case VerifyLevel::kPayload: return "payload";
    case VerifyLevel::kDecode: return "decode";
  }
  return "";
}

std::string_view VerdictName(IntegrityVerdict verdict) noexcept {
  switch (verdict) {
    case IntegrityVerdict::kIntact: return "intact";
    case IntegrityVerdict::kTruncated: return "truncated";
    case IntegrityVerdict::kDamaged: return "damaged";
    case IntegrityVerdict::kUnreadable: return "unreadable";
    case IntegrityVerdict::kUnchecked: return "unchecked";
  }
  return "unreadable";
}

std::string_view EvidenceName(IntegrityEvidence evidence) noexcept {
  switch (evidence) {
    case IntegrityEvidence::kIndexPastEnd: return "index-past-end";
    case IntegrityEvidence::kDeclaredPastEnd: return "declared-past-end";
    case IntegrityEvidence::kCutPacket: return "cut-packet";
    case IntegrityEvidence::kShortOfDuration: return "short-of-duration";
    case IntegrityEvidence::kEndWhileOpening: return "end-while-opening";
    case IntegrityEvidence::kPartialPacket: return "partial-packet";
    case IntegrityEvidence::kCorruptPackets: return "corrupt-packets";
    case IntegrityEvidence::kReadError: return "read-error";
    case IntegrityEvidence::kDecodeErrors: return "decode-errors";
    case IntegrityEvidence::kCorruptFrames: return "corrupt-frames";
    case IntegrityEvidence::kMd5Mismatch: return "md5-mismatch";
  }
  return "read-error";
}

struct IntegrityWatch::HashState {
  struct Free {
    void operator()(XXH3_state_t* s) const noexcept { XXH3_freeState(s); }
  };
  std::unique_ptr<XXH3_state_t, Free> state;
};

IntegrityWatch::IntegrityWatch(ffmpeg::FormatContext& fc, std::string local_path, VerifyLevel level,
                               unsigned decode_threads)
    : fc_(fc), local_path_(std::move(local_path)), level_(level) {
  const AVFormatContext* ctx = fc_.CPtr();
  if (ctx != nullptr) streams_.resize(ctx->nb_streams);
  if (level_ < VerifyLevel::kPayload) return;
  if (level_ >= VerifyLevel::kDecode && ctx != nullptr)
    decode_ = std::make_unique<DecodeCheck>(*ctx, decode_threads);
  for (Seen& s : streams_) {
    s.hash = std::make_unique<HashState>();
    s.hash->state.reset(XXH3_createState());
    // Out of memory: the stream gets no hash rather than a wrong one.
    if (s.hash->state == nullptr || XXH3_128bits_reset(s.hash->state.get()) != XXH_OK) {
      s.hash.reset();
    }
  }
}

IntegrityWatch::~IntegrityWatch() = default;

void IntegrityWatch::Packet(const AVPacket& pkt) {
  if (level_ >= VerifyLevel::kPayload && pkt.stream_index >= 0 &&
      static_cast<size_t>(pkt.stream_index) < streams_.size() && pkt.data != nullptr &&
      pkt.size > 0) {
    Seen& s = streams_[static_cast<size_t>(pkt.stream_index)];
    if (s.hash) XXH3_128bits_update(s.hash->state.get(), pkt.data, static_cast<size_t>(pkt.size));
  }
  if (decode_) decode_->Packet(pkt);
  if (pkt.pos >= 0 && pkt.size > 0) KeepMax(packets_end_pos_, pkt.pos + pkt.size);
  NoteTimes(pkt);
  if ((pkt.flags & AV_PKT_FLAG_CORRUPT) == 0) return;
  const AVFormatContext* ctx = fc_.CPtr();
  // The demuxer asked for bytes past the end before it handed this packet
  // out: the end of the file cut it.
  const bool at_end = ctx != nullptr && ctx->pb != nullptr && avio_feof(ctx->pb);
  Seen* seen = nullptr;
  if (pkt.stream_index >= 0 && static_cast<size_t>(pkt.stream_index) < streams_.size()) {
    seen = &streams_[static_cast<size_t>(pkt.stream_index)];
  }
  const AVStream* st = seen != nullptr ? ctx->streams[pkt.stream_index] : nullptr;
  const int64_t t = pkt.pts != AV_NOPTS_VALUE ? pkt.pts : pkt.dts;
  if (!at_end) {
    if (corrupt_++ == 0) {
      if (pkt.pos >= 0) first_corrupt_pos_ = pkt.pos;
      if (st != nullptr) first_corrupt_us_ = Microseconds(t, st->time_base);
    }
    if (seen != nullptr) ++seen->corrupt;
    return;
  }
  ++cut_;
  if (pkt.pos >= 0) KeepMin(first_cut_pos_, pkt.pos);
  if (seen == nullptr) return;
  ++seen->cut;
  KeepMin(seen->cut_at_us, Microseconds(t, st->time_base));
}

void IntegrityWatch::NoteTimes(const AVPacket& pkt) {
  if (pkt.stream_index < 0 || static_cast<size_t>(pkt.stream_index) >= streams_.size()) return;
  if (pkt.pts == AV_NOPTS_VALUE) return;
  Seen& s = streams_[static_cast<size_t>(pkt.stream_index)];
  ++s.packets;
  if (pkt.duration > 0) s.longest = std::max(s.longest, pkt.duration);
  if (s.previous_pts && pkt.pts > *s.previous_pts) {
    s.longest = std::max(s.longest, pkt.pts - *s.previous_pts);
  }
  s.previous_pts = pkt.pts;
  if (!s.last_pts || pkt.pts >= *s.last_pts) {
    s.last_pts = pkt.pts;
    s.last_has_duration = pkt.duration > 0;
  }
}

// The packets end short of the declared end, but the stream that reaches
// furthest ends in a packet without a duration (an APE or WMA file's last
// frame, a WebM block with none): how long it lasts is unknown, up to as
// long as its packets last, or without bound when it is the stream's only
// one. That covers the gap only where the file holds all it declares: its
// top-level size is its size, or its packets reach its last byte.
bool IntegrityWatch::LastPacketMayReach(const std::vector<FrameFacts>& facts,
                                        int64_t packets_end_us, int64_t declared_end_us,
                                        int64_t file_size) const {
  const AVFormatContext* ctx = fc_.CPtr();
  bool covered = false;
  for (size_t i = 0; i < streams_.size() && i < facts.size() && i < ctx->nb_streams; ++i) {
    const FrameFacts& f = facts[i];
    if (!f.FirstPtsMicroseconds || !f.SpanMicroseconds ||
        *f.FirstPtsMicroseconds + *f.SpanMicroseconds != packets_end_us) {
      continue;
    }
    const Seen& s = streams_[i];
    if (s.last_has_duration) return false;
    if (s.packets > 1) {
      const std::optional<int64_t> longest = Microseconds(s.longest, ctx->streams[i]->time_base);
      if (!longest || packets_end_us + *longest < declared_end_us) return false;
    }
    covered = true;
  }
  if (!covered) return false;
  const int64_t tags = local_path_.empty() ? 0 : TrailingTagBytes(local_path_);
  if (packets_end_pos_ && *packets_end_pos_ == file_size - tags) return true;
  if (local_path_.empty()) return false;
  const std::optional<DeclaredSize> declared = ReadDeclaredSize(local_path_);
  return declared && declared->Declared == file_size;
}

void IntegrityWatch::PassEnded(const ffmpeg::Error& err) {
  const auto* ff = err.As<ffmpeg::FFmpegError>();
  if (ff != nullptr && ff->Code() == AVERROR_EOF) return;
  PassReadError e;
  e.Code = ff != nullptr ? ff->Code() : AVERROR_UNKNOWN;
  e.Message = ErrorText(e.Code);
  const AVFormatContext* ctx = fc_.CPtr();
  if (ctx != nullptr && ctx->pb != nullptr) e.AtByte = avio_tell(ctx->pb);
  read_error_ = std::move(e);
}

Integrity IntegrityWatch::Judge(const std::vector<FrameFacts>& facts) {
  Integrity out;
  const AVFormatContext* ctx = fc_.CPtr();
  if (ctx == nullptr) return out;
  std::vector<std::optional<DecodeFacts>> decoded;
  if (decode_) decoded = decode_->Finish();
  out.FileSize = InputSize(*ctx);
  out.SizeUnknown = !out.FileSize;
  out.CorruptPackets = corrupt_;
  out.FirstCorruptByte = first_corrupt_pos_;
  out.FirstCorruptMicroseconds = first_corrupt_us_;
  out.CutPackets = cut_;
  out.ReadError = read_error_;
  if (out.ReadError &&
      FailedOnTrailingTags(*out.ReadError, packets_end_pos_, out.FileSize, local_path_)) {
    out.ReadError.reset();
  }
  if (corrupt_ > 0) Add(out, IntegrityEvidence::kCorruptPackets);
  if (out.ReadError) Add(out, IntegrityEvidence::kReadError);
  if (cut_ > 0) {
    Add(out, IntegrityEvidence::kCutPacket);
    KeepMin(out.TruncatedAtByte, first_cut_pos_);
  }
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    AVStream* st = ctx->streams[i];
    if (st == nullptr) continue;
    StreamIntegrity s;
    s.Index = static_cast<int>(i);
    if (i < streams_.size()) {
      s.CorruptPackets = streams_[i].corrupt;
      s.CutPackets = streams_[i].cut;
      s.TruncatedAtMicroseconds = streams_[i].cut_at_us;
    }
    if (out.FileSize) {
      const PastEnd past = IndexPastEnd(st, *out.FileSize);
      s.IndexEntriesPastEnd = past.entries;
      if (past.entries > 0) {
        Add(out, IntegrityEvidence::kIndexPastEnd);
        KeepMin(s.TruncatedAtMicroseconds, past.first_us);
        KeepMin(out.TruncatedAtByte, past.first_pos);
        if (past.end) KeepMax(out.MissingBytes, *past.end - *out.FileSize);
      }
    }
    if (i < facts.size() && facts[i].FirstPtsMicroseconds && facts[i].SpanMicroseconds) {
      KeepMax(out.PacketsEndMicroseconds,
              *facts[i].FirstPtsMicroseconds + *facts[i].SpanMicroseconds);
    }
    if (s.CorruptPackets > 0) {
      s.Verdict = IntegrityVerdict::kDamaged;
    } else if (s.CutPackets > 0 || s.IndexEntriesPastEnd > 0) {
      s.Verdict = IntegrityVerdict::kTruncated;
    }
    KeepMin(out.TruncatedAtMicroseconds, s.TruncatedAtMicroseconds);
    if (level_ >= VerifyLevel::kPayload) {
      if (i < streams_.size() && streams_[i].hash) {
        s.PayloadHash = HashText(XXH3_128bits_digest(streams_[i].hash->state.get()));
      }
      s.StoredMd5 = FlacStreamInfoMd5(st->codecpar);
    }
    if (i < decoded.size() && decoded[i]) {
      const DecodeFacts& d = *decoded[i];
      s.Decode = d;
      if (d.Errors > 0) Add(out, IntegrityEvidence::kDecodeErrors);
      if (d.CorruptFrames > 0) Add(out, IntegrityEvidence::kCorruptFrames);
      if (d.Md5Matches == false) Add(out, IntegrityEvidence::kMd5Mismatch);
      if (d.Errors > 0 || d.CorruptFrames > 0 || d.Md5Matches == false) {
        s.Verdict = IntegrityVerdict::kDamaged;
      } else if (DecodeUnchecked(d) && s.Verdict == IntegrityVerdict::kIntact) {
        s.Verdict = IntegrityVerdict::kUnchecked;
      }
    }
    out.Streams.push_back(s);
  }
  if (level_ >= VerifyLevel::kPayload) out.PayloadHash = MediaHash(*ctx, out.Streams);
  // Only a duration the container states: one FFmpeg estimated from the
  // packets or the bit rate says nothing about them.
  if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0 &&
      ctx->duration_estimation_method == AVFMT_DURATION_FROM_STREAM) {
    out.DeclaredEndMicroseconds = DeclaredEnd(*ctx);
    const int64_t slack =
        kDurationSlackMicroseconds + ctx->duration / 1000 * kDurationSlackPerMille;
    if (out.PacketsEndMicroseconds &&
        *out.PacketsEndMicroseconds + slack < *out.DeclaredEndMicroseconds &&
        !(out.FileSize && LastPacketMayReach(facts, *out.PacketsEndMicroseconds,
                                             *out.DeclaredEndMicroseconds, *out.FileSize))) {
      Add(out, IntegrityEvidence::kShortOfDuration);
      KeepMin(out.TruncatedAtMicroseconds, out.PacketsEndMicroseconds);
    }
  }
  // The demuxer drops a transport packet cut short without a word; its
  // packets are 188 bytes, or 192 or 204 with a prefix or parity.
  if (out.FileSize && ctx->iformat != nullptr && ctx->iformat->name != nullptr &&
      std::string_view(ctx->iformat->name) == "mpegts" && *out.FileSize % 188 != 0 &&
      *out.FileSize % 192 != 0 && *out.FileSize % 204 != 0) {
    Add(out, IntegrityEvidence::kPartialPacket);
  }
  if (!out.SizeUnknown) NoteDeclaredSize(out, local_path_);
  std::sort(out.Evidence.begin(), out.Evidence.end());
  out.Verdict = VerdictOf(out);
  const bool unchecked = std::any_of(
      out.Streams.begin(), out.Streams.end(),
      [](const StreamIntegrity& s) { return s.Verdict == IntegrityVerdict::kUnchecked; });
  if (out.Verdict == IntegrityVerdict::kIntact && unchecked) {
    out.Verdict = IntegrityVerdict::kUnchecked;
  }
  // A stream is judged by its own evidence; when only the file's tells of a
  // cut, the streams it ends early are not singled out.
  return out;
}

Integrity JudgeUnopened(const base::Error& err, const std::string& local_path) {
  Integrity out;
  NoteDeclaredSize(out, local_path);
  const auto* ff = err.As<ffmpeg::FFmpegError>();
  // FFmpeg's stream probe ends at the end of a file in which it finds no
  // stream (an MPEG-TS of tables only, an FLV of metadata only): where the
  // format's own framing holds whole to the last byte, that is no cut.
  const bool ended = ff != nullptr && ff->Code() == AVERROR_EOF;
  const bool whole =
      ended && out.Evidence.empty() && !local_path.empty() && FramedWhole(local_path);
  if (ended && !whole) Add(out, IntegrityEvidence::kEndWhileOpening);
  std::sort(out.Evidence.begin(), out.Evidence.end());
  if (whole) {
    out.Verdict = IntegrityVerdict::kIntact;
  } else {
    out.Verdict = out.Evidence.empty() ? IntegrityVerdict::kUnreadable : VerdictOf(out);
  }
  return out;
}

}  // namespace reelsift::stream
