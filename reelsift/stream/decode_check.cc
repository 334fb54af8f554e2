/*
 * Feeds an input's packets through one decoder per audio or video stream and tallies what goes
 * wrong on the way. The constructor opens the decoders, Packet sends each packet to its stream's
 * decoder and drains the frames that come out, and Finish flushes what the decoders still hold and
 * returns the tallies. For FLAC the decoded samples are also hashed in output order, so packets
 * have to arrive in stream order from the start for the final comparison to mean anything. Finish
 * comes last, since it puts the decoders into draining and closes the hashes.
 */
#include "reelsift/stream/decode_check.h"

#include <algorithm>
#include <array>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include "reelsift/ffmpeg/codec_context.h"
#include "reelsift/ffmpeg/log_capture.h"

namespace reelsift::stream {
namespace {

// av_frame_free takes the address of a pointer and nulls it; here that is only the local copy.
struct FrameFree {
  void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct Md5Free {
  void operator()(AVMD5* m) const noexcept { av_free(m); }
};

constexpr int kStreamInfoSize = 34;
// The MD5 is the last field of STREAMINFO: 18 + 16 bytes = 34.
constexpr int kMd5At = 18;

}  // namespace

struct DecodeCheck::Stream {
  ffmpeg::Context codec;
  std::unique_ptr<AVFrame, FrameFree> frame;
  AVRational time_base{0, 1};
  DecodeFacts facts;
  // FLAC: the stored MD5 and the running one over the decoded samples.
  std::optional<std::array<uint8_t, 16>> stored_md5;
  std::unique_ptr<AVMD5, Md5Free> md5;
  int bits = 0;
  // Once false it stays false: a hash that missed one frame's samples is worthless, so Finish then
  // leaves Md5Matches empty.
  bool md5_usable = true;

  // A null packet means the error came while flushing: it is counted but leaves the positions
  // alone. Only the very first error sets the First fields, so they stay empty if that packet had
  // no position or time, even when later ones do.
  void NoteError(const AVPacket* pkt) {
    ++facts.Errors;
    if (pkt == nullptr) return;
    const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    std::optional<int64_t> us;
    if (t != AV_NOPTS_VALUE && time_base.num > 0 && time_base.den > 0) {
      // For example, t = 180000 at a time base of 1/90000 gives 2000000 microseconds.
      us = av_rescale_q(t, time_base, AVRational{1, AV_TIME_BASE});
    }
    std::optional<int64_t> pos;
    if (pkt->pos >= 0) pos = pkt->pos;
    if (facts.Errors == 1) {
      facts.FirstErrorByte = pos;
      facts.FirstErrorMicroseconds = us;
    }
    facts.LastErrorByte = pos;
    facts.LastErrorMicroseconds = us;
  }

  // FLAC's MD5 is over the samples interleaved, little-endian, in as many
  // bytes as their bit depth needs; the decoder hands them out shifted up to
  // 16 or 32 bits, planar or not.
  void HashSamples(const AVFrame& f) {
    if (!md5 || !md5_usable) return;
    const auto fmt = static_cast<AVSampleFormat>(f.format);
    const int size = av_get_bytes_per_sample(fmt);
    const int channels = f.ch_layout.nb_channels;
    // A bit depth of 0 (not known) also ends here, as the shift below could not be derived from
    // it.
    if ((size != 2 && size != 4) || bits <= 0 || bits > size * 8 || channels <= 0) {
      md5_usable = false;
      return;
    }
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    if (planar && channels > AV_NUM_DATA_POINTERS && f.extended_data == nullptr) {
      md5_usable = false;
      return;
    }
    // 24-bit samples in 32-bit containers give shift 8 and 3 output bytes; 20-bit ones give shift
    // 12 and, rounded up, also 3 bytes.
    const int shift = size * 8 - bits;
    const int out_bytes = (bits + 7) / 8;
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(f.nb_samples) * static_cast<size_t>(channels) *
                static_cast<size_t>(out_bytes));
    for (int i = 0; i < f.nb_samples; ++i) {
      for (int c = 0; c < channels; ++c) {
        // Planar audio has one buffer per channel, indexed by sample alone; interleaved audio has
        // a single buffer, where sample i of channel c sits at i * channels + c.
        const uint8_t* base = planar ? f.extended_data[c] : f.extended_data[0];
        const size_t index = planar ? static_cast<size_t>(i)
                                    : static_cast<size_t>(i) * static_cast<size_t>(channels) +
                                          static_cast<size_t>(c);
        int64_t v = 0;
        if (size == 2) {
          int16_t s = 0;
          std::memcpy(&s, base + index * 2, 2);
          v = s;
        } else {
          int32_t s = 0;
          std::memcpy(&s, base + index * 4, 4);
          v = s;
        }
        // The shift keeps the sign: a 24-bit -1, held as 0xffffff00, becomes -1 again and is
        // hashed as ff ff ff.
        v >>= shift;
        for (int b = 0; b < out_bytes; ++b)
          out.push_back(static_cast<uint8_t>((v >> (8 * b)) & 0xff));
      }
    }
    av_md5_update(md5.get(), out.data(), out.size());
  }

  // Takes frames until the decoder wants more input (EAGAIN) or is fully flushed (EOF). Any other
  // failure is charged to `pkt`, the packet just sent, although with delayed output the fault may
  // stem from an earlier one.
  void Drain(const AVPacket* pkt) {
    for (;;) {
      const int r = avcodec_receive_frame(codec.CPtr(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) {
        NoteError(pkt);
        return;
      }
      ++facts.FramesOut;
      if ((frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame->decode_error_flags != 0) {
        ++facts.CorruptFrames;
      }
      HashSamples(*frame);
      av_frame_unref(frame.get());
    }
  }
};

DecodeCheck::DecodeCheck(const AVFormatContext& ctx, unsigned threads) : ctx_(ctx) {
  ffmpeg::CountLogErrors();
  // Slots match the input's stream indexes. A slot stays null for a stream that is not checked,
  // while one whose decoder is missing or fails to open gets an entry with Decoded false.
  streams_.resize(ctx.nb_streams);
  for (unsigned i = 0; i < ctx.nb_streams; ++i) {
    const AVStream* st = ctx.streams[i];
    if (st == nullptr || st->codecpar == nullptr) continue;
    const AVCodecParameters* par = st->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO && par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) continue;
    auto s = std::make_unique<Stream>();
    s->time_base = st->time_base;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (decoder == nullptr) {
      streams_[i] = std::move(s);
      continue;
    }
    s->codec = ffmpeg::ContextFromC(avcodec_alloc_context3(decoder));
    s->frame.reset(av_frame_alloc());
    if (s->codec.CPtr() == nullptr || s->frame == nullptr ||
        avcodec_parameters_to_context(s->codec.CPtr(), par) < 0) {
      streams_[i] = std::move(s);
      continue;
    }
    // FFmpeg takes a thread count of 0 as "choose automatically", so 0 is raised to 1.
    s->codec.CPtr()->thread_count = static_cast<int>(std::max(threads, 1u));
    s->codec.CPtr()->pkt_timebase = st->time_base;
    if (avcodec_open2(s->codec.CPtr(), decoder, nullptr) < 0) {
      s->codec = ffmpeg::Context();
      streams_[i] = std::move(s);
      continue;
    }
    s->facts.Decoded = true;
    if (par->codec_id == AV_CODEC_ID_FLAC && par->extradata != nullptr &&
        par->extradata_size >= kStreamInfoSize) {
      std::array<uint8_t, 16> stored{};
      std::memcpy(stored.data(), par->extradata + kMd5At, stored.size());
      // In FLAC an all-zero MD5 means the encoder stored none, so there is nothing to compare
      // with.
      if (std::any_of(stored.begin(), stored.end(), [](uint8_t b) { return b != 0; })) {
        s->stored_md5 = stored;
        s->md5.reset(av_md5_alloc());
        if (s->md5) av_md5_init(s->md5.get());
        s->bits = par->bits_per_raw_sample;
      }
    }
    streams_[i] = std::move(s);
  }
}

DecodeCheck::~DecodeCheck() = default;

void DecodeCheck::Packet(const AVPacket& pkt) {
  if (pkt.stream_index < 0 || static_cast<size_t>(pkt.stream_index) >= streams_.size()) return;
  Stream* s = streams_[static_cast<size_t>(pkt.stream_index)].get();
  if (s == nullptr || !s->facts.Decoded) return;
  ++s->facts.PacketsIn;
  // Set up before the send so that it is in place for both the send and the drains below.
  const ffmpeg::LogErrorWatch watch(s->codec.CPtr(), s->facts.LoggedErrors);
  const int r = avcodec_send_packet(s->codec.CPtr(), &pkt);
  // EAGAIN means the packet was not taken, so it is no error yet; only a second refusal, after the
  // output is emptied, counts as one.
  if (r == AVERROR(EAGAIN)) {
    // Output first, then the packet again.
    s->Drain(&pkt);
    if (avcodec_send_packet(s->codec.CPtr(), &pkt) < 0) s->NoteError(&pkt);
  } else if (r < 0) {
    s->NoteError(&pkt);
  }
  s->Drain(&pkt);
}

std::vector<std::optional<DecodeFacts>> DecodeCheck::Finish() {
  std::vector<std::optional<DecodeFacts>> out(streams_.size());
  for (size_t i = 0; i < streams_.size(); ++i) {
    Stream* s = streams_[i].get();
    if (s == nullptr) continue;
    if (s->facts.Decoded) {
      const ffmpeg::LogErrorWatch watch(s->codec.CPtr(), s->facts.LoggedErrors);
      // A null packet starts the flush, which releases the frames held back for reordering or
      // threading; they must be hashed before the MD5 is finalised.
      if (avcodec_send_packet(s->codec.CPtr(), nullptr) >= 0) s->Drain(nullptr);
      // No frame, no samples to hold against the MD5: nothing was checked.
      if (s->stored_md5 && s->md5 && s->md5_usable && s->facts.FramesOut > 0) {
        std::array<uint8_t, 16> got{};
        av_md5_final(s->md5.get(), got.data());
        s->facts.Md5Matches = got == *s->stored_md5;
      }
    }
    out[i] = s->facts;
  }
  return out;
}

}  // namespace reelsift::stream
