/*
 * Rejects options without an input before defaulting BufferSize; a positive size is kept.
 */
#include "reelsift/stream/options.h"

namespace reelsift::stream {

base::Error TranscodeOptions::Validate() {
  if (InputURL.empty() && InputIO == nullptr) return ErrNoInput;
  if (BufferSize <= 0) BufferSize = 4096;
  return {};
}

}  // namespace reelsift::stream
