/*
 * Gives the stream tests values they can compare directly: a media description as text, a drained
 * source as its bytes plus the error that ended it, and a byte range as a sum. Drain relies on
 * Read alone, so it takes any ByteSource, whether or not it can seek.
 */
#include "tests/stream/reader_harness.h"

#include <algorithm>
#include <sstream>

namespace reelsift::stream::test {
namespace {

// One object of static duration behind each error that TestSourceError() builds.
constinit const base::FixedError kTestSourceError{"test source failed"};

}  // namespace

base::Error TestSourceError() { return base::Error(kTestSourceError); }

std::string InfoText(const MediaInfo& info) {
  std::ostringstream out;
  out << "Duration=" << info.Duration << " StartTime=" << info.StartTime
      << " BitRate=" << info.BitRate << " Format='" << info.Format << "' FormatLong='"
      << info.FormatLong << "' Streams=" << info.Streams.size() << "\n";
  for (const StreamInfo& s : info.Streams) {
    out << "  Index=" << s.Index << " Type=" << s.Type << " CodecName='" << s.CodecName
        << "' CodecLongName='" << s.CodecLongName << "' Width=" << s.Width << " Height=" << s.Height
        << " PixelFormat='" << s.PixelFormat << "' SampleRate=" << s.SampleRate
        << " Channels=" << s.Channels << " ChannelLayout='" << s.ChannelLayout
        << "' FrameSize=" << s.FrameSize << " TimeBase=" << s.TimeBase.num << "/" << s.TimeBase.den
        << " BitRate=" << s.BitRate << "\n";
  }
  return out.str();
}

Drained Drain(base::ByteSource& reader, size_t chunk, int64_t max_reads) {
  Drained d;
  std::vector<std::byte> buf(chunk);
  // A call that returns no bytes and no error does not end the loop, so max_reads is what stops a
  // source that never fails.
  while (d.reads < max_reads) {
    base::ReadResult r = reader.Read(buf);
    ++d.reads;
    // Bytes delivered together with an error break the contract too, not just a count outside [0,
    // chunk].
    if (r.count < 0 || static_cast<size_t>(r.count) > chunk || (r.count > 0 && r.error)) {
      d.contract_ok = false;
    }
    if (r.count > 0) {
      d.bytes.insert(d.bytes.end(), buf.begin(), buf.begin() + r.count);
      d.largest = std::max(d.largest, static_cast<size_t>(r.count));
    }
    if (r.error) {
      d.end = r.error;
      break;
    }
  }
  return d;
}

uint64_t ByteSum(std::span<const std::byte> bytes) {
  uint64_t sum = 0;
  for (std::byte b : bytes) sum += std::to_integer<uint64_t>(b);
  return sum;
}

}  // namespace reelsift::stream::test
