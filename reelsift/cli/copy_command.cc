#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "reelsift/base/file.h"
#include "reelsift/base/system_error.h"
#include "reelsift/cli/buffered_output.h"
#include "reelsift/cli/commands.h"
#include "reelsift/cli/console.h"
#include "reelsift/cli/open_reader.h"
#include "reelsift/cli/process_log.h"
#include "reelsift/stream/reader.h"

namespace reelsift::cli {
namespace {

constexpr size_t kReadSize = 32768;

// The local file an input URL names, if it names one.
std::optional<base::FileId> LocalFileOf(std::string_view input_url) {
  if (auto id = base::FileIdOfPath(std::string(input_url))) return id;
  constexpr std::string_view kFileScheme = "file:";
  if (input_url.starts_with(kFileScheme)) {
    return base::FileIdOfPath(std::string(input_url.substr(kFileScheme.size())));
  }
  return std::nullopt;
}

// Opens the output for writing and empties it, unless it is the input
// itself, which truncating would destroy while it is being read.
base::Result<base::File> CreateOutput(std::string_view input_url, std::string_view output_url) {
  auto file = base::File::OpenWrite(std::string(output_url));
  if (!file.ok()) return file;
  auto input_id = LocalFileOf(input_url);
  if (input_id && input_id == file->Id()) {
    return base::Error::Make<base::SystemError>("open", std::string(output_url),
                                                "output is the same file as the input");
  }
  if (base::Error err = file->Truncate()) return err;
  return file;
}

// "\rWritten: N bytes", formatted without touching the heap: it is written
// after every read.
void WriteProgress(int64_t written) {
  constexpr std::string_view kHead = "\rWritten: ";
  constexpr std::string_view kTail = " bytes";
  std::array<char, kHead.size() + 20 + kTail.size()> text;
  char* end = std::copy(kHead.begin(), kHead.end(), text.data());
  end = std::to_chars(end, text.data() + text.size(), written).ptr;
  end = std::copy(kTail.begin(), kTail.end(), end);
  WriteOut(std::string_view(text.data(), static_cast<size_t>(end - text.data())));
}

}  // namespace

int exampleStreamCopy(std::string_view input_url, std::string_view output_url) {
  WriteOut("\n=== Example 2: Stream Copy (Remux) ===\n");
  stream::TranscodeOptions opts;
  opts.InputURL = input_url;
  auto reader = OpenReaderOrLog(std::move(opts));
  if (!reader) return 1;
  // Declared after the reader, so the file closes first on every way out.
  auto out_file = CreateOutput(input_url, output_url);
  if (!out_file.ok()) {
    Log("Failed to create output file: " + out_file.error().Text());
    return 1;
  }
  WriteOut("Copying stream from " + std::string(input_url) + " to " + std::string(output_url) +
           "...\n");

  BufferedOutput out(*out_file);
  std::array<std::byte, kReadSize> buf;
  int64_t written = 0;
  for (;;) {
    base::ReadResult r = reader->Read(buf);
    if (r.count > 0) {
      if (base::Error err = out.Write(std::span(buf).first(static_cast<size_t>(r.count)))) {
        Log("\nFailed to write output file: " + err.Text());
        return 1;
      }
      written += r.count;
      WriteProgress(written);
    }
    if (!r.error) continue;
    // What was read before the end or a failure stays in the file.
    base::Error flushed = out.Flush();
    if (r.error != base::ErrEOF) {
      Log("\nError reading stream: " + r.error.Text());
      return 1;
    }
    if (flushed) {
      Log("\nFailed to write output file: " + flushed.Text());
      return 1;
    }
    WriteOut("\nStream copy completed!\n");
    return 0;
  }
}

}  // namespace reelsift::cli
