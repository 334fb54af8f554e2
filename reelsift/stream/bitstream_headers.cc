/*
 * Collects HDR, Dolby Vision, encoder and commercial format facts for each stream of an FFmpeg
 * context. A StreamHeaderReader first takes what the container and codec configuration say in its
 * constructor, then refines that from a few packets, and Facts() merges the two. HeaderFactsReader
 * keeps one such reader per stream, routes packets to them by stream index and bounds how many are
 * examined. ReadHeaderFacts does the whole job on a context, reading packets itself if asked; a
 * caller with its own packet loop can feed Take() instead.
 */
#include "reelsift/stream/bitstream_headers.h"

#include <algorithm>
#include <cstdio>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/mastering_display_metadata.h>
}

#include "reelsift/ffmpeg/packet.h"
#include "reelsift/ffmpeg/version_compat.h"

namespace reelsift::stream {
namespace {

// SEI messages precede the slices of an access unit: a huge picture's
// slice data need not be walked.
constexpr size_t kVideoPacketPrefix = 256 * 1024;
// Packets of all streams read in search of the ones wanted, at most.
constexpr int kMaxHeaderPackets = 256;
// Dolby Vision RPUs travel with every picture, SEI with the first: three
// access units tell both.
constexpr int kVideoPackets = 3;

// A null pointer gives an empty span whatever the size says, so parsers need not test for it.
std::span<const uint8_t> Bytes(const uint8_t* data, size_t size) {
  if (data == nullptr) return {};
  return {data, size};
}

// Keeps numerator and denominator as they are, so no precision is lost to floating point.
ffmpeg::Rational Exact(AVRational r) { return ffmpeg::Rational{r.num, r.den}; }

// Primaries and luminance are each filled only when their flag is set; with neither, there is no
// result, so the bitstream's values can be used in Facts().
std::optional<MasteringDisplay> FromSideData(const AVMasteringDisplayMetadata& m) {
  if (!m.has_primaries && !m.has_luminance) return std::nullopt;
  MasteringDisplay out;
  out.Source = HeaderSource::kContainer;
  if (m.has_primaries) {
    out.Colour = MasteringDisplay::Primaries{
        .RedX = Exact(m.display_primaries[0][0]),
        .RedY = Exact(m.display_primaries[0][1]),
        .GreenX = Exact(m.display_primaries[1][0]),
        .GreenY = Exact(m.display_primaries[1][1]),
        .BlueX = Exact(m.display_primaries[2][0]),
        .BlueY = Exact(m.display_primaries[2][1]),
        .WhiteX = Exact(m.white_point[0]),
        .WhiteY = Exact(m.white_point[1]),
    };
  }
  if (m.has_luminance) {
    out.Light =
        MasteringDisplay::Luminance{.Min = Exact(m.min_luminance), .Max = Exact(m.max_luminance)};
  }
  return out;
}

// The array of five is four characters and the terminating zero, so a literal of another length
// does not compile.
bool TagIs(uint32_t tag, const char (&fourcc)[5]) {
  return tag == MKTAG(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
}

// The sample entry name of the codec string: the "1" forms where the
// container's tag says parameter sets live out of band (hvc1/dvh1,
// avc1/dva1), the "e"/"av" forms otherwise.
std::optional<std::string> DolbyVisionPrefix(AVCodecID codec, uint32_t tag) {
  // An HEVC stream tagged hvc1 gives "dvh1", and one tagged hev1 gives "dvhe".
  switch (codec) {
    case AV_CODEC_ID_HEVC: return TagIs(tag, "hvc1") || TagIs(tag, "dvh1") ? "dvh1" : "dvhe";
    case AV_CODEC_ID_H264: return TagIs(tag, "avc1") || TagIs(tag, "dva1") ? "dva1" : "dvav";
    case AV_CODEC_ID_AV1: return "dav1";
    default: return std::nullopt;
  }
}

// Ids without a word here, such as 0, give none; the number itself is still reported in
// BlCompatibilityId.
std::optional<std::string> CompatibilityWord(int64_t id) {
  switch (id) {
    case 1: return "hdr10";
    case 2: return "sdr";
    case 4: return "hlg";
    case 6: return "hdr10";  // Blu-ray's HDR10 base layer
    default: return std::nullopt;
  }
}

DolbyVisionFacts FromRecord(const AVDOVIDecoderConfigurationRecord& r,
                            const AVCodecParameters& par) {
  DolbyVisionFacts out;
  out.VersionMajor = r.dv_version_major;
  out.VersionMinor = r.dv_version_minor;
  out.Profile = r.dv_profile;
  out.Level = r.dv_level;
  out.RpuPresent = r.rpu_present_flag != 0;
  out.ElPresent = r.el_present_flag != 0;
  out.BlPresent = r.bl_present_flag != 0;
  out.BlCompatibilityId = r.dv_bl_signal_compatibility_id;
  out.BlCompatibility = CompatibilityWord(out.BlCompatibilityId);
  // Profile 5, level 6 in HEVC tagged dvh1 gives "dvh1.05.06". Other codecs get no codec string,
  // but keep the record's fields.
  if (auto prefix = DolbyVisionPrefix(par.codec_id, par.codec_tag)) {
    char text[32];
    std::snprintf(text, sizeof text, "%s.%02d.%02d", prefix->c_str(),
                  static_cast<int>(r.dv_profile), static_cast<int>(r.dv_level));
    out.CodecString = text;
  }
  return out;
}

std::string DolbyVisionName(const DolbyVisionFacts& dv) {
  std::string name = "Dolby Vision Profile " + std::to_string(dv.Profile);
  // Profile 8 is named with its base layer's compatibility (8.1, 8.2, 8.4).
  if (dv.Profile == 8 && dv.BlCompatibilityId > 0) {
    name += "." + std::to_string(dv.BlCompatibilityId);
  }
  return name;
}

}  // namespace

StreamHeaderReader::StreamHeaderReader(const AVStream* stream) {
  // A stream without parameters is left with no facts, yet its reader still exists, so the
  // positions in HeaderFactsReader stay aligned with the stream indexes.
  if (stream == nullptr || stream->codecpar == nullptr) return;
  const AVStream& st = *stream;
  const AVCodecParameters* par = st.codecpar;
  for (const AVPacketSideData& sd : ffmpeg::compat::StreamSideData(st)) {
    if (sd.data == nullptr) continue;
    switch (sd.type) {
      case AV_PKT_DATA_MASTERING_DISPLAY_METADATA:
        // The size is checked before the cast because the side data is only raw bytes to this
        // code. The first usable entry wins; one with neither primaries nor luminance leaves the
        // place open for a later one.
        if (sd.size >= sizeof(AVMasteringDisplayMetadata) && !container_mastering_) {
          container_mastering_ =
              FromSideData(*reinterpret_cast<const AVMasteringDisplayMetadata*>(sd.data));
        }
        break;
      case AV_PKT_DATA_CONTENT_LIGHT_LEVEL:
        if (sd.size >= sizeof(AVContentLightMetadata) && !container_light_) {
          const auto* light = reinterpret_cast<const AVContentLightMetadata*>(sd.data);
          container_light_ = ContentLightLevel{.MaxCll = light->MaxCLL,
                                               .MaxFall = light->MaxFALL,
                                               .Source = HeaderSource::kContainer};
        }
        break;
      case AV_PKT_DATA_DOVI_CONF:
        if (sd.size >= sizeof(AVDOVIDecoderConfigurationRecord) && !dolby_vision_) {
          dolby_vision_ =
              FromRecord(*reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(sd.data), *par);
        }
        break;
      default: break;
    }
  }
  // extradata_size is signed: a negative value converted to size_t would become a huge length,
  // hence the test first.
  const std::span<const uint8_t> extradata =
      par->extradata_size > 0 ? Bytes(par->extradata, static_cast<size_t>(par->extradata_size))
                              : std::span<const uint8_t>{};
  switch (par->codec_id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC: {
      family_ = par->codec_id == AV_CODEC_ID_HEVC ? Family::kHevc : Family::kH264;
      const NalCodec codec = family_ == Family::kHevc ? NalCodec::kHevc : NalCodec::kH264;
      // The framing found here is needed to split later packets, so this must come before any
      // ReadPacket(). Both steps work on the same video_.
      framing_ =
          ReadVideoConfiguration(codec, extradata, HeaderSource::kCodecConfiguration, video_);
      packets_wanted_ = kVideoPackets;
      break;
    }
    case AV_CODEC_ID_AAC:
      family_ = Family::kAac;
      // ADTS carries no AudioSpecificConfig; its header's object type (1
      // to 4) names no commercial format.
      if (auto config = ReadAudioSpecificConfig(extradata)) {
        audio_name_ = AacCommercialName(*config);
      }
      break;
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
      family_ = Family::kAc3;
      // The codec id gives a default name, which stands if no packet arrives or its header cannot
      // be read. The one packet wanted can only refine it, as from "Dolby Digital Plus" to its
      // Atmos form. TrueHD and DTS below work the same way.
      audio_name_ = par->codec_id == AV_CODEC_ID_AC3 ? "Dolby Digital" : "Dolby Digital Plus";
      packets_wanted_ = 1;
      break;
    case AV_CODEC_ID_TRUEHD:
      family_ = Family::kTrueHd;
      audio_name_ = "Dolby TrueHD";
      packets_wanted_ = 1;
      break;
    case AV_CODEC_ID_DTS:
      family_ = Family::kDts;
      audio_name_ = "DTS";
      packets_wanted_ = 1;
      break;
    default: break;
  }
  // The transfer function alone does not make HDR10: Facts() also asks for mastering or light
  // level data before using that name.
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    pq_ = par->color_trc == AVCOL_TRC_SMPTE2084;
    hlg_ = par->color_trc == AVCOL_TRC_ARIB_STD_B67;
  }
}

void StreamHeaderReader::ReadPacket(std::span<const uint8_t> packet) {
  if (packets_wanted_ <= 0) return;
  // Counted before parsing, so a packet that yields nothing still uses up its turn and a stream
  // with unreadable headers stops asking.
  --packets_wanted_;
  switch (family_) {
    case Family::kH264:
    case Family::kHevc:
      // Lets Facts() tell "looked and found no RPU" from "never looked".
      packets_seen_ = true;
      ReadVideoPacket(family_ == Family::kHevc ? NalCodec::kHevc : NalCodec::kH264,
                      packet.first(std::min(packet.size(), kVideoPacketPrefix)), framing_, video_);
      break;
    case Family::kAc3:
      if (auto frame = ReadAc3Frame(packet)) audio_name_ = Ac3CommercialName(*frame);
      break;
    case Family::kTrueHd:
      // Without a major sync in this packet the default name is kept; no second packet is tried.
      if (auto sync = ReadTrueHdMajorSync(packet)) audio_name_ = TrueHdCommercialName(*sync);
      break;
    case Family::kDts:
      if (auto frame = ReadDtsFrame(packet)) audio_name_ = DtsCommercialName(*frame);
      break;
    default: break;
  }
}

void StreamHeaderReader::ReadHdrPlusSideData(const AVDynamicHDRPlus& metadata) {
  // The first metadata seen is kept; that of later packets is ignored.
  if (container_hdr_plus_) return;
  HdrPlusFacts out;
  out.ApplicationVersion = metadata.application_version;
  // params[0] has meaning only when there is at least one window. A tone mapping curve there makes
  // it profile B, its absence profile A.
  if (metadata.num_windows >= 1) out.Profile = metadata.params[0].tone_mapping_flag ? "B" : "A";
  out.Source = HeaderSource::kContainer;
  container_hdr_plus_ = std::move(out);
}

// Container values win over those in the bitstream, field by field: a stream can take its
// mastering display from the container and its light level from SEI. It changes nothing in the
// reader, so it can be called before, between or after packets.
HeaderFacts StreamHeaderReader::Facts() const {
  HeaderFacts out;
  out.Mastering = container_mastering_ ? container_mastering_ : video_.Mastering;
  out.LightLevel = container_light_ ? container_light_ : video_.LightLevel;
  out.HdrPlus = container_hdr_plus_ ? container_hdr_plus_ : video_.HdrPlus;
  out.DolbyVision = dolby_vision_;
  // Only filled in for HEVC once a packet was read. Otherwise the two fields keep their defaults,
  // so that an unexamined stream is not reported as lacking an RPU.
  if (out.DolbyVision && family_ == Family::kHevc && packets_seen_) {
    out.DolbyVision->RpuInBitstream = video_.DolbyVisionRpu;
    out.DolbyVision->ElInBitstream = video_.DolbyVisionEl;
  }
  if (video_.UserDataText) {
    EncoderText text = SplitEncoderText(*video_.UserDataText);
    out.Encoder = std::move(text.Name);
    out.EncoderSettings = std::move(text.Settings);
  }
  // PQ with either kind of static metadata is "hdr10"; PQ without both is listed as "pq", so the
  // two never appear together.
  const bool hdr10 = pq_ && (out.Mastering || out.LightLevel);
  if (out.DolbyVision) out.HdrFormats.emplace_back("dolby_vision");
  if (out.HdrPlus) out.HdrFormats.emplace_back("hdr10_plus");
  if (hdr10) out.HdrFormats.emplace_back("hdr10");
  if (pq_ && !hdr10) out.HdrFormats.emplace_back("pq");
  if (hlg_) out.HdrFormats.emplace_back("hlg");
  // HdrFormats lists everything found, but only the first match names the stream: PQ video with
  // mastering data and a Dolby Vision record of profile 8, compatibility 1 lists "dolby_vision"
  // and "hdr10" and is named "Dolby Vision Profile 8.1".
  if (out.DolbyVision) {
    out.CommercialName = DolbyVisionName(*out.DolbyVision);
  } else if (out.HdrPlus) {
    out.CommercialName = "HDR10+";
  } else if (hdr10) {
    out.CommercialName = "HDR10";
  } else {
    // Set only for audio codecs, so video that is merely PQ, HLG or SDR gets no commercial name.
    out.CommercialName = audio_name_;
  }
  return out;
}

HeaderFactsReader::HeaderFactsReader(const AVFormatContext* ctx) {
  if (ctx == nullptr) return;
  readers_.reserve(ctx->nb_streams);
  // One reader per stream in the context's order, because Take() uses stream_index as the
  // position. Streams that the demuxer adds later have no reader and their packets are ignored.
  for (unsigned i = 0; i < ctx->nb_streams; ++i) readers_.emplace_back(ctx->streams[i]);
}

// False once either shared limit is reached, even if some stream has not had its packets, or once
// no stream wants more.
bool HeaderFactsReader::WantsPackets() const {
  if (taken_ >= kMaxHeaderPackets || bytes_ >= kHeaderPacketBytes) return false;
  return std::any_of(readers_.begin(), readers_.end(),
                     [](const StreamHeaderReader& r) { return r.WantsPackets(); });
}

void HeaderFactsReader::Take(const AVPacket& p) {
  if (p.stream_index < 0 || static_cast<size_t>(p.stream_index) >= readers_.size()) return;
  StreamHeaderReader& reader = readers_[static_cast<size_t>(p.stream_index)];
  // Packets of satisfied streams return here and do not count towards the limits, unlike in
  // ReadHeaderPackets().
  if (!reader.WantsPackets() || !WantsPackets()) return;
  ++taken_;
  bytes_ += p.size;
  size_t size = 0;
  // Dynamic metadata can come attached to the packet by the demuxer instead of inside its data, so
  // it is looked up separately.
  const uint8_t* hdr_plus = av_packet_get_side_data(&p, AV_PKT_DATA_DYNAMIC_HDR10_PLUS, &size);
  if (hdr_plus != nullptr && size >= sizeof(AVDynamicHDRPlus)) {
    reader.ReadHdrPlusSideData(*reinterpret_cast<const AVDynamicHDRPlus*>(hdr_plus));
  }
  // An empty packet may still have carried side data; it does not use up one of the stream's
  // wanted packets.
  if (p.size > 0) reader.ReadPacket(Bytes(p.data, static_cast<size_t>(p.size)));
}

std::vector<HeaderFacts> HeaderFactsReader::Facts() const {
  std::vector<HeaderFacts> out;
  out.reserve(readers_.size());
  for (const StreamHeaderReader& r : readers_) out.push_back(r.Facts());
  return out;
}

void ReadHeaderPackets(ffmpeg::FormatContext& fc, HeaderFactsReader& reader) {
  ffmpeg::Packet pkt = ffmpeg::AllocPacket();
  // Packets of streams that want none count too: the bounds are on reading.
  int64_t bytes = 0;
  // The byte limit is tested before each read, so the last packet may go past it. Without these
  // bounds, a stream that never delivers a packet would have the whole file read.
  for (int n = 0; n < kMaxHeaderPackets && bytes < kHeaderPacketBytes && reader.WantsPackets();
       ++n) {
    // Stopping early is not reported: the facts gathered so far stand.
    if (fc.ReadPacket(pkt)) break;
    bytes += pkt.CPtr()->size;
    reader.Take(*pkt.CPtr());
    // Releases the packet for the next read, so a reader must not keep pointers into its data
    // after Take().
    pkt.Unref();
  }
}

// Reading packets moves the context forward and does not rewind it; a caller that needs those
// packets must seek back. Without read_packets only the container and codec configuration are
// used, and the position is not touched here.
std::vector<HeaderFacts> ReadHeaderFacts(ffmpeg::FormatContext& fc, bool read_packets) {
  HeaderFactsReader reader(fc.CPtr());
  if (read_packets) ReadHeaderPackets(fc, reader);
  return reader.Facts();
}

}  // namespace reelsift::stream
