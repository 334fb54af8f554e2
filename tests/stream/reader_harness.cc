#include "tests/stream/reader_harness.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace reelsift::stream::test {
namespace {

constinit const base::FixedError kTestSourceError{"test source failed"};
constinit const base::FixedError kBadSeek{"test source: seek out of range"};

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
  while (d.reads < max_reads) {
    base::ReadResult r = reader.Read(buf);
    ++d.reads;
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

std::vector<size_t> PacketSizes(const std::string& path) {
  std::vector<size_t> sizes;
  AVFormatContext* fc = nullptr;
  if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) return sizes;
  if (avformat_find_stream_info(fc, nullptr) >= 0) {
    AVPacket* pkt = av_packet_alloc();
    while (pkt && av_read_frame(fc, pkt) >= 0) {
      if (pkt->stream_index >= 0 && static_cast<unsigned>(pkt->stream_index) < fc->nb_streams) {
        sizes.push_back(static_cast<size_t>(pkt->size));
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
  avformat_close_input(&fc);
  return sizes;
}

std::vector<std::byte> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  if (!chars.empty()) std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

MemorySource::MemorySource(std::vector<std::byte> data, bool seekable, std::string name)
    : data_(std::move(data)), seekable_(seekable), name_(std::move(name)) {}

void MemorySource::FailAt(size_t offset, base::Error err) {
  fail_set_ = true;
  fail_at_ = offset;
  fail_error_ = std::move(err);
}

base::ReadResult MemorySource::Read(std::span<std::byte> buf) {
  ++calls_;
  size_t n = std::min({buf.size(), data_.size() - pos_, max_read_});
  if (fail_set_) {
    if (delivered_ >= fail_at_) {
      failed_ = true;
      return {0, fail_error_};
    }
    n = std::min(n, fail_at_ - delivered_);
  }
  if (n == 0) return {0, buf.empty() ? base::Error() : base::ErrEOF};
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  delivered_ += n;
  return {static_cast<int64_t>(n), {}};
}

base::Result<int64_t> MemorySource::Seek(int64_t offset, base::Whence whence) {
  ++seeks_;
  if (!seekable_) return base::ByteSource::Seek(offset, whence);
  int64_t base_pos = whence == base::Whence::kSet       ? 0
                     : whence == base::Whence::kCurrent ? static_cast<int64_t>(pos_)
                                                        : static_cast<int64_t>(data_.size());
  const int64_t target = base_pos + offset;
  if (target < 0 || target > static_cast<int64_t>(data_.size())) return base::Error(kBadSeek);
  pos_ = static_cast<size_t>(target);
  return target;
}

base::Result<int64_t> MemorySource::Size() {
  ++queries_;
  if (!seekable_) return base::ByteSource::Size();
  return static_cast<int64_t>(data_.size());
}

}  // namespace reelsift::stream::test
