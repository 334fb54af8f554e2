#include <signal.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "reelsift/base/file.h"
#include "reelsift/cli/buffered_output.h"
#include "reelsift/cli/commands.h"
#include "reelsift/cli/console.h"
#include "reelsift/cli/copy_output.h"
#include "reelsift/cli/open_reader.h"
#include "reelsift/cli/process_log.h"
#include "reelsift/cli/stop_signals.h"
#include "reelsift/stream/reader.h"

namespace reelsift::cli {
namespace {

constexpr size_t kReadSize = 32768;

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

// The status of a copy stopped by signal `signo`, after its log entry.
int Interrupted(int signo, int64_t in_file) {
  Log("\nInterrupted: " + std::to_string(in_file) + " bytes written");
  return 128 + signo;
}

// Writes out what the buffer holds at the end of the copy; logs a failure,
// naming how much of the payload reached the file.
bool FinalFlush(BufferedOutput& out) {
  if (base::Error err = out.Flush()) {
    Log("\nFailed to write output file: " + err.Text() + " (" + std::to_string(out.Delivered()) +
        " bytes written)");
    return false;
  }
  return true;
}

}  // namespace

int exampleStreamCopy(std::string_view input_url, std::string_view output_url) {
  // A pipe or FIFO output whose reader has gone fails the write (EPIPE),
  // reported like any other, instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Without the handlers a stop signal ends the copy at once, as it would
  // any program: worth saying, not worth refusing to copy.
  if (base::Error e = StopSignals::Install()) Log("Failed to set up stop signals: " + e.Text());
  WriteOut("\n=== Example 2: Stream Copy (Remux) ===\n");
  stream::TranscodeOptions opts;
  opts.InputURL = input_url;
  // A blocked network or pipe read returns once a stop signal has come.
  opts.Interrupt = [] { return StopSignals::Received() != 0; };
  auto reader = OpenReaderOrLog(std::move(opts));
  if (!reader) {
    if (int signo = StopSignals::Received()) return Interrupted(signo, 0);
    return 1;
  }
  // Declared after the reader, so the file closes first on every way out.
  auto out_file = CreateCopyOutput(input_url, output_url);
  if (!out_file.ok()) {
    // A FIFO output with no reader blocks in the open until a signal.
    if (int signo = StopSignals::Received()) return Interrupted(signo, 0);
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
    // Checked after every read, so what was read is kept and no more.
    if (int signo = StopSignals::Received()) {
      FinalFlush(out);
      return Interrupted(signo, out.Delivered());
    }
    if (!r.error) continue;
    // What was read before the end or a failure stays in the file.
    const bool flushed = FinalFlush(out);
    if (r.error != base::ErrEOF) {
      Log("\nError reading stream: " + r.error.Text());
      return 1;
    }
    if (!flushed) return 1;
    WriteOut("\nStream copy completed!\n");
    return 0;
  }
}

}  // namespace reelsift::cli
