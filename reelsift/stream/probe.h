#ifndef REELSIFT_STREAM_PROBE_H_
#define REELSIFT_STREAM_PROBE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "reelsift/base/byte_source.h"
#include "reelsift/base/result.h"
#include "reelsift/ffmpeg/format_context.h"
#include "reelsift/ffmpeg/stream.h"
#include "reelsift/stream/frame_facts.h"
#include "reelsift/stream/first_frame.h"
#include "reelsift/stream/header_facts.h"
#include "reelsift/stream/integrity.h"

namespace reelsift::stream {

// One metadata entry as FFmpeg holds it: bytes, not necessarily UTF-8.
struct ProbedTag {
  std::string Key;
  std::string Value;

  friend bool operator==(const ProbedTag&, const ProbedTag&) = default;
};

// Every entry of an FFmpeg dictionary, in its order.
using ProbedTags = std::vector<ProbedTag>;

// One disposition flag FFmpeg names (av_disposition_to_string), set or not.
struct ProbedDisposition {
  std::string Name;
  bool Set = false;

  friend bool operator==(const ProbedDisposition&, const ProbedDisposition&) = default;
};

// One decoded value of a side data entry: a count, a measure (degrees,
// decibels), a flag, a name, an exact fraction or a list of integers.
using SideDataValue =
    std::variant<int64_t, double, bool, std::string, ffmpeg::Rational, std::vector<int64_t>>;

struct SideDataField {
  std::string Key;
  SideDataValue Value;

  friend bool operator==(const SideDataField&, const SideDataField&) = default;
};

// One side data entry of a stream: FFmpeg's name for its type
// (av_packet_side_data_name) and the fields decoded from it; a field FFmpeg
// marks unknown is left out.
struct ProbedSideData {
  std::string Type;
  std::vector<SideDataField> Fields;

  friend bool operator==(const ProbedSideData&, const ProbedSideData&) = default;
};

// One stream of a probed input, named with FFmpeg's own functions (codec
// descriptors, pixel-format and channel-layout names). A value FFmpeg does
// not know is absent, never 0 or an empty text. Times are in the stream's
// time base (Pts, Ts) and, rounded to the nearest, in microseconds.
struct ProbedStream {
  int64_t Index = 0;
  // "video", "audio", "subtitle", "data", "attachment" or "unknown".
  std::string Type;
  std::optional<std::string> CodecName;
  std::optional<std::string> CodecLongName;
  std::optional<std::string> Profile;
  std::optional<int64_t> Width;
  std::optional<int64_t> Height;
  std::optional<std::string> PixelFormat;
  std::optional<ffmpeg::Rational> FrameRate;
  std::optional<ffmpeg::Rational> TimeBase;
  std::optional<int64_t> SampleRate;
  std::optional<int64_t> Channels;
  std::optional<std::string> ChannelLayout;
  std::optional<int64_t> BitRate;
  std::optional<std::string> Language;
  std::optional<std::string> Title;

  std::optional<uint32_t> CodecTag;           // the container's codec tag (FourCC)
  std::optional<std::string> CodecTagString;  // the tag as av_fourcc2str writes it
  std::optional<std::string> SampleFormat;    // audio only
  std::optional<int64_t> BitsPerRawSample;
  std::optional<int64_t> BitsPerSample;  // audio only, of the codec
  std::optional<ffmpeg::Rational> SampleAspectRatio;
  std::optional<ffmpeg::Rational> DisplayAspectRatio;
  std::optional<std::string> ColorRange;
  std::optional<std::string> ColorSpace;
  std::optional<std::string> ColorTransfer;
  std::optional<std::string> ColorPrimaries;
  std::optional<std::string> ChromaLocation;
  std::optional<std::string> FieldOrder;  // "progressive", "tt", "bb", "tb" or "bt"
  std::optional<int64_t> HasBFrames;      // video only: the decoder's frame delay
  std::optional<int64_t> Level;
  std::optional<int64_t> Id;  // only where the container has ids (TS PID)
  std::optional<ffmpeg::Rational> RFrameRate;
  std::optional<ffmpeg::Rational> AvgFrameRate;
  std::optional<int64_t> StartPts;
  std::optional<int64_t> StartTimeMicroseconds;
  std::optional<int64_t> DurationTs;
  std::optional<int64_t> DurationMicroseconds;
  std::optional<int64_t> NbFrames;  // from the container's header
  std::optional<int64_t> ExtradataSize;
  std::optional<int64_t> InitialPadding;        // audio only, samples
  std::vector<ProbedDisposition> Dispositions;  // every flag FFmpeg names
  ProbedTags Tags;
  std::vector<ProbedSideData> SideData;
  // Only when asked for (ProbeOptions::Frames).
  std::optional<FrameFacts> Frames;
  // Video only, when asked for (ProbeOptions::FirstFrame).
  std::optional<FirstFrameFacts> FirstFrame;
  // HDR metadata, commercial name and encoder, from the stream's headers and
  // first packets (ProbeInput and ProbeSource only).
  HeaderFacts Headers;

  friend bool operator==(const ProbedStream&, const ProbedStream&) = default;
};

// A chapter; times in its own time base and in microseconds.
struct ProbedChapter {
  int64_t Id = 0;
  std::optional<ffmpeg::Rational> TimeBase;
  std::optional<int64_t> Start;
  std::optional<int64_t> End;
  std::optional<int64_t> StartTimeMicroseconds;
  std::optional<int64_t> EndTimeMicroseconds;
  ProbedTags Tags;

  friend bool operator==(const ProbedChapter&, const ProbedChapter&) = default;
};

// A program (MPEG-TS service) and the indexes of its streams.
struct ProbedProgram {
  int64_t ProgramId = 0;
  int64_t ProgramNum = 0;
  std::optional<int64_t> PmtPid;
  std::optional<int64_t> PcrPid;
  std::vector<int64_t> StreamIndexes;
  ProbedTags Tags;

  friend bool operator==(const ProbedProgram&, const ProbedProgram&) = default;
};

// A stream group (FFmpeg 7: the streams of one IAMF audio element or mix,
// the tiles of one HEIF picture) and the indexes of its streams.
struct ProbedStreamGroup {
  int64_t Index = 0;
  std::optional<int64_t> Id;        // only where the container has ids
  std::optional<std::string> Type;  // avformat_stream_group_name
  std::vector<ProbedDisposition> Dispositions;
  ProbedTags Tags;
  std::vector<int64_t> StreamIndexes;

  friend bool operator==(const ProbedStreamGroup&, const ProbedStreamGroup&) = default;
};

// How FFmpeg came to the container's duration.
enum class DurationSource {
  kPts,      // from the streams' timestamps
  kStream,   // from a stream's own duration
  kBitrate,  // estimated from the file size and the bit rate
};

// The full description of an opened and probed input. Holds copies only, so
// it outlives the input.
struct Probe {
  std::string FormatName;
  std::string FormatLongName;
  std::optional<int64_t> DurationMicroseconds;
  std::optional<int64_t> StartTimeMicroseconds;
  std::optional<int64_t> BitRate;
  std::vector<ProbedStream> Streams;

  std::optional<int64_t> ProbeScore;  // how sure the demuxer was, 1..100
  // Only with a duration: how FFmpeg found it.
  std::optional<DurationSource> DurationFrom;
  ProbedTags Tags;
  std::vector<ProbedChapter> Chapters;
  std::vector<ProbedProgram> Programs;
  // Only where this FFmpeg has stream groups (7.0 on).
  std::vector<ProbedStreamGroup> StreamGroups;
  // Values the demuxer exports (options flagged AV_OPT_FLAG_EXPORT), where
  // this FFmpeg's demuxer has them: MPEG-TS's transport_stream_id and
  // packet size (188, 192 or 204 bytes), FLV's header flags of the streams
  // it announced but never found.
  std::optional<int64_t> TsId;
  std::optional<int64_t> TsPacketSize;
  std::optional<int64_t> MissingStreams;
  // The bytes the demuxer read through the input's I/O context, from the
  // open to the end of the probe (and of the packet pass, with Frames):
  // re-reads after a seek count again. None where the demuxer opens no I/O
  // context of its own.
  std::optional<int64_t> BytesRead;
  // Only when asked for (ProbeOptions::Verify).
  std::optional<Integrity> Verify;

  friend bool operator==(const Probe&, const Probe&) = default;
};

// How ProbeInput opens its input.
struct ProbeOptions {
  // When set, the demuxer may open local files only (protocol whitelist
  // "file"), so a playlist found on disk cannot make it reach the network.
  // The name is then a local path, taken literally: a colon in it names no
  // protocol.
  bool LocalOnly = false;
  // When set, every stream also gets its exact frame facts (CountFrames),
  // from the container's index or a pass over its packets.
  bool Frames = false;
  // With Frames: each video stream's keyframe times too, from a packet pass.
  bool Keyframes = false;
  // With LocalOnly, a descriptor of the file the name named when it was
  // looked at (an O_PATH one will do): FFmpeg's file protocol reads that
  // very file (through /proc/self/fd), not what the name leads to now,
  // while the demuxer is still told the name, so its choice by extension
  // and the files it opens beside it stay the name's. -1: the name is
  // opened.
  int OpenedFile = -1;
  // Above kNone: the input's integrity too (Probe::Verify), from a packet
  // pass that also gives the frame facts, as Frames does.
  VerifyLevel Verify = VerifyLevel::kNone;
  // With kDecode: each decoder's threads.
  unsigned DecodeThreads = 1;
  // Each video stream's first frame decoded too (at most one frame each),
  // for the side data only a decoder attaches.
  bool FirstFrame = false;
};

// Describes an input that has been opened and probed. Cannot fail.
Probe DescribeInput(const ffmpeg::FormatContext& fc);

// Opens `url` through ffmpeg::FormatContext, reads its stream information
// and describes it, with each stream's frame facts when options.Frames is
// set, and the bytes read. Failures are FFmpegError records with Op "OpenInput" or
// "FindStreamInfo" and FFmpeg's status as Code; a name with a zero byte in
// it is refused (EINVAL, "OpenInput") rather than cut short. No network
// timeout is set: a caller that needs one bounds the whole probe (the scan
// engine's workers have deadlines).
[[nodiscard]] base::Result<Probe> ProbeInput(const std::string& url, const ProbeOptions& options);

// As above, and `bytes_read` set to what the demuxer read through the url's
// I/O context, also when the open or the probe fails (a garbage or cut-off
// file is read before FFmpeg gives up on it); none when that context never
// opened (a missing file, a refused name) or the demuxer reads through none
// of its own. On success it equals the description's BytesRead.
[[nodiscard]] base::Result<Probe> ProbeInput(const std::string& url, const ProbeOptions& options,
                                             std::optional<int64_t>& bytes_read);

// As above, with `interrupt` asked now and then while the input is opened,
// probed and read, blocked network reads included; once it answers true,
// the probe fails with AVERROR_EXIT (a byte source's reads are its own to
// cut short). Called on the probing thread.
[[nodiscard]] base::Result<Probe> ProbeInput(const std::string& url, const ProbeOptions& options,
                                             std::optional<int64_t>& bytes_read,
                                             const std::function<bool()>& interrupt);

// As ProbeInput, with the bytes of `source` as the whole input, read
// through the stream reader's bridge (the demuxer opens nothing else; it is
// told the source's name, or "pipe:0", for probing). options.LocalOnly has
// no meaning here. A failure the source caused is the source's own error,
// otherwise as ProbeInput's.
[[nodiscard]] base::Result<Probe> ProbeSource(base::ByteSource& source,
                                              const ProbeOptions& options);

// As above, and `bytes_read` set to what the demuxer read from the source,
// also when the open or the probe fails.
[[nodiscard]] base::Result<Probe> ProbeSource(base::ByteSource& source, const ProbeOptions& options,
                                              std::optional<int64_t>& bytes_read);

// As above, with `interrupt` asked as ProbeInput's.
[[nodiscard]] base::Result<Probe> ProbeSource(base::ByteSource& source, const ProbeOptions& options,
                                              std::optional<int64_t>& bytes_read,
                                              const std::function<bool()>& interrupt);

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_PROBE_H_
