// The header parsers on bytes built here from their public syntax: each
// field where it belongs, and headers cut short or lying about lengths.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/hdr_dynamic_metadata.h>
}

#include "reelsift/stream/audio_headers.h"
#include "reelsift/stream/bitstream_headers.h"
#include "reelsift/stream/video_sei.h"

namespace reelsift::stream {
namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian bit fields, zero-padded to a byte.
class BitWriter {
 public:
  // Appends the low count bits of value, highest first, so Put(5, 3) adds 1, 0, 1. Bits of value
  // above count are dropped without notice, so count has to be wide enough for the number.
  BitWriter& Put(uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bits_.push_back(((value >> i) & 1) != 0);
    return *this;
  }
  // The size is rounded up to whole bytes and the unset bits stay zero: 22 bits give 3 bytes whose
  // last two bits are 0. Parsers under test see that padding as data.
  Bytes Take() const {
    Bytes out((bits_.size() + 7) / 8);
    for (size_t i = 0; i < bits_.size(); ++i) {
      // Bit 0 lands in the top bit of byte 0; bit 9 becomes 0x40 in byte 1.
      if (bits_[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

Bytes Prefix(const Bytes& b, size_t n) {
  // An n past the end is clamped, so it gives a full copy instead of an iterator out of range.
  return Bytes(b.begin(), b.begin() + std::min(n, b.size()));
}
Bytes DropFront(const Bytes& b, size_t n) {
  return Bytes(b.begin() + std::min(n, b.size()), b.end());
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One SEI message: type and size bytes, then the payload.
Bytes Message(int type, const Bytes& payload) {
  Bytes out;
  // Type and size share one coding: a 255 for each full 255, then a last byte below 255. A size of
  // 300 gives 255, 45, and exactly 255 gives 255, 0, so the last byte is written even when it is
  // zero. The size counts the payload before HevcSei escapes it.
  for (int v : {type, static_cast<int>(payload.size())}) {
    for (; v >= 255; v -= 255) out.push_back(255);
    out.push_back(static_cast<uint8_t>(v));
  }
  return Cat({out, payload});
}

// An HEVC prefix SEI NAL unit (type 39) of the messages, escaped.
Bytes HevcSei(const Bytes& messages) {
  // The 0x80 after the last message is the stop bit with its zero padding. It is part of the unit,
  // so it goes through the escaping loop too.
  Bytes rbsp = Cat({messages, {0x80}});
  // The type sits above the lowest bit of the first header byte, hence 39 << 1. The second byte is
  // nonzero, so the zero count below may start at 0 behind it.
  Bytes out = {39 << 1, 1};
  int zeros = 0;
  for (uint8_t b : rbsp) {
    // After two zeros a byte of 0 to 3 could be taken for a start code or an escape, so a 3 goes
    // in first. The count restarts because the 3 breaks the run: 00 00 00 01 becomes 00 00 03 00
    // 01, with no second escape.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Eight 16-bit and two 32-bit fields make 192 bits, exactly 24 bytes without padding, so Message
// writes a size byte of 24.
Bytes Mastering() {
  // G, B, R, white point (1/50000), max and min luminance (1/10000 cd/m2).
  return BitWriter()
      .Put(13250, 16)
      .Put(34500, 16)
      .Put(7500, 16)
      .Put(3000, 16)
      .Put(34000, 16)
      .Put(16000, 16)
      .Put(15635, 16)
      .Put(16450, 16)
      .Put(10000000, 32)
      .Put(1, 32)
      .Take();
}

Bytes Light() { return {0x03, 0xe8, 0x01, 0x90}; }  // 1000, 400

// The closing zero byte is part of the payload, yet the tests expect texts without it. Together
// with the 0x80 of the unit it never forms two zeros in a row, so the H.264 test can use this
// payload unescaped.
Bytes UserData(const std::string& text) {
  Bytes out(16, 0xab);  // the UUID
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return out;
}

// ST 2094-40 from the country code on: one window, with or without a tone
// mapping curve; cut_bits drops that many bits from the end.
Bytes HdrPlus(bool tone_mapping, size_t keep_bytes = SIZE_MAX) {
  BitWriter w;
  // These four fields fill 6 bytes and the application version is the seventh. A keep_bytes of 6
  // therefore ends just before the version, and dropping 3 bytes removes the country and provider
  // codes.
  w.Put(0xb5, 8).Put(0x003c, 16).Put(0x0001, 16).Put(4, 8);
  w.Put(1, 8).Put(1, 2).Put(400, 27).Put(0, 1);
  w.Put(90000, 17).Put(80000, 17).Put(70000, 17).Put(5000, 17);
  // The 2 counts the pairs that follow, each 7 and 17 bits wide. Changing it without adding or
  // removing a pair shifts every later field, the tone mapping flag included.
  w.Put(2, 4).Put(1, 7).Put(100, 17).Put(99, 7).Put(40000, 17);
  w.Put(0, 10).Put(0, 1).Put(tone_mapping ? 1 : 0, 1);
  // The flag written before this announces these 38 bits, so both must depend on the same
  // condition. The 1 is the number of 10-bit values after it.
  if (tone_mapping) w.Put(1000, 12).Put(1000, 12).Put(1, 4).Put(500, 10);
  w.Put(0, 1);
  Bytes out = w.Take();
  // Only shortens: the default SIZE_MAX keeps the whole message, which is 28 bytes without the
  // curve and 33 with it.
  if (keep_bytes < out.size()) out.resize(keep_bytes);
  return out;
}

// The length is four bytes, big-endian, and counts the unit alone, not itself. Packets built with
// it need a framing of {4}.
Bytes LengthPrefixed(const Bytes& nal) {
  const uint32_t n = static_cast<uint32_t>(nal.size());
  return Cat({{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
              nal});
}

// An hvcC with one array holding the given NAL units.
Bytes Hvcc(const std::vector<Bytes>& nals) {
  // The fixed part of the record is 23 bytes. What is not set below stays zero.
  Bytes out(23, 0);
  out[0] = 1;
  // The low two bits hold the length size minus one, so 3 means 4. The first test checks that the
  // reader returns this as LengthSize.
  out[21] = 0xfc | 3;  // four-byte lengths
  out[22] = 1;
  // The array's header is the unit type and a 16-bit count. Its high byte is fixed at 0, so at
  // most 255 units fit.
  out.insert(out.end(), {39, 0, static_cast<uint8_t>(nals.size())});
  for (const Bytes& nal : nals) {
    // Lengths inside the record take two bytes, whatever length size byte 21 announces for the
    // packets.
    out.push_back(static_cast<uint8_t>(nal.size() >> 8));
    out.push_back(static_cast<uint8_t>(nal.size()));
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

TEST(VideoSeiTest, StaticMetadataAndEncoderTextFromAnHvccRecord) {
  // All three messages share one unit, so the reader has to go on after each payload to find the
  // next.
  const Bytes sei = HevcSei(Cat({Message(137, Mastering()), Message(144, Light()),
                                 Message(5, UserData("x265 (build 199) - 3.5 - H.265/HEVC "
                                                     "codec - options: a=1 no-b"))}));
  VideoBitstreamFacts facts;
  const NalFraming framing = ReadVideoConfiguration(NalCodec::kHevc, Hvcc({sei}),
                                                    HeaderSource::kCodecConfiguration, facts);
  EXPECT_EQ(framing.LengthSize, 4);
  ASSERT_TRUE(facts.Mastering);
  EXPECT_EQ(facts.Mastering->Source, HeaderSource::kCodecConfiguration);
  ASSERT_TRUE(facts.Mastering->Colour);
  // Mastering writes green, blue, red, so red is the third pair. A reader that took the pairs in
  // R, G, B order would give 13250 here.
  EXPECT_EQ(facts.Mastering->Colour->RedX, (ffmpeg::Rational{34000, 50000}));
  EXPECT_EQ(facts.Mastering->Colour->GreenY, (ffmpeg::Rational{34500, 50000}));
  EXPECT_EQ(facts.Mastering->Colour->BlueX, (ffmpeg::Rational{7500, 50000}));
  EXPECT_EQ(facts.Mastering->Colour->WhiteY, (ffmpeg::Rational{16450, 50000}));
  ASSERT_TRUE(facts.Mastering->Light);
  EXPECT_EQ(facts.Mastering->Light->Max, (ffmpeg::Rational{10000000, 10000}));
  EXPECT_EQ(facts.Mastering->Light->Min, (ffmpeg::Rational{1, 10000}));
  ASSERT_TRUE(facts.LightLevel);
  EXPECT_EQ(facts.LightLevel->MaxCll, 1000);
  EXPECT_EQ(facts.LightLevel->MaxFall, 400);
  ASSERT_TRUE(facts.UserDataText);
  const EncoderText text = SplitEncoderText(*facts.UserDataText);
  // The build in parentheses and the codec part are left out of the name. The blank-separated
  // options come back joined with " / ".
  EXPECT_EQ(text.Name, "x265 - 3.5");
  EXPECT_EQ(text.Settings, "a=1 / no-b");
}

TEST(VideoSeiTest, PacketsInEitherFramingAndTheirNalTypes) {
  const Bytes sei = HevcSei(Message(144, Light()));
  // Types 62 and 63 go into the first header byte in the same way as 39 in HevcSei. Their units
  // come after the SEI, so the reader must not stop at the first unit.
  const Bytes rpu = {62 << 1, 1, 0x19, 0x08};
  const Bytes el = {63 << 1, 1, 0x00};
  struct Case {
    const char* name;
    Bytes packet;
    NalFraming framing;
  } cases[] = {
      {.name = "length prefixed",
       .packet = Cat({LengthPrefixed(sei), LengthPrefixed(rpu), LengthPrefixed(el)}),
       .framing = {4}},
      {.name = "annex b",
       .packet = Cat({{0, 0, 0, 1}, sei, {0, 0, 1}, rpu, {0, 0, 1}, el}),
       .framing = {0}},
      // A muxer that stores start codes where lengths are announced.
      {.name = "annex b in a length framing",
       .packet = Cat({{0, 0, 0, 1}, sei, {0, 0, 1}, rpu, {0, 0, 1}, el}),
       .framing = {4}},
  };
  // The framing holds the size of the length field, with 0 for start codes. In the last case 00 00
  // 00 01 read as a length would be a unit of one byte, so finding all three units shows that the
  // start codes were recognised.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoBitstreamFacts facts;
    ReadVideoPacket(NalCodec::kHevc, c.packet, c.framing, facts);
    ASSERT_TRUE(facts.LightLevel);
    EXPECT_EQ(facts.LightLevel->Source, HeaderSource::kBitstream);
    EXPECT_EQ(facts.LightLevel->MaxCll, 1000);
    EXPECT_TRUE(facts.DolbyVisionRpu);
    EXPECT_TRUE(facts.DolbyVisionEl);
  }
}

TEST(VideoSeiTest, EmulationPreventionBytesAreNotPartOfThePayload) {
  // 0x0000 then 0x0001: escaped as 00 00 03 00 01 in the unit.
  const Bytes sei = HevcSei(Message(144, {0x00, 0x00, 0x00, 0x01}));
  VideoBitstreamFacts facts;
  ReadVideoPacket(NalCodec::kHevc, LengthPrefixed(sei), {4}, facts);
  ASSERT_TRUE(facts.LightLevel);
  // With the escape byte left in, the payload would read 00 00 03 00 and MaxFall would come out as
  // 768 instead of 1.
  EXPECT_EQ(facts.LightLevel->MaxCll, 0);
  EXPECT_EQ(facts.LightLevel->MaxFall, 1);
}

TEST(VideoSeiTest, H264SeiIsReadFromItsOwnNalType) {
  const Bytes sei = Cat({{0x06},
                         Message(5, UserData("x264 - core 164 r3095 baee400 - "
                                             "H.264/MPEG-4 AVC codec - options: "
                                             "cabac=1 ref=3")),
                         {0x80}});
  VideoBitstreamFacts facts;
  ReadVideoPacket(NalCodec::kH264, LengthPrefixed(sei), {4}, facts);
  ASSERT_TRUE(facts.UserDataText);
  const EncoderText text = SplitEncoderText(*facts.UserDataText);
  EXPECT_EQ(text.Name, "x264 - core 164 r3095 baee400");
  EXPECT_EQ(text.Settings, "cabac=1 / ref=3");
  // The same unit read as HEVC is a slice, not SEI.
  VideoBitstreamFacts hevc;
  // The H.264 header is the single byte 0x06, with the type 6 in its low bits. HEVC takes the type
  // from one bit higher, which gives 3.
  ReadVideoPacket(NalCodec::kHevc, LengthPrefixed(sei), {4}, hevc);
  EXPECT_FALSE(hevc.UserDataText);
}

TEST(VideoSeiTest, CutAndLyingHeadersGiveWhatCameBeforeTheLie) {
  const Bytes light = HevcSei(Message(144, Light()));
  Bytes long_size = HevcSei(Message(137, Mastering()));
  // Byte 3 is the size byte, behind two header bytes and the type 137. The payload really has 24
  // bytes, so 200 cannot be met.
  long_size[3] = 200;  // a payload size past the unit's end
  Bytes hvcc = Hvcc({light, light});
  // This is the low byte of the second length, right before that unit. It turns 9 into 255 with 9
  // bytes left, while the first unit stays whole.
  hvcc[hvcc.size() - light.size() - 1] = 0xff;  // the second unit's length runs past the end
  struct Case {
    const char* name;
    Bytes packet;
    bool light = false;
  } cases[] = {
      {.name = "payload size past the end", .packet = LengthPrefixed(long_size), .light = false},
      {.name = "nal length past the end",
       .packet = Cat({LengthPrefixed(light), {0, 0, 1, 0}, light}),
       .light = true},
      {.name = "cut in the length", .packet = {0, 0}, .light = false},
      {.name = "cut in the payload",
       .packet = Prefix(LengthPrefixed(light), LengthPrefixed(light).size() - 3),
       .light = false},
      {.name = "binary user data",
       .packet = LengthPrefixed(HevcSei(Message(5, Bytes(40, 1)))),
       .light = false},
  };
  // Facts found before the damage must survive. In "nal length past the end" the second length is
  // 256 with 9 bytes behind it, but the first unit still gives its light level. A payload cut in
  // half must give nothing rather than half a value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoBitstreamFacts facts;
    ReadVideoPacket(NalCodec::kHevc, c.packet, {4}, facts);
    EXPECT_EQ(facts.LightLevel.has_value(), c.light);
    EXPECT_FALSE(facts.Mastering);
    // The binary case has 24 bytes of value 1 after the 16 identifier bytes. They are no readable
    // text, so they must not be reported as one.
    EXPECT_FALSE(facts.UserDataText);
  }
  VideoBitstreamFacts facts;
  ReadVideoConfiguration(NalCodec::kHevc, hvcc, HeaderSource::kCodecConfiguration, facts);
  EXPECT_TRUE(facts.LightLevel);
  // Cuts the record at each length from 0 to 47. Nothing is expected of the facts; the point is
  // that the call returns wherever the data ends.
  for (size_t cut = 0; cut < hvcc.size(); ++cut) {
    VideoBitstreamFacts partial;
    ReadVideoConfiguration(NalCodec::kHevc, Prefix(hvcc, cut), HeaderSource::kCodecConfiguration,
                           partial);
  }
}

TEST(VideoSeiTest, HdrPlusVersionAndProfile) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<int64_t> version = std::nullopt;
    std::optional<std::string> profile = std::nullopt;
  } cases[] = {
      {.name = "profile A", .payload = HdrPlus(false), .version = 1, .profile = "A"},
      {.name = "profile B", .payload = HdrPlus(true), .version = 1, .profile = "B"},
      {.name = "cut before the tone mapping flag", .payload = HdrPlus(true, 12), .version = 1},
      {.name = "cut before the version", .payload = HdrPlus(true, 6)},
      {.name = "another provider",
       .payload = Cat({{0xb5, 0x00, 0x3b}, DropFront(HdrPlus(true), 3)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadHdrPlusT35(c.payload);
    // A row without a version stands for a payload that must be refused as a whole.
    ASSERT_EQ(got.has_value(), c.version.has_value());
    if (!got) continue;
    EXPECT_EQ(got->ApplicationVersion, *c.version);
    // An empty profile is compared as well: 12 bytes hold the version but end before the tone
    // mapping flag, so the version is 1 and the profile must be unset, not "A".
    EXPECT_EQ(got->Profile, c.profile);
  }
}

TEST(VideoSeiTest, EncoderTextWithoutOptionsOrVersion) {
  EXPECT_EQ(SplitEncoderText("x264 - core 164").Name, "x264 - core 164");
  // Without an options part the settings are unset, not empty, and the whole text is the name. An
  // empty text has no name either.
  EXPECT_FALSE(SplitEncoderText("x264 - core 164").Settings);
  EXPECT_EQ(SplitEncoderText("Lavc encoder").Name, "Lavc encoder");
  EXPECT_FALSE(SplitEncoderText("").Name);
}

TEST(AudioHeadersTest, AudioSpecificConfigObjectTypes) {
  struct Case {
    const char* name;
    Bytes config;
    std::optional<int> type = std::nullopt;
    std::optional<std::string> commercial = std::nullopt;
  } cases[] = {
      {.name = "LC", .config = {0x12, 0x10}, .type = 2},
      // AOT 5, 24 kHz, stereo, extension 48 kHz, core LC.
      {.name = "HE-AAC explicit",
       .config = BitWriter().Put(5, 5).Put(6, 4).Put(2, 4).Put(3, 4).Put(2, 5).Take(),
       .type = 2,
       .commercial = "HE-AAC"},
      {.name = "HE-AACv2 explicit",
       .config = BitWriter().Put(29, 5).Put(6, 4).Put(1, 4).Put(3, 4).Put(2, 5).Take(),
       .type = 2,
       .commercial = "HE-AACv2"},
      // LC with the sync extensions of SBR (0x2b7) and PS (0x548) after it.
      {.name = "HE-AACv2 backward compatible",
       .config = BitWriter()
                     .Put(2, 5)
                     .Put(6, 4)
                     .Put(1, 4)
                     .Put(0, 3)
                     .Put(0x2b7, 11)
                     .Put(5, 5)
                     .Put(1, 1)
                     .Put(3, 4)
                     .Put(0x548, 11)
                     .Put(1, 1)
                     .Take(),
       .type = 2,
       .commercial = "HE-AACv2"},
      {.name = "HE-AAC backward compatible, cut in the extension",
       .config = BitWriter().Put(2, 5).Put(6, 4).Put(2, 4).Put(0, 3).Put(0x2b7, 11).Take(),
       .type = 2},
      // Escape 31, then 10: object type 42.
      {.name = "USAC",
       .config = BitWriter().Put(31, 5).Put(10, 6).Put(3, 4).Put(2, 4).Put(0, 5).Take(),
       .type = 42,
       .commercial = "xHE-AAC"},
      {.name = "explicit frequency",
       .config = BitWriter().Put(2, 5).Put(15, 4).Put(48000, 24).Put(2, 4).Put(0, 3).Take(),
       .type = 2},
      {.name = "SBR over object type 0",
       .config = BitWriter().Put(5, 5).Put(6, 4).Put(2, 4).Put(3, 4).Put(0, 5).Take()},
      {.name = "cut", .config = {0x12}},
      {.name = "empty", .config = {}},
      {.name = "object type 0", .config = {0x00, 0x10}},
  };
  // The type expected is that of the core: the explicit HE-AAC rows start with 5 or 29 but expect
  // 2. The LC bytes 0x12 0x10 split into 00010 (type 2), 0100 (frequency index 4) and 0010 (two
  // channels).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadAudioSpecificConfig(c.config);
    ASSERT_EQ(got.has_value(), c.type.has_value());
    if (!got) continue;
    EXPECT_EQ(got->ObjectType, *c.type);
    // A row without a commercial name expects none. The config cut in its extension has 27 bits,
    // so after 0x2b7 only five padding zeros follow; they announce no SBR, and the result stays
    // plain LC.
    EXPECT_EQ(AacCommercialName(*got), c.commercial);
  }
}

// An E-AC-3 independent frame header: 48 kHz, six blocks, stereo, with an
// addbsi of the given first byte, cut to keep_bits when set.
Bytes Eac3(std::optional<uint8_t> addbsi, int strmtyp = 0, size_t keep_bytes = SIZE_MAX) {
  BitWriter w;
  // Frame size 100 is only announced; the bytes built here end with the header.
  w.Put(0x0b77, 16).Put(strmtyp, 2).Put(0, 3).Put(100, 11).Put(0, 2).Put(3, 2);
  w.Put(2, 3).Put(0, 1).Put(16, 5).Put(27, 5).Put(0, 1);  // acmod, lfeon, bsid, dialnorm
  // Only a dependent stream has this bit. Leaving it out would shift the fields after it by one,
  // addbsi included.
  if (strmtyp == 1) w.Put(0, 1);                          // chanmape
  w.Put(0, 1).Put(1, 1).Put(0, 3).Put(0, 2).Put(0, 4).Put(0, 1).Put(0, 1);  // mix, info
  if (addbsi) {
    // The 6-bit length is stored minus one, so 1 announces the two bytes that follow. For stream
    // type 0 the flag before it is bit 64, so keeping 7 bytes (56 bits) cuts the frame before
    // addbsi but after the bsid.
    w.Put(1, 1).Put(1, 6).Put(*addbsi, 8).Put(16, 8);
  } else {
    w.Put(0, 1);
  }
  Bytes out = w.Take();
  out.resize(std::min(out.size(), keep_bytes));
  // Pads with zeros to at least 6 bytes, so even a small keep_bytes leaves a frame of that length.
  out.resize(std::max<size_t>(out.size(), 6));
  return out;
}

TEST(AudioHeadersTest, Ac3AndEac3Names) {
  // AC-3: sync, CRC, 48 kHz and a frame size, bsid 8.
  const Bytes ac3 = {0x0b, 0x77, 0x12, 0x34, 0x0c, 8 << 3, 0};
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<std::string> commercial = std::nullopt;
  } cases[] = {
      {.name = "AC-3", .frame = ac3, .commercial = "Dolby Digital"},
      {.name = "E-AC-3", .frame = Eac3(std::nullopt), .commercial = "Dolby Digital Plus"},
      {.name = "E-AC-3 with extension type A",
       .frame = Eac3(0x01),
       .commercial = "Dolby Digital Plus with Dolby Atmos"},
      {.name = "E-AC-3 with other addbsi", .frame = Eac3(0x02), .commercial = "Dolby Digital Plus"},
      {.name = "E-AC-3 dependent stream with extension type A",
       .frame = Eac3(0x01, 1),
       .commercial = "Dolby Digital Plus with Dolby Atmos"},
      {.name = "E-AC-3 cut before addbsi",
       .frame = Eac3(0x01, 0, 7),
       .commercial = "Dolby Digital Plus"},
      {.name = "no sync word", .frame = {0x0b, 0x78, 0, 0, 0, 0}},
      {.name = "cut", .frame = {0x0b, 0x77, 0}},
  };
  // The low bit of the first addbsi byte marks the extension: 0x01 adds Atmos to the name and 0x02
  // does not. A frame cut before that byte still gets the plain E-AC-3 name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadAc3Frame(c.frame);
    ASSERT_EQ(got.has_value(), c.commercial.has_value());
    if (got) {
      EXPECT_EQ(Ac3CommercialName(*got), *c.commercial);
    }
  }
}

TEST(AudioHeadersTest, TrueHdMajorSync) {
  auto unit = [](uint8_t substreams, uint8_t info) {
    // Four bytes of access unit header come before the 28 bytes of major sync, so offsets in the
    // sync are written as 4 + n.
    Bytes out(4 + 28, 0);
    out[4] = 0xf8, out[5] = 0x72, out[6] = 0x6f, out[7] = 0xba;
    // The substream count is the upper half of byte 20. The "cut" row keeps 20 bytes and so ends
    // right before it.
    out[4 + 16] = static_cast<uint8_t>(substreams << 4);
    // The top bit marks the 16-channel presentation. The row with four substreams and 0x40 shows
    // that the count alone must not give the Atmos name.
    out[4 + 17] = info;
    return out;
  };
  struct Case {
    const char* name;
    Bytes unit;
    std::optional<std::string> commercial = std::nullopt;
  } cases[] = {
      {.name = "plain", .unit = unit(2, 0x00), .commercial = "Dolby TrueHD"},
      {.name = "16-channel presentation",
       .unit = unit(4, 0x80),
       .commercial = "Dolby TrueHD with Dolby Atmos"},
      {.name = "four substreams without it", .unit = unit(4, 0x40), .commercial = "Dolby TrueHD"},
      {.name = "MLP",
       .unit =
           [&] {
             Bytes u = unit(2, 0);
             // Only the last byte of the sync word differs between MLP and TrueHD, and the reader
             // is expected to return nothing for MLP.
             u[7] = 0xbb;
             return u;
           }()},
      {.name = "cut", .unit = Prefix(unit(4, 0x80), 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadTrueHdMajorSync(c.unit);
    ASSERT_EQ(got.has_value(), c.commercial.has_value());
    if (got) {
      EXPECT_EQ(TrueHdCommercialName(*got), *c.commercial);
    }
  }
}

// A DTS core header of `size` bytes with the given extension, then
// optionally an extension substream holding `sync`.
Bytes Dts(std::optional<int> ext_id, std::optional<uint32_t> sync = std::nullopt,
          bool core = true) {
  Bytes out;
  if (core) {
    BitWriter w;
    // The frame size is stored minus one: 95 announces 96 bytes. It has to match the resize below,
    // as the extension substream is appended directly behind the core.
    w.Put(0x7ffe8001, 32).Put(1, 1).Put(31, 5).Put(0, 1).Put(15, 7).Put(95, 14);
    w.Put(9, 6).Put(13, 4).Put(15, 5).Put(0, 5);
    // The bit after the id tells whether an extension is present. Dts(0) and Dts(std::nullopt)
    // both write id 0 and differ in this bit alone.
    w.Put(ext_id.value_or(0), 3).Put(ext_id ? 1 : 0, 1).Put(0, 4);
    out = w.Take();
    out.resize(96);
  }
  if (sync) {
    Bytes ss = {0x64, 0x58, 0x20, 0x25, 0, 0, 0, 0};
    // Writes the sync word highest byte first, at byte 8 of the substream: 0x41a29547 becomes 41
    // a2 95 47.
    for (int shift = 24; shift >= 0; shift -= 8) ss.push_back(static_cast<uint8_t>(*sync >> shift));
    ss.resize(32);
    out.insert(out.end(), ss.begin(), ss.end());
  }
  return out;
}

TEST(AudioHeadersTest, DtsNames) {
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<std::string> commercial = std::nullopt;
  } cases[] = {
      {.name = "core", .frame = Dts(std::nullopt), .commercial = "DTS"},
      {.name = "XCh", .frame = Dts(0), .commercial = "DTS-ES"},
      {.name = "X96", .frame = Dts(2), .commercial = "DTS 96/24"},
      {.name = "XLL", .frame = Dts(std::nullopt, 0x41a29547), .commercial = "DTS-HD Master Audio"},
      {.name = "XLL X", .frame = Dts(std::nullopt, 0x02000850), .commercial = "DTS:X"},
      {.name = "XBR", .frame = Dts(0, 0x655e315e), .commercial = "DTS-HD High Resolution Audio"},
      {.name = "LBR alone",
       .frame = Dts(std::nullopt, 0x0a801921, false),
       .commercial = "DTS Express"},
      {.name = "cut core", .frame = Prefix(Dts(0), 8)},
      {.name = "neither", .frame = {1, 2, 3, 4, 5}},
  };
  // The substream takes precedence over the core's extension: the XBR row has a core that alone
  // would be "DTS-ES". The LBR row has no core at all, so the reader must also accept a frame that
  // starts with the substream.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadDtsFrame(c.frame);
    ASSERT_EQ(got.has_value(), c.commercial.has_value());
    if (got) {
      EXPECT_EQ(DtsCommercialName(*got), *c.commercial);
    }
  }
}

}  // namespace
}  // namespace reelsift::stream

namespace reelsift::stream {
namespace {

// A stream of a context made here, with the parameters a demuxer would set.
class OneStream {
 public:
  explicit OneStream(AVCodecID codec) : ctx_(avformat_alloc_context()) {
    st_ = avformat_new_stream(ctx_, nullptr);
    st_->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st_->codecpar->codec_id = codec;
    // This transfer is where the "pq" in the HdrFormats expected below comes from; no packet
    // carries it.
    st_->codecpar->color_trc = AVCOL_TRC_SMPTE2084;
  }
  // The context owns the stream, so freeing it frees st_ as well. A copy would free both twice,
  // hence the deleted copy operations. A reader made from Get() must not use the stream after
  // this.
  ~OneStream() { avformat_free_context(ctx_); }
  OneStream(const OneStream&) = delete;
  OneStream& operator=(const OneStream&) = delete;
  const AVStream* Get() const { return st_; }

 private:
  AVFormatContext* ctx_;
  AVStream* st_ = nullptr;
};

TEST(StreamHeaderReaderTest, HdrPlusSideDataOfAPacketWinsOverTheBitstream) {
  OneStream st(AV_CODEC_ID_HEVC);
  StreamHeaderReader reader(st.Get());
  AVDynamicHDRPlus side{};
  side.application_version = 1;
  side.num_windows = 1;
  side.params[0].tone_mapping_flag = 0;
  reader.ReadHdrPlusSideData(side);
  // The side data has the tone mapping flag off (profile A) and this message has it on (profile
  // B), so the profile shows which of the two was kept.
  reader.ReadPacket(LengthPrefixed(HevcSei(Message(4, HdrPlus(true)))));
  const HeaderFacts facts = reader.Facts();
  ASSERT_TRUE(facts.HdrPlus);
  EXPECT_EQ(facts.HdrPlus->Source, HeaderSource::kContainer);
  EXPECT_EQ(facts.HdrPlus->Profile, "A");
  EXPECT_EQ(facts.HdrFormats, (std::vector<std::string>{"hdr10_plus", "pq"}));
  EXPECT_EQ(facts.CommercialName, "HDR10+");
}

TEST(StreamHeaderReaderTest, NullStreamAndPacketsPastTheWantedOnesGiveNothing) {
  StreamHeaderReader none(nullptr);
  EXPECT_FALSE(none.WantsPackets());
  none.ReadPacket(LengthPrefixed(HevcSei(Message(144, Light()))));
  EXPECT_EQ(none.Facts(), HeaderFacts{});
  OneStream st(AV_CODEC_ID_HEVC);
  StreamHeaderReader reader(st.Get());
  while (reader.WantsPackets()) reader.ReadPacket({});
  // The loop before has used up the packets the reader wants, with empty ones. A good light level
  // arriving now must be ignored, which leaves only what the stream's parameters give.
  reader.ReadPacket(LengthPrefixed(HevcSei(Message(144, Light()))));
  EXPECT_FALSE(reader.Facts().LightLevel);
  EXPECT_EQ(reader.Facts().HdrFormats, (std::vector<std::string>{"pq"}));
}

}  // namespace
}  // namespace reelsift::stream
