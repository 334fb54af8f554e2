#include "reelsift/stream/integrity.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>

extern "C" {
#include <libavcodec/codec_desc.h>
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

extern "C" {
#include <xxhash.h>
}

#include "reelsift/ffmpeg/errors.h"
#include "reelsift/stream/declared_size.h"
#include "reelsift/stream/stream_end.h"

namespace reelsift::stream {
namespace {

// How far the packets may end before the declared duration without that
// counting as a cut: the last frame's duration is often not stored, and
// encoders' priming and padding move the ends by some tens of ms.
constexpr int64_t kDurationSlackMicroseconds = 100'000;
constexpr int64_t kDurationSlackPerMille = 5;

// Gives none for an unset time or an unusable time base, so callers can hand the result straight
// to KeepMin. For example, 90000 in a 1/90000 base becomes 1000000.
std::optional<int64_t> Microseconds(int64_t t, AVRational tb) {
  if (t == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return std::nullopt;
  return av_rescale_q(t, tb, AVRational{1, AV_TIME_BASE});
}

// An empty value leaves the slot as it was, and an empty slot takes the first value it is given.
void KeepMin(std::optional<int64_t>& slot, std::optional<int64_t> value) {
  if (value && (!slot || *value < *slot)) slot = value;
}

// Empty values are ignored as in KeepMin. MissingBytes is kept through here, so shortfalls found
// in different ways give the largest one, not their sum.
void KeepMax(std::optional<int64_t>& slot, std::optional<int64_t> value) {
  if (value && (!slot || *value > *slot)) slot = value;
}

// Keeps each kind of evidence at most once, since several streams can bring the same one.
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
  // The digest takes bytes 18 to 33, and 18 + 16 = 34, so the size check below keeps the whole of
  // it within the extradata.
  constexpr int kMd5At = 18;
  if (par == nullptr || par->codec_id != AV_CODEC_ID_FLAC || par->extradata == nullptr ||
      par->extradata_size < kStreamInfoSize) {
    return std::nullopt;
  }
  const unsigned char* md5 = par->extradata + kMd5At;
  if (std::all_of(md5, md5 + 16, [](unsigned char b) { return b == 0; })) return std::nullopt;
  return Hex(md5, 16);
}

// The buffer starts zeroed and is copied into the returned string before it goes out of scope.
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
  // The entries' bytes past the end: a bound on what is missing that an
  // entry's position alone, which may be garbage, cannot inflate.
  int64_t beyond = 0;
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
    out.beyond += end - std::max(e->pos, file_size);
  }
  return out;
}

// One hash of the media: the streams' hashes but cover art's, whose picture
// a tag editor may replace.
std::optional<std::string> MediaHash(const AVFormatContext& ctx,
                                     const std::vector<StreamIntegrity>& streams) {
  // The hash is taken over the streams' hex texts joined in stream order, so the same streams in
  // another order give another value.
  std::string joined;
  for (const StreamIntegrity& s : streams) {
    const AVStream* st = ctx.streams[s.Index];
    if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) continue;
    // One stream without a hash leaves the file without one, as a hash over only some streams
    // would look like a full one.
    if (!s.PayloadHash) return std::nullopt;
    joined += *s.PayloadHash;
  }
  return HashText(XXH3_128bits(joined.data(), joined.size()));
}

// The verdict from the evidence: faults before the end outweigh a cut end.
IntegrityVerdict VerdictOf(const Integrity& out) {
  // An empty list stays intact. Otherwise the first sign of damage returns at once, and other
  // evidence only sets truncated and lets the search go on, so a cut packet with a read error is
  // damaged in either order.
  IntegrityVerdict v = IntegrityVerdict::kIntact;
  for (IntegrityEvidence e : out.Evidence) {
    switch (e) {
      case IntegrityEvidence::kCorruptPackets:
      case IntegrityEvidence::kReadError:
      case IntegrityEvidence::kDecodeErrors:
      case IntegrityEvidence::kCorruptFrames:
      case IntegrityEvidence::kMd5Mismatch: return IntegrityVerdict::kDamaged;
      // Evidence without a case above counts as a cut, so a new kind that means damage must be
      // added to the list.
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

// How far an audio or video stream may end before the file's declared end
// when it declares no duration of its own: streams muxed from sources of
// different lengths legitimately end a little apart, and the declared end
// is the longest one's.
constexpr int64_t kStreamSlackMicroseconds = 1'000'000;
constexpr int64_t kStreamSlackPercent = 5;

bool FormatIs(const AVFormatContext& ctx, std::string_view name) {
  return ctx.iformat != nullptr && ctx.iformat->name != nullptr &&
         std::string_view(ctx.iformat->name) == name;
}

bool IsMpegAudio(AVCodecID id) {
  return id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP1;
}

// The raw elementary streams whose demuxer's parser hands out each frame
// as a packet, and the bytes left at the end as a last one.
std::optional<RawAudioFrames> RawAudioFraming(const AVFormatContext& ctx, AVCodecID id) {
  if (FormatIs(ctx, "aac") && id == AV_CODEC_ID_AAC) return RawAudioFrames::kAdts;
  if ((FormatIs(ctx, "ac3") || FormatIs(ctx, "eac3")) &&
      (id == AV_CODEC_ID_AC3 || id == AV_CODEC_ID_EAC3)) {
    return RawAudioFrames::kAc3;
  }
  if (FormatIs(ctx, "dts") && id == AV_CODEC_ID_DTS) return RawAudioFrames::kDtsCore;
  return std::nullopt;
}

// Audio and video, but cover art: the streams that run the file's length.
bool RunsTheLength(const AVStream& st) {
  if ((st.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) return false;
  const AVMediaType type = st.codecpar->codec_type;
  return type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO;
}

// A stream whose packets this FFmpeg does not hand out at all: before 6.0
// FFmpeg reads no frame of a 32-bit FLAC stream. Its lack of packets says
// nothing of the file.
bool PacketsUnreadable(const AVStream& st) {
#if LIBAVCODEC_VERSION_MAJOR < 60
  return st.codecpar->codec_id == AV_CODEC_ID_FLAC && st.codecpar->bits_per_raw_sample > 24;
#else
  (void)st;
  return false;
#endif
}

// Matroska's statistics tag, "HH:MM:SS.nnnnnnnnn": FFmpeg writes where
// the stream ends (with a start offset, past it), mkvmerge its length, so
// it is held against the stream's end, which reaches both.
std::optional<int64_t> DurationTag(const AVStream& st) {
  const AVDictionaryEntry* e = av_dict_get(st.metadata, "DURATION", nullptr, 0);
  if (e == nullptr || e->value == nullptr) return std::nullopt;
  unsigned hours = 0;
  unsigned minutes = 0;
  unsigned seconds = 0;
  char fraction[16] = {};
  if (std::sscanf(e->value, "%u:%2u:%2u.%9[0-9]", &hours, &minutes, &seconds, fraction) != 4 ||
      minutes > 59 || seconds > 59 || hours > 1'000'000) {
    return std::nullopt;
  }
  int64_t us = 0;
  int digits = 0;
  for (const char* c = fraction; *c != '\0' && digits < 6; ++c, ++digits) us = us * 10 + (*c - '0');
  for (; digits < 6; ++digits) us *= 10;
  return ((int64_t{hours} * 60 + minutes) * 60 + seconds) * 1'000'000 + us;
}

// The length a stream declares of its own, where the container stores one
// rather than FFmpeg estimating it (FLAC's STREAMINFO, a WAV's data size).
std::optional<int64_t> OwnLength(const AVStream& st, const AVFormatContext& ctx) {
  if (st.duration != AV_NOPTS_VALUE && st.duration > 0 &&
      ctx.duration_estimation_method == AVFMT_DURATION_FROM_STREAM) {
    return Microseconds(st.duration, st.time_base);
  }
  return std::nullopt;
}

// The total of samples FLAC's STREAMINFO counts (36 bits; 0 for unknown).
std::optional<int64_t> FlacTotalSamples(const AVCodecParameters* par) {
  constexpr int kStreamInfoSize = 34;
  if (par == nullptr || par->codec_id != AV_CODEC_ID_FLAC || par->extradata == nullptr ||
      par->extradata_size < kStreamInfoSize) {
    return std::nullopt;
  }
  const unsigned char* p = par->extradata;
  const int64_t total = (int64_t{p[13] & 0x0f} << 32) | (int64_t{p[14]} << 24) |
                        (int64_t{p[15]} << 16) | (int64_t{p[16]} << 8) | int64_t{p[17]};
  if (total == 0) return std::nullopt;
  return total;
}

// A FLAC frame ends with the CRC-16 (polynomial 0x8005) of all its bytes
// before it.
bool FlacFrameChecks(const unsigned char* frame, size_t n) {
  if (n < 4) return false;
  uint16_t crc = 0;
  for (size_t i = 0; i + 2 < n; ++i) {
    crc ^= static_cast<uint16_t>(frame[i] << 8);
    for (int k = 0; k < 8; ++k) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x8005)
                                : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc == ((uint16_t{frame[n - 2]} << 8) | frame[n - 1]);
}

// FLAC's last frame as the parser hands it out, a tag after it included:
// taggers append ID3v1 (128 bytes, "TAG") and APEv2 (a 32-byte footer that
// gives its size) to FLAC files, and those bytes are no cut.
bool LastFlacFrameChecks(const unsigned char* data, size_t n) {
  if (FlacFrameChecks(data, n)) return true;
  constexpr size_t kId3v1 = 128;
  if (n > kId3v1 && std::memcmp(data + n - kId3v1, "TAG", 3) == 0) {
    n -= kId3v1;
    if (FlacFrameChecks(data, n)) return true;
  }
  constexpr size_t kApeFooter = 32;
  if (n > kApeFooter && std::memcmp(data + n - kApeFooter, "APETAGEX", 8) == 0) {
    const unsigned char* f = data + n - kApeFooter;
    const size_t size =
        size_t{f[12]} | (size_t{f[13]} << 8) | (size_t{f[14]} << 16) | (size_t{f[15]} << 24);
    const bool header = (f[23] & 0x80) != 0;
    const size_t tag = size + (header ? kApeFooter : 0);
    if (tag < n && FlacFrameChecks(data, n - tag)) return true;
  }
  return false;
}

void MarkStream(Integrity& out, size_t index, std::optional<int64_t> at_us) {
  for (StreamIntegrity& s : out.Streams) {
    if (s.Index != static_cast<int>(index)) continue;
    if (s.Verdict == IntegrityVerdict::kIntact) s.Verdict = IntegrityVerdict::kTruncated;
    KeepMin(s.TruncatedAtMicroseconds, at_us);
  }
}

// Each audio and video stream must reach the end on its own: a subtitle
// cue or another stream at the declared end does not make up for it. A
// stream that declares its own length (or Matroska end) is held to it with
// the file's slack; one that does not, to the file's declared end with
// kStreamSlack. Where no audio or video
// stream has a packet at all, the media is gone (a preallocated file whose
// writing stopped, zeros kept), whatever the header says; one empty stream
// among others that have packets is left alone, as muxers write empty
// tracks.
// `may_reach(i, end, declared)` tells whether stream i's last packet, which
// has no duration, may last from `end` to `declared`.
void NoteStreamEnds(Integrity& out, const AVFormatContext& ctx,
                    const std::vector<FrameFacts>& facts,
                    const std::function<bool(size_t, int64_t, int64_t)>& may_reach) {
  bool any_packets = false;
  bool any_declared = out.DeclaredEndMicroseconds.has_value();
  std::vector<size_t> running;
  for (unsigned i = 0; i < ctx.nb_streams; ++i) {
    const AVStream* st = ctx.streams[i];
    if (st == nullptr || !RunsTheLength(*st) || PacketsUnreadable(*st)) continue;
    // Facts from an index rather than the packets say nothing of the file.
    if (i < facts.size() && facts[i].Source == FrameFactsSource::kIndex) return;
    running.push_back(i);
    if (i < facts.size() && facts[i].Packets > 0) any_packets = true;
    if (OwnLength(*st, ctx) || DurationTag(*st)) any_declared = true;
  }
  if (running.empty()) return;
  if (!any_packets) {
    if (any_declared) {
      Add(out, IntegrityEvidence::kShortOfDuration);
      for (size_t i : running) MarkStream(out, i, std::nullopt);
    }
    return;
  }
  for (size_t i : running) {
    if (i >= facts.size() || facts[i].Packets == 0) continue;
    const FrameFacts& f = facts[i];
    if (!f.FirstPtsMicroseconds || !f.SpanMicroseconds) continue;
    const int64_t end = *f.FirstPtsMicroseconds + *f.SpanMicroseconds;
    const AVStream& st = *ctx.streams[i];
    if (std::optional<int64_t> own = OwnLength(st, ctx)) {
      // A length that runs from 0 or from the stream's first packet, as the
      // container counts it (an Ogg stream's from its first granule or
      // not): the earlier end of the two readings is held.
      const int64_t declared = std::min(*own, *f.FirstPtsMicroseconds + *own);
      const int64_t slack = kDurationSlackMicroseconds + *own / 1000 * kDurationSlackPerMille;
      if (end + slack < declared && !may_reach(i, end, declared)) {
        Add(out, IntegrityEvidence::kShortOfDuration);
        MarkStream(out, i, end);
        KeepMin(out.TruncatedAtMicroseconds, end);
      }
    } else if (std::optional<int64_t> tag = DurationTag(st)) {
      const int64_t slack = kDurationSlackMicroseconds + *tag / 1000 * kDurationSlackPerMille;
      if (end + slack < *tag && !may_reach(i, end, *tag)) {
        Add(out, IntegrityEvidence::kShortOfDuration);
        MarkStream(out, i, end);
        KeepMin(out.TruncatedAtMicroseconds, end);
      }
    } else if (out.DeclaredEndMicroseconds) {
      const int64_t declared = *out.DeclaredEndMicroseconds;
      const int64_t slack =
          kStreamSlackMicroseconds + std::max<int64_t>(declared, 0) / 100 * kStreamSlackPercent;
      if (end + slack < declared && !may_reach(i, end, declared)) {
        Add(out, IntegrityEvidence::kShortOfDuration);
        MarkStream(out, i, end);
        KeepMin(out.TruncatedAtMicroseconds, end);
      }
    }
  }
}

// A transport stream's sync bytes say its packet size: a cut that leaves a
// whole number of packets of another size (188-byte packets cut at a
// multiple of 192) is still inside one, and one that FFmpeg took for
// another format (a short cut is often probed as raw MPEG video) is still
// a transport stream.
void NoteTransportCut(Integrity& out, const std::optional<StreamEnd>& end) {
  if (!end || !end->TransportPacketSize) return;
  if (end->FileSize % *end->TransportPacketSize != 0) Add(out, IntegrityEvidence::kPartialPacket);
}

// Ogg's pages at the end of the file: one cut short, or a last whole page
// that does not end the stream.
void NoteOggEnd(Integrity& out, const std::optional<StreamEnd>& end) {
  if (!end || !end->Ogg) return;
  if (end->Ogg->PartialPageAt) {
    Add(out, IntegrityEvidence::kPartialFrame);
    KeepMin(out.TruncatedAtByte, end->Ogg->PartialPageAt);
    KeepMax(out.MissingBytes, end->Ogg->PartialPageMissing);
  } else if (end->Ogg->NoEndOfStream) {
    Add(out, IntegrityEvidence::kNoEndOfStream);
  }
}

// A packet of this many zero bytes or more is no codec's output where
// zeros are no valid data; shorter ones may be (a frame of silence, DTX).
constexpr int kZeroedPacketMin = 16;
// Zeros after MPEG audio's last frame tell when there are more of them than
// this and than the stream's longest frame.
constexpr int64_t kMpegAudioZerosMin = 512;

// Lossy codecs' encoders never write a packet of zero bytes, but in the
// PCM, ADPCM and DPCM families (and uncompressed video) zeros are silence
// or black, and lossless codecs are left alone as their zeros may decode.
bool ZerosAreNoPacket(const AVStream& st) {
  if (!RunsTheLength(st)) return false;
  const AVCodecID id = st.codecpar->codec_id;
  if (id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_AMR_NB) return false;
  if (id >= AV_CODEC_ID_ROQ_DPCM && id < AV_CODEC_ID_MP2) return false;
  const AVCodecDescriptor* d = avcodec_descriptor_get(id);
  return d != nullptr && (d->props & AV_CODEC_PROP_LOSSY) != 0;
}

bool AllZero(const unsigned char* p, size_t n) {
  return n > 0 && p[0] == 0 && (n == 1 || std::memcmp(p, p + 1, n - 1) == 0);
}

// Values a file of this size cannot have stay out of the record: a byte
// offset past its end (an entry the demuxer never read, a packet the
// counts leave out), and negative counts.
void KeepWithinFile(Integrity& out) {
  auto offset = [&out](std::optional<int64_t>& at, bool end_allowed) {
    if (!at) return;
    if (*at < 0 ||
        (out.FileSize && (*at > *out.FileSize || (!end_allowed && *at == *out.FileSize))))
      at.reset();
  };
  offset(out.TruncatedAtByte, false);
  offset(out.FirstCorruptByte, false);
  if (out.ReadError) offset(out.ReadError->AtByte, true);
  if (out.MissingBytes && *out.MissingBytes <= 0) out.MissingBytes.reset();
  if (out.DeclaredSize && *out.DeclaredSize < 0) out.DeclaredSize.reset();
  for (StreamIntegrity& s : out.Streams) {
    if (!s.Decode) continue;
    offset(s.Decode->FirstErrorByte, false);
    offset(s.Decode->LastErrorByte, false);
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

// At decode, a stream with packets that FFmpeg has no decoder for, or whose
// packets gave no frame and no error (FFmpeg 5.1 finds no frame in a 32-bit
// FLAC), was not checked: that is no fault of the file. One without packets
// had nothing to check, unless this FFmpeg reads none of them.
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
  // Reached only by a value outside the enumerators. Leaving out a default lets the compiler warn
  // when a new level has no name.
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
    case IntegrityEvidence::kPartialFrame: return "partial-frame";
    case IntegrityEvidence::kNoEndOfStream: return "no-end-of-stream";
    case IntegrityEvidence::kShortOfSamples: return "short-of-samples";
    case IntegrityEvidence::kZeroedTail: return "zeroed-tail";
    case IntegrityEvidence::kCorruptPackets: return "corrupt-packets";
    case IntegrityEvidence::kReadError: return "read-error";
    case IntegrityEvidence::kDecodeErrors: return "decode-errors";
    case IntegrityEvidence::kCorruptFrames: return "corrupt-frames";
    case IntegrityEvidence::kMd5Mismatch: return "md5-mismatch";
  }
  return "read-error";
}

// Ties the xxHash state to its own release function, as memory from XXH3_createState must go back
// through XXH3_freeState.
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
  for (size_t i = 0; i < streams_.size(); ++i) {
    if (ctx->streams[i] != nullptr) streams_[i].zeros_tell = ZerosAreNoPacket(*ctx->streams[i]);
  }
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

struct IntegrityWatch::LastPacket {
  struct Free {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
  };
  std::unique_ptr<AVPacket, Free> pkt{av_packet_alloc()};
};

// Defined here because HashState is complete only in this source file, and destroying its owner
// needs the full type.
IntegrityWatch::~IntegrityWatch() = default;

void IntegrityWatch::WatchEnd(const AVPacket& pkt, Seen& seen) {
  ++seen.packets;
  if (pkt.pts != AV_NOPTS_VALUE && pkt.duration > 0) KeepMax(seen.end_ts, pkt.pts + pkt.duration);
  const AVStream* st = fc_.CPtr()->streams[pkt.stream_index];
  const AVCodecID codec = st->codecpar->codec_id;
  if (IsMpegAudio(codec) && pkt.data != nullptr && pkt.size > 0) {
    // The parser hands out the bytes left at the end as a last frame.
    const std::optional<int> length =
        MpegAudioFrameLength(std::span(pkt.data, static_cast<size_t>(pkt.size)));
    seen.short_frame_pos.reset();
    if (length && pkt.size < *length) seen.short_frame_pos = std::max<int64_t>(pkt.pos, -1);
  } else if (const std::optional<RawAudioFrames> raw = RawAudioFraming(*fc_.CPtr(), codec)) {
    seen.short_frame_pos.reset();
    if (pkt.data != nullptr && pkt.size > 0) {
      const std::optional<int64_t> at =
          FrameRunningPastEnd(*raw, std::span(pkt.data, static_cast<size_t>(pkt.size)));
      if (at) seen.short_frame_pos = pkt.pos >= 0 ? pkt.pos + *at : -1;
    }
  } else if (codec == AV_CODEC_ID_FLAC) {
    if (!seen.last) seen.last = std::make_unique<LastPacket>();
    if (seen.last->pkt) {
      av_packet_unref(seen.last->pkt.get());
      if (av_packet_ref(seen.last->pkt.get(), &pkt) < 0) av_packet_unref(seen.last->pkt.get());
    }
  }
}

void IntegrityWatch::NoteEnds(Integrity& out, const std::vector<FrameFacts>& facts) const {
  const AVFormatContext& ctx = *fc_.CPtr();
  NoteStreamEnds(out, ctx, facts, [&](size_t i, int64_t end_us, int64_t declared_us) {
    return out.FileSize && LastPacketOfStreamMayReach(i, end_us, declared_us, *out.FileSize);
  });
  const bool mp3 = FormatIs(ctx, "mp3");
  const bool flac = FormatIs(ctx, "flac");
  std::optional<StreamEnd> end;
  if (!local_path_.empty()) end = ReadStreamEnd(local_path_, mp3);
  NoteOggEnd(out, end);
  NoteTransportCut(out, end);
  for (unsigned i = 0; i < ctx.nb_streams && i < streams_.size(); ++i) {
    const AVStream* st = ctx.streams[i];
    const Seen& seen = streams_[i];
    if (st == nullptr) continue;
    const AVCodecID codec = st->codecpar->codec_id;
    if ((IsMpegAudio(codec) || RawAudioFraming(ctx, codec)) && seen.short_frame_pos) {
      Add(out, IntegrityEvidence::kPartialFrame);
      if (*seen.short_frame_pos >= 0) KeepMin(out.TruncatedAtByte, seen.short_frame_pos);
      MarkStream(out, i, std::nullopt);
    }
    // The VBR header counts the stream's frames, and the demuxer returns
    // each as a packet. Writers differ on whether the header's own frame
    // counts, so one frame short is no evidence (a cut inside a frame is
    // seen above).
    if (mp3 && codec == AV_CODEC_ID_MP3 && end && end->Mp3 && end->Mp3->Frames &&
        seen.packets + 1 < *end->Mp3->Frames) {
      Add(out, IntegrityEvidence::kShortOfSamples);
      MarkStream(out, i, std::nullopt);
    }
    if (!flac || codec != AV_CODEC_ID_FLAC) continue;
    // STREAMINFO counts the samples exactly, and the packets' timestamps
    // are sample numbers: no slack.
    const std::optional<int64_t> total = FlacTotalSamples(st->codecpar);
    const bool sample_clock =
        st->time_base.num == 1 && st->time_base.den == st->codecpar->sample_rate;
    if (total && sample_clock && seen.packets > 0 && seen.end_ts && *seen.end_ts < *total) {
      Add(out, IntegrityEvidence::kShortOfSamples);
      MarkStream(out, i, Microseconds(*seen.end_ts, st->time_base));
      KeepMin(out.TruncatedAtMicroseconds, Microseconds(*seen.end_ts, st->time_base));
    }
    const AVPacket* last = seen.last ? seen.last->pkt.get() : nullptr;
    if (last != nullptr && last->data != nullptr &&
        !LastFlacFrameChecks(last->data, static_cast<size_t>(last->size))) {
      Add(out, IntegrityEvidence::kPartialFrame);
      if (last->pos >= 0) KeepMin(out.TruncatedAtByte, last->pos);
      MarkStream(out, i, Microseconds(last->pts, st->time_base));
    }
  }
}

void IntegrityWatch::Packet(const AVPacket& pkt) {
  if (level_ >= VerifyLevel::kPayload && pkt.stream_index >= 0 &&
      static_cast<size_t>(pkt.stream_index) < streams_.size() && pkt.data != nullptr &&
      pkt.size > 0) {
    Seen& s = streams_[static_cast<size_t>(pkt.stream_index)];
    if (s.hash) XXH3_128bits_update(s.hash->state.get(), pkt.data, static_cast<size_t>(pkt.size));
  }
  if (pkt.stream_index >= 0 && static_cast<size_t>(pkt.stream_index) < streams_.size()) {
    WatchEnd(pkt, streams_[static_cast<size_t>(pkt.stream_index)]);
    WatchZeros(pkt, streams_[static_cast<size_t>(pkt.stream_index)]);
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

// A preallocated file whose writing stopped keeps zeros where the rest of
// the media was to go: the demuxer reads them as packets where an index
// lists them (MP4's sample table), and the run of them the stream ends in
// is where its media stops. The check stops at a packet's first non-zero
// byte, its first byte for nearly every packet.
void IntegrityWatch::WatchZeros(const AVPacket& pkt, Seen& seen) const {
  if (pkt.data == nullptr || pkt.size <= 0) return;
  if (!AllZero(pkt.data, static_cast<size_t>(pkt.size))) {
    seen.largest = std::max<int64_t>(seen.largest, pkt.size);
    seen.zeroed = false;
    return;
  }
  if (!seen.zeros_tell || pkt.size < kZeroedPacketMin) return;
  if (seen.zeroed) {
    seen.zeroed_bytes += pkt.size;
    return;
  }
  seen.zeroed = true;
  seen.zeroed_bytes = pkt.size;
  seen.zeroed_from_pos.reset();
  if (pkt.pos >= 0) seen.zeroed_from_pos = pkt.pos;
  seen.zeroed_from_ts = pkt.pts != AV_NOPTS_VALUE ? pkt.pts : pkt.dts;
}

// Zeros in place of the end of the media: packets of zeros the streams end
// in, or, where the demuxer skips zeros as junk between its units (MPEG-TS
// and program streams, MPEG audio without a VBR header), more zeros at the
// file's end, after the last packet, than a unit of it holds. No writer
// pads these formats with zeros.
void IntegrityWatch::NoteZeroedTail(Integrity& out) const {
  const AVFormatContext& ctx = *fc_.CPtr();
  for (unsigned i = 0; i < ctx.nb_streams && i < streams_.size(); ++i) {
    const Seen& seen = streams_[i];
    if (ctx.streams[i] == nullptr || !seen.zeroed) continue;
    // MPEG audio's parser hands out the bytes after the last frame as a
    // packet: fewer zeros than a frame there may be a writer's padding.
    if (IsMpegAudio(ctx.streams[i]->codecpar->codec_id) &&
        seen.zeroed_bytes <= std::max<int64_t>(kMpegAudioZerosMin, seen.largest)) {
      continue;
    }
    Add(out, IntegrityEvidence::kZeroedTail);
    KeepMin(out.TruncatedAtByte, seen.zeroed_from_pos);
    const std::optional<int64_t> at_us =
        seen.zeroed_from_ts && *seen.zeroed_from_ts != AV_NOPTS_VALUE
            ? Microseconds(*seen.zeroed_from_ts, ctx.streams[i]->time_base)
            : std::nullopt;
    MarkStream(out, i, at_us);
    KeepMin(out.TruncatedAtMicroseconds, at_us);
  }
  if (local_path_.empty() || out.SizeUnknown) return;
  const bool ts = FormatIs(ctx, "mpegts");
  const bool ps = FormatIs(ctx, "mpeg");
  // Raw audio frames (MPEG audio, ADTS, AC-3, E-AC-3, DTS): their demuxers
  // resync over zeros as over junk, without a packet of them.
  const bool mpeg_audio = FormatIs(ctx, "mp3") || FormatIs(ctx, "aac") || FormatIs(ctx, "ac3") ||
                          FormatIs(ctx, "eac3") || FormatIs(ctx, "dts");
  if (!ts && !ps && !mpeg_audio) return;
  // A transport packet is at most 204 bytes, a program stream's pack
  // 2048; an audio frame as long as the stream's longest.
  int64_t unit = ts ? 204 : 2048;
  if (mpeg_audio) {
    unit = kMpegAudioZerosMin;
    for (const Seen& seen : streams_) unit = std::max(unit, seen.largest);
  }
  const std::optional<TrailingZeros> zeros = ReadTrailingZeros(local_path_);
  if (!zeros || zeros->Zeros <= unit) return;
  const int64_t from = zeros->FileSize - zeros->Zeros;
  // Zeros inside an audio stream's last frame are its own (padding, or
  // the frame the zeros began in): only those after it count. A transport
  // packet's own zeros end at the next sync byte, and a packet that reaches
  // into the zeros there or in a program stream took them as its payload.
  if (mpeg_audio && packets_end_pos_ && *packets_end_pos_ > from &&
      zeros->FileSize - *packets_end_pos_ <= unit) {
    return;
  }
  Add(out, IntegrityEvidence::kZeroedTail);
  if (!zeros->Bounded) KeepMin(out.TruncatedAtByte, from);
  for (unsigned i = 0; i < ctx.nb_streams && i < streams_.size(); ++i) {
    if (ctx.streams[i] != nullptr && RunsTheLength(*ctx.streams[i]) && streams_[i].packets > 0) {
      MarkStream(out, i, std::nullopt);
    }
  }
}

void IntegrityWatch::NoteTimes(const AVPacket& pkt) {
  if (pkt.stream_index < 0 || static_cast<size_t>(pkt.stream_index) >= streams_.size()) return;
  if (pkt.pts == AV_NOPTS_VALUE) return;
  Seen& s = streams_[static_cast<size_t>(pkt.stream_index)];
  ++s.timed_packets;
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
    if (!LastPacketMayLast(i, packets_end_us, declared_end_us)) return false;
    covered = true;
  }
  return covered && HoldsAllItDeclares(file_size);
}

bool IntegrityWatch::LastPacketOfStreamMayReach(size_t i, int64_t end_us, int64_t declared_end_us,
                                                int64_t file_size) const {
  return i < streams_.size() && LastPacketMayLast(i, end_us, declared_end_us) &&
         HoldsAllItDeclares(file_size);
}

bool IntegrityWatch::LastPacketMayLast(size_t i, int64_t end_us, int64_t declared_end_us) const {
  const Seen& s = streams_[i];
  if (s.last_has_duration) return false;
  if (s.timed_packets > 1) {
    const std::optional<int64_t> longest =
        Microseconds(s.longest, fc_.CPtr()->streams[i]->time_base);
    if (!longest || end_us + *longest < declared_end_us) return false;
  }
  return true;
}

bool IntegrityWatch::HoldsAllItDeclares(int64_t file_size) const {
  const int64_t tags = local_path_.empty() ? 0 : TrailingTagBytes(local_path_);
  if (packets_end_pos_ && *packets_end_pos_ == file_size - tags) return true;
  if (local_path_.empty()) return false;
  const std::optional<DeclaredSize> declared = ReadDeclaredSize(local_path_);
  return declared && declared->Declared == file_size;
}

// End of file is the normal end and leaves no error behind. A failure that is not FFmpeg's own is
// recorded as AVERROR_UNKNOWN.
void IntegrityWatch::PassEnded(const ffmpeg::Error& err) {
  const auto* ff = err.As<ffmpeg::FFmpegError>();
  if (ff != nullptr && ff->Code() == AVERROR_EOF) return;
  PassReadError e;
  e.Code = ff != nullptr ? ff->Code() : AVERROR_UNKNOWN;
  e.Message = ErrorText(e.Code);
  const AVFormatContext* ctx = fc_.CPtr();
  // This is where the reader stood when the read failed, not the start of a packet.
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
        if (past.end) {
          KeepMax(out.MissingBytes, std::min(*past.end - *out.FileSize, past.beyond));
        }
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
      if (d.Errors > 0 || d.LoggedErrors > 0) Add(out, IntegrityEvidence::kDecodeErrors);
      if (d.CorruptFrames > 0) Add(out, IntegrityEvidence::kCorruptFrames);
      if (d.Md5Matches == false) Add(out, IntegrityEvidence::kMd5Mismatch);
      if (d.Errors > 0 || d.LoggedErrors > 0 || d.CorruptFrames > 0 || d.Md5Matches == false) {
        s.Verdict = IntegrityVerdict::kDamaged;
      } else if (DecodeUnchecked(d) && (streams_[i].packets > 0 || PacketsUnreadable(*st)) &&
                 s.Verdict == IntegrityVerdict::kIntact) {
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
  NoteEnds(out, facts);
  NoteZeroedTail(out);
  KeepWithinFile(out);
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
  if (!local_path.empty()) {
    const std::optional<StreamEnd> end = ReadStreamEnd(local_path, false);
    NoteOggEnd(out, end);
    NoteTransportCut(out, end);
  }
  KeepWithinFile(out);
  std::sort(out.Evidence.begin(), out.Evidence.end());
  if (whole && out.Evidence.empty()) {
    out.Verdict = IntegrityVerdict::kIntact;
  } else {
    out.Verdict = out.Evidence.empty() ? IntegrityVerdict::kUnreadable : VerdictOf(out);
  }
  return out;
}

}  // namespace reelsift::stream
