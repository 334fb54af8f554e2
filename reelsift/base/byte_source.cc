/*
 * Gives sources that cannot seek their default Seek and Size, which both fail with one shared
 * error record.
 */
#include "reelsift/base/byte_source.h"

namespace reelsift::base {
namespace {
constinit const FixedError kNotSeekable{"byte source cannot seek"};
}  // namespace

Result<int64_t> ByteSource::Seek(int64_t /*offset*/, Whence /*whence*/) {
  return Error(kNotSeekable);
}

Result<int64_t> ByteSource::Size() { return Error(kNotSeekable); }

}  // namespace reelsift::base
