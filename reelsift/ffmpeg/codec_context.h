#ifndef REELSIFT_FFMPEG_CODEC_CONTEXT_H_
#define REELSIFT_FFMPEG_CODEC_CONTEXT_H_

extern "C" {
struct AVCodecContext;
}

namespace reelsift::ffmpeg {

// Owns one AVCodecContext. Move-only; a move leaves the source absent.
// Release with Close() then Free(); the destructor does both.
class Context {
 public:
  Context() noexcept = default;  // absent
  explicit Context(AVCodecContext* owned) noexcept : ptr_(owned) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  Context(Context&& other) noexcept;
  Context& operator=(Context&& other) noexcept;
  ~Context();

  // Closes the codec (where FFmpeg still has that step); the context stays
  // allocated until Free. Its status is discarded.
  void Close() noexcept;
  void Free() noexcept;

  AVCodecContext* CPtr() const noexcept { return ptr_; }

 private:
  AVCodecContext* ptr_ = nullptr;
};

inline Context ContextFromC(AVCodecContext* owned) noexcept { return Context(owned); }

}  // namespace reelsift::ffmpeg

#endif  // REELSIFT_FFMPEG_CODEC_CONTEXT_H_
