#include "reelsift/stream/reader.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "reelsift/base/out_of_memory.h"
#include "reelsift/ffmpeg/codec_context.h"
#include "reelsift/ffmpeg/format_context.h"
#include "reelsift/ffmpeg/packet.h"
#include "reelsift/stream/pipe_reader.h"

namespace reelsift::stream {
namespace {

// Whether FFmpeg reaches `url` over a network: any protocol but the local
// ones. (Wrappers such as concat: or cache: over local files count as
// network here, harmlessly: local reads never wait long enough to time out.)
bool IsNetworkURL(const std::string& url) {
  const char* protocol = avio_find_protocol_name(url.c_str());
  if (!protocol) return false;
  const std::string_view name = protocol;
  return name != "file" && name != "pipe" && name != "fd";
}

int CheckInterrupt(void* opaque) {
  const auto* interrupt = static_cast<const std::function<bool()>*>(opaque);
  return (*interrupt)() ? 1 : 0;
}

bool IsEndOfInput(const base::Error& err) {
  const auto* ff = err.As<ffmpeg::FFmpegError>();
  return ff && ff->Code() == AVERROR_EOF;
}

class streamReader final : public StreamReader {
 public:
  streamReader(TranscodeOptions opts, std::unique_ptr<pipeReader> pipe)
      : opts_(std::move(opts)), buffer_size_(opts_.BufferSize), pipe_(std::move(pipe)) {}
  ~streamReader() override { (void)Close(); }

  base::Error Open();

  base::ReadResult Read(std::span<std::byte> buf) override;
  base::Result<std::shared_ptr<const stream::MediaInfo>> MediaInfo() override;
  base::Error Close() override;

 private:
  base::Error transcodeNext();
  size_t TakeBuffered(std::span<std::byte> buf);
  // A failure of the demuxer that the byte source caused is the source's.
  base::Error Blame(base::Error err) const;

  TranscodeOptions opts_;
  std::shared_ptr<const stream::MediaInfo> media_info_;
  ffmpeg::FormatContext input_ctx_;
  std::optional<ffmpeg::OutputFormatContext> output_ctx_;
  std::map<int64_t, ffmpeg::Context> dec_ctxs_;
  std::map<int64_t, ffmpeg::Context> enc_ctxs_;
  // Unread rest of one packet's payload; the storage is reused.
  std::vector<std::byte> buffer_;
  size_t read_pos_ = 0;
  [[maybe_unused]] int64_t buffer_size_;  // kept from the options; nothing reads it yet
  std::mutex mu_;
  bool closed_ = false;
  bool eof_ = false;
  std::unique_ptr<pipeReader> pipe_;
};

base::Error streamReader::Blame(base::Error err) const {
  if (pipe_) {
    if (base::Error source_err = pipe_->Error()) return source_err;
  }
  return err;
}

base::Error streamReader::Open() {
  input_ctx_ = ffmpeg::AllocFormatContext();
  std::string url = opts_.InputURL;
  if (url.empty()) {
    url = pipe_->URL();
    if (base::Error err = pipe_->AttachTo(input_ctx_)) return err;
  }
  if (opts_.Interrupt) input_ctx_.SetInterruptCallback(&CheckInterrupt, &opts_.Interrupt);
  std::vector<std::pair<std::string, std::string>> open_options;
  if (!opts_.InputURL.empty() && opts_.NetworkTimeout.count() > 0 && IsNetworkURL(url)) {
    // FFmpeg's own I/O timeout, in microseconds, for every protocol the
    // input opens on the way (http over tcp, the segments of a playlist).
    open_options.emplace_back("rw_timeout", std::to_string(opts_.NetworkTimeout.count()));
  }
  if (base::Error err = input_ctx_.OpenInput(url, open_options)) return Blame(err);
  if (base::Error err = input_ctx_.FindStreamInfo()) return Blame(err);
  media_info_ = NewMediaInfo(&input_ctx_);
  return {};
}

size_t streamReader::TakeBuffered(std::span<std::byte> buf) {
  const size_t n = std::min(buf.size(), buffer_.size() - read_pos_);
  if (n > 0) std::memcpy(buf.data(), buffer_.data() + read_pos_, n);
  read_pos_ += n;
  return n;
}

base::ReadResult streamReader::Read(std::span<std::byte> buf) {
  std::lock_guard lock(mu_);
  if (closed_) return {0, ErrStreamClosed};
  if (read_pos_ < buffer_.size()) return {static_cast<int64_t>(TakeBuffered(buf)), {}};
  if (eof_) return {0, base::ErrEOF};
  if (base::Error err = transcodeNext()) {
    if (err == base::ErrEOF) eof_ = true;
    return {0, err};
  }
  return {static_cast<int64_t>(TakeBuffered(buf)), {}};
}

base::Error streamReader::transcodeNext() {
  ffmpeg::Packet packet = ffmpeg::AllocPacket();
  if (!packet.CPtr()) base::DieOutOfMemory();
  if (base::Error err = input_ctx_.ReadPacket(packet)) {
    // A source that failed often looks like the end of the input to FFmpeg.
    err = Blame(std::move(err));
    return IsEndOfInput(err) ? base::ErrEOF : err;
  }
  const int64_t index = packet.StreamIndex();
  if (index >= 0 && index < input_ctx_.NbStreams()) {
    // Copied out of FFmpeg's memory now: nothing of the packet outlives it.
    auto payload = packet.Payload();
    buffer_.assign(payload.begin(), payload.end());
    read_pos_ = 0;
  }
  packet.Unref();
  return {};
}

base::Result<std::shared_ptr<const stream::MediaInfo>> streamReader::MediaInfo() {
  std::lock_guard lock(mu_);
  return media_info_;
}

base::Error streamReader::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  for (auto* ctxs : {&dec_ctxs_, &enc_ctxs_}) {
    for (auto& [index, ctx] : *ctxs) {
      ctx.Close();
      ctx.Free();
    }
  }
  // The input may still touch its I/O context while closing, so it goes
  // first and the bridge to the byte source after it.
  input_ctx_.Free();
  if (pipe_) pipe_->Close();
  if (output_ctx_) {
    output_ctx_->CloseOutput();
    output_ctx_->Free();
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<StreamReader>> NewStreamReader(TranscodeOptions opts) {
  if (base::Error err = opts.Validate()) return err;
  // A byte source is bridged only when it is what gets demuxed.
  std::unique_ptr<pipeReader> pipe;
  if (opts.InputURL.empty()) pipe = newPipeReader(*opts.InputIO);
  auto reader = std::make_unique<streamReader>(std::move(opts), std::move(pipe));
  // On failure the reader's destructor releases whatever was opened.
  if (base::Error err = reader->Open()) return err;
  return std::unique_ptr<StreamReader>(std::move(reader));
}

}  // namespace reelsift::stream
