#include "reelsift/ffmpeg/io_context.h"

#include <algorithm>
#include <utility>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "reelsift/base/out_of_memory.h"

namespace reelsift::ffmpeg {
namespace {

constexpr int kBufferSize = 32 * 1024;

// A source that keeps answering "no bytes, no error" would make the demuxer
// spin; after this many such answers in a row it counts as failed.
constexpr int kMaxEmptyReads = 100;

constinit const base::FixedError kNoProgress{"byte source returned no data"};
constinit const base::FixedError kThrew{"byte source failed with an exception"};

}  // namespace

struct IOContext::Bridge {
  base::ByteSource* source;
  base::Error error;    // first failure, reported through SourceError()
  base::Error pending;  // a failure that arrived together with bytes

  void Remember(const base::Error& err) {
    if (!error) error = err;
  }

  // FFmpeg's read callback: bytes read, or AVERROR_EOF at the end (never 0,
  // which some demuxers take as "try again" forever).
  static int Read(void* opaque, uint8_t* buf, int size) noexcept {
    auto* self = static_cast<Bridge*>(opaque);
    try {
      if (self->pending) {
        base::Error err = std::exchange(self->pending, {});
        if (err == base::ErrEOF) return AVERROR_EOF;
        self->Remember(err);
        return AVERROR(EIO);
      }
      if (self->error) return AVERROR(EIO);
      std::span<std::byte> dst(reinterpret_cast<std::byte*>(buf), static_cast<size_t>(size));
      for (int attempt = 0; attempt < kMaxEmptyReads; ++attempt) {
        base::ReadResult r = self->source->Read(dst);
        if (r.count > 0) {
          self->pending = std::move(r.error);
          return static_cast<int>(std::min<int64_t>(r.count, size));
        }
        if (r.error == base::ErrEOF) return AVERROR_EOF;
        if (r.error) {
          self->Remember(r.error);
          return AVERROR(EIO);
        }
      }
      self->Remember(base::Error(kNoProgress));
    } catch (...) {
      self->Remember(base::Error(kThrew));
    }
    return AVERROR(EIO);
  }

  static int64_t Seek(void* opaque, int64_t offset, int whence) noexcept {
    auto* self = static_cast<Bridge*>(opaque);
    try {
      if (whence & AVSEEK_SIZE) {
        auto size = self->source->Size();
        return size.ok() ? *size : AVERROR(ENOSYS);
      }
      base::Whence from;
      switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: from = base::Whence::kSet; break;
        case SEEK_CUR: from = base::Whence::kCurrent; break;
        case SEEK_END: from = base::Whence::kEnd; break;
        default: return AVERROR(EINVAL);
      }
      auto pos = self->source->Seek(offset, from);
      if (pos.ok()) {
        self->pending = {};  // a failure seen before the seek belongs to the old position
        return *pos;
      }
      self->Remember(pos.error());
    } catch (...) {
      self->Remember(base::Error(kThrew));
    }
    return AVERROR(EIO);
  }
};

IOContext IOContextFromSource(base::ByteSource& source) {
  IOContext io;
  io.bridge_ = std::make_unique<IOContext::Bridge>();
  io.bridge_->source = &source;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (!buffer) base::DieOutOfMemory();
  auto* seek = source.CanSeek() ? &IOContext::Bridge::Seek : nullptr;
  io.ptr_ = avio_alloc_context(buffer, kBufferSize, /*write_flag=*/0, io.bridge_.get(),
                               &IOContext::Bridge::Read, nullptr, seek);
  if (!io.ptr_) {
    av_free(buffer);
    base::DieOutOfMemory();
  }
  return io;
}

IOContext::IOContext() noexcept = default;

IOContext::IOContext(IOContext&& other) noexcept
    : bridge_(std::move(other.bridge_)), ptr_(std::exchange(other.ptr_, nullptr)) {}

IOContext& IOContext::operator=(IOContext&& other) noexcept {
  if (this != &other) {
    Free();
    bridge_ = std::move(other.bridge_);
    ptr_ = std::exchange(other.ptr_, nullptr);
  }
  return *this;
}

IOContext::~IOContext() { Free(); }

base::Error IOContext::SourceError() const noexcept {
  return bridge_ ? bridge_->error : base::Error();
}

std::optional<int64_t> IOContext::BytesRead() const noexcept {
  if (ptr_ == nullptr) return std::nullopt;
  return ptr_->bytes_read;
}

void IOContext::Free() noexcept {
  if (ptr_) {
    // FFmpeg may have replaced the buffer it was given while probing.
    av_freep(&ptr_->buffer);
    avio_context_free(&ptr_);
  }
  ptr_ = nullptr;
}

}  // namespace reelsift::ffmpeg
