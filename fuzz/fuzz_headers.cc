// Fuzz entry point over the header parsers of the stream layer, without a
// demuxer in front: each input is handed to every parser as a codec
// configuration, a packet in each NAL framing, a T.35 payload, an
// AudioSpecificConfig and an AC-3, TrueHD and DTS frame. The parsers must
// neither crash nor read outside the input (the sanitizers tell), and what
// they give must hold together.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "reelsift/stream/audio_headers.h"
#include "reelsift/stream/video_sei.h"

namespace {

using reelsift::stream::HeaderSource;
using reelsift::stream::NalCodec;
using reelsift::stream::NalFraming;
using reelsift::stream::VideoBitstreamFacts;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Video(std::span<const uint8_t> data) {
  for (NalCodec codec : {NalCodec::kHevc, NalCodec::kH264}) {
    VideoBitstreamFacts facts;
    const NalFraming framing =
        ReadVideoConfiguration(codec, data, HeaderSource::kCodecConfiguration, facts);
    Check(framing.LengthSize >= 0 && framing.LengthSize <= 4);
    for (int length : {0, 1, 2, 4}) ReadVideoPacket(codec, data, NalFraming{length}, facts);
    if (facts.LightLevel) Check(facts.LightLevel->MaxCll >= 0 && facts.LightLevel->MaxCll < 65536);
    if (facts.Mastering && facts.Mastering->Colour) {
      Check(facts.Mastering->Colour->RedX.den == 50000);
    }
    if (facts.UserDataText) {
      Check(facts.UserDataText->size() < data.size());
      reelsift::stream::SplitEncoderText(*facts.UserDataText);
    }
  }
  if (auto plus = reelsift::stream::ReadHdrPlusT35(data)) {
    Check(plus->ApplicationVersion >= 0 && plus->ApplicationVersion < 256);
    Check(!plus->Profile || *plus->Profile == "A" || *plus->Profile == "B");
  }
}

void Audio(std::span<const uint8_t> data) {
  if (auto aac = reelsift::stream::ReadAudioSpecificConfig(data)) {
    Check(aac->ObjectType > 0 && aac->ObjectType < 96);
    Check(!aac->Ps || aac->Sbr);
    reelsift::stream::AacCommercialName(*aac);
  }
  if (auto ac3 = reelsift::stream::ReadAc3Frame(data)) {
    Check(ac3->Bsid >= 0 && ac3->Bsid < 32);
    Check(!reelsift::stream::Ac3CommercialName(*ac3).empty());
  }
  if (auto thd = reelsift::stream::ReadTrueHdMajorSync(data)) {
    Check(thd->Substreams >= 0 && thd->Substreams < 16);
  }
  if (auto dts = reelsift::stream::ReadDtsFrame(data)) {
    Check(dts->Core || dts->Substream);
    Check(!reelsift::stream::DtsCommercialName(*dts).empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Headers are small; a larger input only repeats the work.
  if (size > 256 * 1024) return 0;
  const std::span<const uint8_t> bytes(data, size);
  Video(bytes);
  Audio(bytes);
  return 0;
}
