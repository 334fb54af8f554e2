/*
 * Passes ownership of a codec context by nulling the source's pointer, so that one handle closes
 * and frees it.
 */
#include "reelsift/ffmpeg/codec_context.h"

#include <utility>

#include "reelsift/ffmpeg/version_compat.h"

namespace reelsift::ffmpeg {

Context::Context(Context&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}

Context& Context::operator=(Context&& other) noexcept {
  // Moving onto itself must not release the context it keeps.
  if (this != &other) {
    Close();
    Free();
    ptr_ = std::exchange(other.ptr_, nullptr);
  }
  return *this;
}

Context::~Context() {
  Close();
  Free();
}

void Context::Close() noexcept {
  if (ptr_) compat::CloseCodecContext(ptr_);
}

void Context::Free() noexcept {
  if (ptr_) avcodec_free_context(&ptr_);
  ptr_ = nullptr;
}

}  // namespace reelsift::ffmpeg
