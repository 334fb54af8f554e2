#ifndef REELSIFT_FFMPEG_FORMAT_CONTEXT_H_
#define REELSIFT_FFMPEG_FORMAT_CONTEXT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reelsift/ffmpeg/errors.h"
#include "reelsift/ffmpeg/io_context.h"
#include "reelsift/ffmpeg/packet.h"
#include "reelsift/ffmpeg/stream.h"

extern "C" {
struct AVDictionary;
struct AVFormatContext;
struct AVIOContext;
}

namespace reelsift::ffmpeg {

// Owns one AVFormatContext, the entry to demuxing: open an input, probe its
// streams, read its packets. Move-only; a move leaves the source absent.
// Free() (also run by the destructor) closes the input and frees the context
// with its streams; it may be called any number of times.
//
// An absent handle is valid: accessors answer 0 or an empty list, and
// operations that need the context return ErrInvalidInput without calling
// FFmpeg. Memory that cannot be had ends the program
// (base::DieOutOfMemory), as everywhere in reelsift; it is never reported
// as an error value. Not thread-safe: one thread at a time per handle.
class FormatContext {
 public:
  FormatContext() noexcept = default;  // absent
  explicit FormatContext(AVFormatContext* owned) noexcept : ptr_(owned) {}
  FormatContext(const FormatContext&) = delete;
  FormatContext& operator=(const FormatContext&) = delete;
  FormatContext(FormatContext&& other) noexcept;
  FormatContext& operator=(FormatContext&& other) noexcept;
  ~FormatContext() { Free(); }

  // Makes the demuxer read from `io` instead of opening `url` itself; call
  // before OpenInput. `io` must outlive the opened input and be freed after
  // it (FFmpeg never frees a caller's I/O context). The bytes of `io` are
  // then the whole input: the demuxer opens no other file or URL they name
  // (its protocol whitelist is empty). ErrInvalidInput, with nothing
  // touched, when `io` is absent; otherwise allocates a context first when
  // the handle is absent.
  Error AttachIO(const IOContext& io);

  // Opens `url` (a path or any URL FFmpeg knows; with AttachIO, only a name
  // for probing). Allocates a context first when absent. On failure returns
  // an FFmpegError ("OpenInput") and the handle is absent afterwards.
  Error OpenInput(std::string_view url);

  // As above, with options for the input and its protocols given to FFmpeg
  // as a dictionary: "rw_timeout" (microseconds a network read may wait),
  // "protocol_whitelist" (the protocols the input may use, which nested
  // opens of playlists and references inherit), ... Options no part of
  // FFmpeg takes are ignored.
  Error OpenInput(std::string_view url,
                  const std::vector<std::pair<std::string, std::string>>& options);

  // Has this handle, rather than FFmpeg, close the I/O context FFmpeg opens
  // for the url (no other: a playlist's segments and the like stay
  // FFmpeg's), so that BytesRead() still answers after a failed OpenInput,
  // for what the demuxer read before it gave up. The context is then closed
  // by Free, after the input. Call before OpenInput and not with AttachIO;
  // uses the context's `opaque`. Allocates a context when absent.
  void KeepInputIO();

  // With KeepInputIO: the url's own I/O context is opened from `source`
  // instead (with the same options and whitelist), while the demuxer is
  // still told the url given to OpenInput, for probing and for the names of
  // files next to it. Nested opens are the url's as before. Call before
  // OpenInput.
  void OpenInputIOFrom(std::string source);

  // Has FFmpeg call `callback(opaque)` while it waits on the input; a
  // non-zero answer makes the open, probe or read under way fail with
  // AVERROR_EXIT. Call before OpenInput. Allocates a context when the handle
  // is absent.
  void SetInterruptCallback(int (*callback)(void*), void* opaque) noexcept;

  // Probes the streams; FFmpegError ("FindStreamInfo") on failure, when the
  // context stays open. ErrInvalidInput when absent.
  Error FindStreamInfo();

  // Reads the next packet into `pkt`, which must be allocated and hold no
  // data. FFmpegError ("ReadPacket") on failure, the end of the input
  // included (code AVERROR_EOF). ErrInvalidInput, with nothing touched, when
  // the context or the packet is absent.
  Error ReadPacket(Packet& pkt);

  // Moves the read position (av_seek_frame): to `timestamp` in `stream`'s
  // time base, or in AV_TIME_BASE units for stream -1; `flags` are
  // AVSEEK_FLAG_*. FFmpegError ("Seek") on failure. ErrInvalidInput when
  // absent.
  Error Seek(int stream, int64_t timestamp, int flags);

  int64_t NbStreams() const noexcept;
  int64_t Duration() const noexcept;   // AV_TIME_BASE units; AV_NOPTS_VALUE when unknown
  int64_t StartTime() const noexcept;  // AV_TIME_BASE units; AV_NOPTS_VALUE when unknown
  int64_t BitRate() const noexcept;    // bits per second; 0 when unknown
  // What the input's I/O context has read so far (AVIOContext.bytes_read),
  // re-reads after a seek included; none when absent or without one. With
  // KeepInputIO, also after a failed OpenInput (none when the url's I/O
  // context did not open, as for a missing file).
  std::optional<int64_t> BytesRead() const noexcept;

  // One view per stream, in index order; valid until Free.
  std::vector<Stream> Streams() const;

  void Free() noexcept;

  AVFormatContext* CPtr() const noexcept { return ptr_; }

 protected:
  AVFormatContext* ptr_ = nullptr;

 private:
  // The url's I/O context once FFmpeg has opened it, with KeepInputIO;
  // apart from the handle, so its address (the context's opaque) survives
  // a move.
  struct KeptIO {
    AVIOContext* io = nullptr;
    std::string source;  // opened in the url's place when not empty
  };
  std::unique_ptr<KeptIO> kept_;

  static int OpenKeepingInputIO(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                                AVDictionary** options);
};

// A new, unopened context; never absent (allocation failure ends the
// program).
FormatContext AllocFormatContext() noexcept;

// The output side: adds closing the output's I/O context.
class OutputFormatContext : public FormatContext {
 public:
  using FormatContext::FormatContext;

  // Closes `pb` with avio_close and clears it, so that neither a second call
  // nor Free closes it again. Nothing happens without a context or `pb`.
  void CloseOutput() noexcept;
};

inline OutputFormatContext OutputFormatContextFromC(AVFormatContext* owned) noexcept {
  return OutputFormatContext(owned);
}

}  // namespace reelsift::ffmpeg

#endif  // REELSIFT_FFMPEG_FORMAT_CONTEXT_H_
