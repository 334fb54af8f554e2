#include "reelsift/ffmpeg/format_context.h"

#include <string>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include "reelsift/base/out_of_memory.h"

namespace reelsift::ffmpeg {
namespace {

AVFormatContext* NewContext() noexcept {
  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) base::DieOutOfMemory();
  return ctx;
}

using OpenFunction = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

// FFmpeg's own opener, the same for every context: the one a fresh context
// starts with.
OpenFunction DefaultOpen() noexcept {
  static const OpenFunction open = [] {
    AVFormatContext* ctx = NewContext();
    const OpenFunction f = ctx->io_open;
    avformat_free_context(ctx);
    return f;
  }();
  return open;
}

}  // namespace

// FFmpeg's opener, and for the url's own I/O context (the one opened into
// s->pb, first) a note of it and the custom-I/O flag, so that a failed open
// leaves it to the handle instead of closing it. Nested contexts that copy
// the opener but not `opaque` (IMF's) pass straight through.
int FormatContext::OpenKeepingInputIO(AVFormatContext* s, AVIOContext** pb, const char* url,
                                      int flags, AVDictionary** options) {
  auto* kept = static_cast<KeptIO*>(s->opaque);
  const bool own = kept != nullptr && pb == &s->pb && kept->io == nullptr;
  if (own && !kept->source.empty()) url = kept->source.c_str();
  const int status = DefaultOpen()(s, pb, url, flags, options);
  if (status >= 0 && own) {
    kept->io = *pb;
    s->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  return status;
}

FormatContext AllocFormatContext() noexcept { return FormatContext(NewContext()); }

FormatContext::FormatContext(FormatContext&& other) noexcept
    : ptr_(std::exchange(other.ptr_, nullptr)), kept_(std::move(other.kept_)) {}

FormatContext& FormatContext::operator=(FormatContext&& other) noexcept {
  if (this != &other) {
    Free();
    ptr_ = std::exchange(other.ptr_, nullptr);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

void FormatContext::KeepInputIO() {
  if (!ptr_) ptr_ = NewContext();
  if (!kept_) kept_ = std::make_unique<KeptIO>();
  ptr_->opaque = kept_.get();
  ptr_->io_open = OpenKeepingInputIO;
}

void FormatContext::OpenInputIOFrom(std::string source) {
  KeepInputIO();
  kept_->source = std::move(source);
}

Error FormatContext::AttachIO(const IOContext& io) {
  if (!io.CPtr()) return ErrInvalidInput;
  if (!ptr_) ptr_ = NewContext();
  ptr_->pb = io.CPtr();
  ptr_->flags |= AVFMT_FLAG_CUSTOM_IO;
  // An empty protocol list: whatever the bytes name (a playlist's segments,
  // a concat list's files, an http URL) stays unopened. The option exists
  // in every FFmpeg this builds with, so only a failed copy of the value
  // can make setting it fail.
  const int status = av_opt_set(ptr_, "protocol_whitelist", "", 0);
  if (status == AVERROR(ENOMEM)) base::DieOutOfMemory();
  return CheckStatus(status, "failed to restrict protocols", "AttachIO");
}

Error FormatContext::OpenInput(std::string_view url) { return OpenInput(url, {}); }

Error FormatContext::OpenInput(std::string_view url,
                               const std::vector<std::pair<std::string, std::string>>& options) {
  if (!ptr_) ptr_ = NewContext();
  AVDictionary* dict = nullptr;
  for (const auto& [key, value] : options) {
    // Only a failed copy of the strings can make this fail.
    if (av_dict_set(&dict, key.c_str(), value.c_str(), 0) < 0) base::DieOutOfMemory();
  }
  // FFmpeg wants a terminated string; an embedded zero ends it early.
  const std::string c_url(url);
  // On failure FFmpeg frees the context and writes null into ptr_. What is
  // left in the dictionary afterwards is what nothing took.
  const int status = avformat_open_input(&ptr_, c_url.c_str(), nullptr, dict ? &dict : nullptr);
  av_dict_free(&dict);
  return CheckStatus(status, "failed to open input", "OpenInput");
}

void FormatContext::SetInterruptCallback(int (*callback)(void*), void* opaque) noexcept {
  if (!ptr_) ptr_ = NewContext();
  ptr_->interrupt_callback.callback = callback;
  ptr_->interrupt_callback.opaque = opaque;
}

Error FormatContext::FindStreamInfo() {
  if (!ptr_) return ErrInvalidInput;
  return CheckStatus(avformat_find_stream_info(ptr_, nullptr), "failed to find stream info",
                     "FindStreamInfo");
}

Error FormatContext::ReadPacket(Packet& pkt) {
  if (!ptr_ || !pkt.CPtr()) return ErrInvalidInput;
  return CheckStatus(av_read_frame(ptr_, pkt.CPtr()), "failed to read packet", "ReadPacket");
}

Error FormatContext::Seek(int stream, int64_t timestamp, int flags) {
  if (!ptr_) return ErrInvalidInput;
  return CheckStatus(av_seek_frame(ptr_, stream, timestamp, flags), "failed to seek", "Seek");
}

int64_t FormatContext::NbStreams() const noexcept {
  return ptr_ ? static_cast<int64_t>(ptr_->nb_streams) : 0;
}
int64_t FormatContext::Duration() const noexcept { return ptr_ ? ptr_->duration : 0; }
int64_t FormatContext::StartTime() const noexcept { return ptr_ ? ptr_->start_time : 0; }
int64_t FormatContext::BitRate() const noexcept { return ptr_ ? ptr_->bit_rate : 0; }

std::optional<int64_t> FormatContext::BytesRead() const noexcept {
  if (ptr_ && ptr_->pb) return ptr_->pb->bytes_read;
  if (kept_ && kept_->io) return kept_->io->bytes_read;
  return std::nullopt;
}

std::vector<Stream> FormatContext::Streams() const {
  std::vector<Stream> streams;
  const int64_t n = NbStreams();
  streams.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n && i < NbStreams(); ++i) {
    streams.push_back(StreamFromC(ptr_->streams[i]));
  }
  return streams;
}

void FormatContext::Free() noexcept {
  if (ptr_) avformat_close_input(&ptr_);
  ptr_ = nullptr;
  // After the input, whose demuxer may still use it while it closes.
  if (kept_ && kept_->io) avio_closep(&kept_->io);
  kept_.reset();
}

void OutputFormatContext::CloseOutput() noexcept {
  if (!ptr_ || !ptr_->pb) return;
  avio_close(ptr_->pb);
  ptr_->pb = nullptr;
}

}  // namespace reelsift::ffmpeg
