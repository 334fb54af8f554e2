#ifndef REELSIFT_STREAM_DECODE_CHECK_H_
#define REELSIFT_STREAM_DECODE_CHECK_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
struct AVFormatContext;
struct AVPacket;
}

namespace reelsift::stream {

// What decoding one stream's packets found.
struct DecodeFacts {
  bool Decoded = false;  // a decoder was found and opened
  int64_t PacketsIn = 0;
  int64_t FramesOut = 0;
  int64_t Errors = 0;  // packets the decoder refused, and failed receives
  // Messages of error level the decoder logged, faults it got past (a cut
  // MP3 frame's "invalid new backstep"); counted on the thread that feeds
  // it, so not those of frame threads (more than one decode thread).
  int64_t LoggedErrors = 0;
  std::optional<int64_t> FirstErrorByte;
  std::optional<int64_t> FirstErrorMicroseconds;
  std::optional<int64_t> LastErrorByte;
  std::optional<int64_t> LastErrorMicroseconds;
  int64_t CorruptFrames = 0;  // frames the decoder flags corrupt or with error flags
  // FLAC: whether the MD5 of the decoded samples is the one STREAMINFO
  // stores; none without one, or for a sample layout it cannot be taken of.
  std::optional<bool> Md5Matches;

  friend bool operator==(const DecodeFacts&, const DecodeFacts&) = default;
};

// Every audio and video packet of an input through its stream's decoder,
// with `threads` threads each.
class DecodeCheck {
 public:
  DecodeCheck(const AVFormatContext& ctx, unsigned threads);
  ~DecodeCheck();
  DecodeCheck(const DecodeCheck&) = delete;
  DecodeCheck& operator=(const DecodeCheck&) = delete;

  void Packet(const AVPacket& pkt);
  // Drains the decoders; the facts by stream index, none for a stream that
  // is not audio or video (or is cover art).
  [[nodiscard]] std::vector<std::optional<DecodeFacts>> Finish();

 private:
  struct Stream;
  const AVFormatContext& ctx_;
  std::vector<std::unique_ptr<Stream>> streams_;
};

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_DECODE_CHECK_H_
