/*
 * Decodes video streams just far enough to get one frame from each, then copies that frame's
 * colour properties and HDR side data into plain facts. DecodeFirstFrames opens the decoders,
 * hands each its own stream's packets and drains those still without a frame. Receive takes a
 * frame and Describe translates it. All decoders share one AVFrame, emptied after each use, and
 * the Decoded flag in each decoder's facts decides whether it still gets packets.
 */
#include "reelsift/stream/first_frame.h"

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/frame.h>
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

#include "reelsift/ffmpeg/codec_context.h"
#include "reelsift/ffmpeg/packet.h"

namespace reelsift::stream {
namespace {

// Enough for a decoder's delay (B-frame reordering, frame threads off) and
// for packets of other streams interleaved before the first video frame.
constexpr int kMaxPackets = 512;

struct FrameFree {
  void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};

// An open decoder and the stream index its result goes to. The facts are set from the start, with
// Decoded false, so they can be read without a check.
struct Decoder {
  int index = 0;
  ffmpeg::Context codec;
  std::optional<FirstFrameFacts> facts;
};

// FFmpeg's name functions return null for values they don't know, and a std::string can't be built
// from null.
std::optional<std::string> Name(const char* name) {
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

ffmpeg::Rational Fraction(AVRational r) { return ffmpeg::Rational{r.num, r.den}; }

// Copies everything out by value, so the result outlives the frame's buffers, which Receive
// releases right after.
FirstFrameFacts Describe(const AVFrame& f) {
  FirstFrameFacts out;
  out.Decoded = true;
  out.PixelFormat = Name(av_get_pix_fmt_name(static_cast<AVPixelFormat>(f.format)));
  // FFmpeg has names for the unspecified values too; without these checks an absent property would
  // be reported as a word.
  if (f.color_range != AVCOL_RANGE_UNSPECIFIED)
    out.ColourRange = Name(av_color_range_name(f.color_range));
  if (f.colorspace != AVCOL_SPC_UNSPECIFIED)
    out.ColourSpace = Name(av_color_space_name(f.colorspace));
  if (f.color_primaries != AVCOL_PRI_UNSPECIFIED)
    out.ColourPrimaries = Name(av_color_primaries_name(f.color_primaries));
  if (f.color_trc != AVCOL_TRC_UNSPECIFIED)
    out.ColourTransfer = Name(av_color_transfer_name(f.color_trc));
  if (f.chroma_location != AVCHROMA_LOC_UNSPECIFIED)
    out.ChromaLocation = Name(av_chroma_location_name(f.chroma_location));
  for (int i = 0; i < f.nb_side_data; ++i) {
    const AVFrameSideData* sd = f.side_data[i];
    if (sd == nullptr || sd->data == nullptr) continue;
    switch (sd->type) {
      case AV_FRAME_DATA_MASTERING_DISPLAY_METADATA: {
        // An entry smaller than the struct is left out, since reading its fields would run past
        // the data.
        if (sd->size < sizeof(AVMasteringDisplayMetadata)) break;
        const auto* m = reinterpret_cast<const AVMasteringDisplayMetadata*>(sd->data);
        // Primaries and luminance carry separate flags, so a frame may fill either one alone.
        if (m->has_primaries) {
          // Filled by position: the three display primaries in FFmpeg's order of red, green and
          // blue, then the white point, x before y each time.
          out.MasteringColour = MasteringDisplay::Primaries{
              Fraction(m->display_primaries[0][0]), Fraction(m->display_primaries[0][1]),
              Fraction(m->display_primaries[1][0]), Fraction(m->display_primaries[1][1]),
              Fraction(m->display_primaries[2][0]), Fraction(m->display_primaries[2][1]),
              Fraction(m->white_point[0]),          Fraction(m->white_point[1])};
        }
        if (m->has_luminance) {
          // Also by position, minimum before maximum; swapped arguments would still compile.
          out.MasteringLight =
              MasteringDisplay::Luminance{Fraction(m->min_luminance), Fraction(m->max_luminance)};
        }
        break;
      }
      case AV_FRAME_DATA_CONTENT_LIGHT_LEVEL: {
        if (sd->size < sizeof(AVContentLightMetadata)) break;
        const auto* c = reinterpret_cast<const AVContentLightMetadata*>(sd->data);
        out.MaxCll = c->MaxCLL;
        out.MaxFall = c->MaxFALL;
        break;
      }
      case AV_FRAME_DATA_DYNAMIC_HDR_PLUS: {
        if (sd->size < sizeof(AVDynamicHDRPlus)) break;
        const auto* h = reinterpret_cast<const AVDynamicHDRPlus*>(sd->data);
        out.HdrPlusMetadata = FirstFrameFacts::HdrPlus{.ApplicationVersion = h->application_version,
                                                       .NumWindows = h->num_windows};
        break;
      }
      case AV_FRAME_DATA_DOVI_METADATA: {
        if (sd->size < sizeof(AVDOVIMetadata)) break;
        const auto* d = reinterpret_cast<const AVDOVIMetadata*>(sd->data);
        // The header sits at an offset stored in the metadata block, which this accessor resolves;
        // the pointer is valid only as long as the side data.
        const AVDOVIRpuDataHeader* h = av_dovi_get_header(d);
        out.DoviMetadata = FirstFrameFacts::DoviHeader{.RpuType = h->rpu_type,
                                                       .RpuFormat = h->rpu_format,
                                                       .VdrRpuProfile = h->vdr_rpu_profile,
                                                       .VdrRpuLevel = h->vdr_rpu_level,
                                                       .BlBitDepth = h->bl_bit_depth,
                                                       .ElBitDepth = h->el_bit_depth,
                                                       .VdrBitDepth = h->vdr_bit_depth};
        break;
      }
      // Only the presence of the raw RPU is recorded, not its bytes.
      case AV_FRAME_DATA_DOVI_RPU_BUFFER: out.DoviRpuBuffer = true; break;
      default: break;
    }
  }
  return out;
}

// Takes the decoder's first frame, if it has one ready.
void Receive(Decoder& d, AVFrame& frame) {
  if (d.facts->Decoded) return;
  // Needing more input, the end of the stream and a decoding error are treated alike: Decoded
  // stays false and the decoder may try again with a later packet.
  if (avcodec_receive_frame(d.codec.CPtr(), &frame) < 0) return;
  d.facts = Describe(frame);
  av_frame_unref(&frame);
}

}  // namespace

// Makes no seek itself, so the input must already stand at its start.
std::vector<std::optional<FirstFrameFacts>> DecodeFirstFrames(ffmpeg::FormatContext& fc) {
  const AVFormatContext* ctx = fc.CPtr();
  std::vector<std::optional<FirstFrameFacts>> out(ctx->nb_streams);
  std::vector<Decoder> decoders;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* st = ctx->streams[i];
    if (st == nullptr || st->codecpar == nullptr) continue;
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) continue;
    // Set before a decoder is looked for, so a video stream that can't be decoded reports Decoded
    // false, while other streams stay none.
    out[i] = FirstFrameFacts{};
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) continue;
    Decoder d{.index = static_cast<int>(i),
              .codec = ffmpeg::ContextFromC(avcodec_alloc_context3(codec)),
              .facts = FirstFrameFacts{}};
    AVCodecContext* cc = d.codec.CPtr();
    if (cc == nullptr || avcodec_parameters_to_context(cc, st->codecpar) < 0) continue;
    // Frame threading would hold back extra frames and use up more of the packet bound.
    cc->thread_count = 1;
    cc->pkt_timebase = st->time_base;
    if (avcodec_open2(cc, codec, nullptr) < 0) continue;
    decoders.push_back(std::move(d));
  }
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  // Returns before any packet is read, leaving the input's position alone.
  if (decoders.empty() || frame == nullptr) return out;
  auto waiting = [&decoders] {
    for (const Decoder& d : decoders)
      if (!d.facts->Decoded) return true;
    return false;
  };
  ffmpeg::Packet pkt = ffmpeg::AllocPacket();
  // The bound covers packets of all streams together: 500 audio packets ahead of the first video
  // packet leave 12 for the rest.
  for (int read = 0; read < kMaxPackets && waiting(); ++read) {
    // The end of the input and a read failure both stop the loop, and the drain below still runs.
    if (fc.ReadPacket(pkt)) break;
    for (Decoder& d : decoders) {
      if (d.index != pkt.CPtr()->stream_index || d.facts->Decoded) continue;
      // A refused packet is dropped and the next one tried. One receive per packet is enough, as a
      // decoder gets no more input after its first frame.
      if (avcodec_send_packet(d.codec.CPtr(), pkt.CPtr()) >= 0) Receive(d, *frame);
    }
    pkt.Unref();
  }
  // A decoder that holds frames back gives them up when drained.
  for (Decoder& d : decoders) {
    if (d.facts->Decoded) continue;
    if (avcodec_send_packet(d.codec.CPtr(), nullptr) >= 0) Receive(d, *frame);
  }
  // Each decoder has its own stream index, so no result overwrites another.
  for (Decoder& d : decoders) out[static_cast<size_t>(d.index)] = std::move(d.facts);
  return out;
}

}  // namespace reelsift::stream
