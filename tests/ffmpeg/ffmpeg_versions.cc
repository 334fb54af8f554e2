// Prints the FFmpeg the tests run with: the release, each library's version
// and the file it was loaded from. Exits 1 when a library's version differs
// from the headers the tests were built with, which is what a wrong rpath or
// library path shows as.

#include <dlfcn.h>

#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavformat/avformat.h>
#include <libavformat/version.h>
#include <libavutil/avutil.h>
#include <libavutil/version.h>
}

namespace {

// The shared object that holds `fn`, or "?" when the loader does not say.
const char* LoadedFrom(const void* fn) {
  Dl_info info{};
  return dladdr(fn, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "?";
}

// Prints one library's line; false when its run-time version is not the
// built-against one.
bool Report(const char* name, unsigned runtime, unsigned built, const void* fn) {
  std::printf("  %-12s %u.%u.%u  %s\n", name, AV_VERSION_MAJOR(runtime), AV_VERSION_MINOR(runtime),
              AV_VERSION_MICRO(runtime), LoadedFrom(fn));
  if (runtime == built) return true;
  std::printf("  %-12s built against %u.%u.%u\n", "", AV_VERSION_MAJOR(built),
              AV_VERSION_MINOR(built), AV_VERSION_MICRO(built));
  return false;
}

}  // namespace

int main() {
  std::printf("FFmpeg %s\n", av_version_info());
  bool same = Report("libavformat", avformat_version(), LIBAVFORMAT_VERSION_INT,
                     reinterpret_cast<const void*>(&avformat_version));
  same &= Report("libavcodec", avcodec_version(), LIBAVCODEC_VERSION_INT,
                 reinterpret_cast<const void*>(&avcodec_version));
  same &= Report("libavutil", avutil_version(), LIBAVUTIL_VERSION_INT,
                 reinterpret_cast<const void*>(&avutil_version));
  if (!same) std::printf("run-time FFmpeg libraries differ from the headers\n");
  return same ? 0 : 1;
}
