#ifndef REELSIFT_STREAM_INTEGRITY_H_
#define REELSIFT_STREAM_INTEGRITY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reelsift/base/error.h"
#include "reelsift/ffmpeg/format_context.h"
#include "reelsift/stream/decode_check.h"
#include "reelsift/stream/frame_facts.h"

namespace reelsift::stream {

// How thoroughly an input is checked; each level includes the ones before.
enum class VerifyLevel {
  kNone,
  kStructure,  // the container's own evidence, from a packet pass; no decoding
  kPayload,    // and a hash of each stream's packet payloads
  kDecode,     // and every audio and video packet through its decoder
};

// "structure", "payload" or "decode"; empty for kNone.
std::string_view VerifyLevelName(VerifyLevel level) noexcept;

// What the checks of a level found. kIntact says only that none of them
// found a fault, not that the media would decode.
enum class IntegrityVerdict {
  kIntact,
  kTruncated,   // the file ends before what its container declares or holds
  kDamaged,     // the demuxer met faults before the end of the file
  kUnreadable,  // it could not be opened or probed, and nothing tells why
  kUnchecked,   // no fault found, but FFmpeg could not decode a stream to check it
};

// "intact", "truncated", "damaged", "unreadable" or "unchecked".
std::string_view VerdictName(IntegrityVerdict verdict) noexcept;

// One fact behind a verdict.
enum class IntegrityEvidence {
  kIndexPastEnd,     // index or sample-table entries point past the end of the file
  kDeclaredPastEnd,  // the container's top-level structure is larger than the file
  kCutPacket,        // a packet flagged corrupt, returned once the file's end was reached
  kShortOfDuration,  // the packets end before the duration the header declares
  kEndWhileOpening,  // the file ended while FFmpeg opened or probed it
  kPartialPacket,    // an MPEG-TS file ends inside a transport packet
  kPartialFrame,     // the file ends inside an Ogg page or an MPEG audio or FLAC frame
  kNoEndOfStream,    // an Ogg file's last page does not end its stream
  kShortOfSamples,   // fewer samples or frames than FLAC STREAMINFO or an MP3 VBR header counts
  kZeroedTail,       // the media ends in zeros: packets of zero bytes, or zeros after the last
                     // transport packet or MPEG audio or program stream data
  kCorruptPackets,   // packets flagged corrupt before the end of the file
  kReadError,        // a read failed before the end of the file
  kDecodeErrors,     // the decoder refused packets
  kCorruptFrames,    // the decoder flagged frames corrupt
  kMd5Mismatch,      // the decoded audio is not what FLAC's STREAMINFO MD5 says
};

// "index-past-end", "declared-past-end", "cut-packet", "short-of-duration",
// "end-while-opening", "partial-packet", "partial-frame", "no-end-of-stream",
// "short-of-samples", "zeroed-tail", "corrupt-packets", "read-error",
// "decode-errors", "corrupt-frames", "md5-mismatch".
std::string_view EvidenceName(IntegrityEvidence evidence) noexcept;

struct StreamIntegrity {
  int Index = 0;
  IntegrityVerdict Verdict = IntegrityVerdict::kIntact;
  int64_t CorruptPackets = 0;       // flagged corrupt before the file's end
  int64_t CutPackets = 0;           // flagged corrupt at the file's end
  int64_t IndexEntriesPastEnd = 0;  // its index entries beyond the file's last byte
  // The earliest time, in microseconds on the stream's timeline, of a packet
  // the file does not hold whole (cut, or listed past the end).
  std::optional<int64_t> TruncatedAtMicroseconds;
  // With kPayload: XXH3-128 over its packets' payloads in demux order, as
  // 32 hex digits; and the checksum the container stores for the decoded
  // stream (FLAC's STREAMINFO MD5), as hex, where there is one.
  std::optional<std::string> PayloadHash;
  std::optional<std::string> StoredMd5;
  // With kDecode, for audio and video but cover art.
  std::optional<DecodeFacts> Decode;

  friend bool operator==(const StreamIntegrity&, const StreamIntegrity&) = default;
};

// The read that ended the packet pass early.
struct PassReadError {
  int64_t Code = 0;               // FFmpeg's status
  std::string Message;            // its av_strerror text
  std::optional<int64_t> AtByte;  // the input's position when it failed

  friend bool operator==(const PassReadError&, const PassReadError&) = default;
};

struct Integrity {
  VerifyLevel Level = VerifyLevel::kStructure;
  IntegrityVerdict Verdict = IntegrityVerdict::kIntact;
  std::vector<IntegrityEvidence> Evidence;  // in the order above, each once
  std::optional<int64_t> FileSize;
  // The input's size could not be known (a pipe, a FIFO, a stream that
  // cannot seek): checks against the end of the file were not made.
  bool SizeUnknown = false;
  // The size the container's top-level structure declares (RIFF, EBML
  // segment, ISO BMFF boxes), when it does.
  std::optional<int64_t> DeclaredSize;
  // Bytes the container declares or indexes beyond the file's end: a lower
  // bound of what is missing, where anything tells.
  std::optional<int64_t> MissingBytes;
  // Bytes after the container's last top-level structure that belong to
  // none (junk appended to an MP4): reported, not a cut.
  std::optional<int64_t> TrailingBytes;
  // The earliest time (microseconds) and byte offset of media the file does
  // not hold whole, where known.
  std::optional<int64_t> TruncatedAtMicroseconds;
  std::optional<int64_t> TruncatedAtByte;
  // Where the packets end (the latest pts plus duration, microseconds) and
  // where the header says they should, when it declares a duration.
  std::optional<int64_t> PacketsEndMicroseconds;
  std::optional<int64_t> DeclaredEndMicroseconds;
  int64_t CorruptPackets = 0;
  // The first packet flagged corrupt before the end: its byte offset and
  // time (microseconds), where the demuxer tells them.
  std::optional<int64_t> FirstCorruptByte;
  std::optional<int64_t> FirstCorruptMicroseconds;
  int64_t CutPackets = 0;
  std::optional<PassReadError> ReadError;
  std::vector<StreamIntegrity> Streams;
  // With kPayload: XXH3-128 over the PayloadHash of every stream that is
  // not an attached picture (cover art), in index order; tags and cover art
  // leave it as it is.
  std::optional<std::string> PayloadHash;

  friend bool operator==(const Integrity&, const Integrity&) = default;
};

// Watches a packet pass (CountFrames with this as its watcher) over an
// opened, probed input, then judges the input from what the pass saw, the
// input's index and its header.
class IntegrityWatch final : public PacketWatcher {
 public:
  // `decode_threads`: each decoder's, with kDecode.
  IntegrityWatch(ffmpeg::FormatContext& fc, std::string local_path, VerifyLevel level,
                 unsigned decode_threads = 1);
  ~IntegrityWatch() override;
  IntegrityWatch(const IntegrityWatch&) = delete;
  IntegrityWatch& operator=(const IntegrityWatch&) = delete;

  void Packet(const AVPacket& pkt) override;
  void PassEnded(const ffmpeg::Error& err) override;

  // After the pass: `facts` is CountFrames' answer, by stream index.
  [[nodiscard]] Integrity Judge(const std::vector<FrameFacts>& facts);

 private:
  void NoteTimes(const AVPacket& pkt);
  bool LastPacketMayReach(const std::vector<FrameFacts>& facts, int64_t packets_end_us,
                          int64_t declared_end_us, int64_t file_size) const;
  bool LastPacketOfStreamMayReach(size_t i, int64_t end_us, int64_t declared_end_us,
                                  int64_t file_size) const;
  // Stream i's last packet, which has no duration, may last from `end_us`
  // to `declared_end_us` as far as its packets tell.
  bool LastPacketMayLast(size_t i, int64_t end_us, int64_t declared_end_us) const;
  // Its top-level size is its size, or its packets reach its last byte
  // (tags after them aside).
  bool HoldsAllItDeclares(int64_t file_size) const;

  struct HashState;   // xxHash's streaming state
  struct LastPacket;  // a reference to a stream's last packet
  struct Seen {
    int64_t corrupt = 0;
    int64_t cut = 0;
    std::optional<int64_t> cut_at_us;
    std::unique_ptr<HashState> hash;
    // The end checks of MPEG audio and FLAC: packets, the latest pts plus
    // duration (the stream's time base), where the last packet starts when
    // it is shorter than its frame header says (-1: not known), and FLAC's
    // last frame, whose checksum is taken.
    int64_t packets = 0;
    std::optional<int64_t> end_ts;
    std::optional<int64_t> short_frame_pos;
    std::unique_ptr<LastPacket> last;
    // The packets with a time, the packet of the largest pts, whether it had
    // a duration, and the longest a packet lasts as far as the packets tell
    // (their durations, the steps between their times), in the stream's
    // time base.
    int64_t timed_packets = 0;
    std::optional<int64_t> last_pts;
    bool last_has_duration = true;
    std::optional<int64_t> previous_pts;
    int64_t longest = 0;
    // The run of packets of a compressed codec whose payloads are all
    // zero bytes that the stream's packets end in: where it starts.
    std::optional<int64_t> zeroed_from_pos;
    std::optional<int64_t> zeroed_from_ts;
    bool zeroed = false;
    int64_t zeroed_bytes = 0;
    bool zeros_tell = false;  // its codec never writes a packet of zeros
    int64_t largest = 0;      // the largest packet that is not all zeros, in bytes
  };
  void WatchZeros(const AVPacket& pkt, Seen& seen) const;
  void NoteZeroedTail(Integrity& out) const;
  void WatchEnd(const AVPacket& pkt, Seen& seen);
  // The checks of how each stream and the file end, after the pass.
  void NoteEnds(Integrity& out, const std::vector<FrameFacts>& facts) const;

  ffmpeg::FormatContext& fc_;
  std::string local_path_;  // empty for an input that is not a local file
  VerifyLevel level_;
  std::unique_ptr<DecodeCheck> decode_;
  std::vector<Seen> streams_;
  int64_t corrupt_ = 0;
  int64_t cut_ = 0;
  std::optional<int64_t> first_cut_pos_;
  std::optional<int64_t> first_corrupt_pos_;
  std::optional<int64_t> first_corrupt_us_;
  std::optional<int64_t> packets_end_pos_;  // the furthest byte a packet reaches
  std::optional<PassReadError> read_error_;
};

// The verdict on an input that could not be opened or probed: `err` is
// ProbeInput's failure; `local_path` the file, or empty.
[[nodiscard]] Integrity JudgeUnopened(const base::Error& err, const std::string& local_path);

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_INTEGRITY_H_
