/*
 * Builds the version report by asking each FFmpeg library for its version at run time and setting
 * beside it the constant from the headers compiled in, so a shared library replaced since the
 * build shows as two different numbers.
 */
#include "reelsift/cli/scan_version.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "reelsift/scan/record.h"

namespace reelsift::cli {
namespace {

// FFmpeg packs a version as major << 16 | minor << 8 | micro: 0x3B1B64 gives 59.27.100.
std::string Dotted(unsigned version) {
  return std::to_string(AV_VERSION_MAJOR(version)) + "." +
         std::to_string(AV_VERSION_MINOR(version)) + "." +
         std::to_string(AV_VERSION_MICRO(version));
}

std::string LibraryLine(const char* name, unsigned loaded, unsigned built) {
  return std::string(name) + " " + Dotted(loaded) + " (built with " + Dotted(built) + ")\n";
}

}  // namespace

std::string ScanVersionText() {
  return "reelsift " REELSIFT_VERSION
         "\n"
         "scan record schema " +
         std::to_string(scan::kScanRecordSchemaVersion) + "\n" +
         LibraryLine("libavformat", avformat_version(), LIBAVFORMAT_VERSION_INT) +
         LibraryLine("libavcodec", avcodec_version(), LIBAVCODEC_VERSION_INT) +
         LibraryLine("libavutil", avutil_version(), LIBAVUTIL_VERSION_INT);
}

}  // namespace reelsift::cli
