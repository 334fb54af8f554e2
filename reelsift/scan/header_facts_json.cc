/*
 * Writes what a stream's headers say about dynamic range, Dolby Vision and the encoder as members
 * of a JSON object the caller has already begun. PutHeaderFacts goes through the facts in a fixed
 * order and hands the two larger groups to helpers that begin and end their own objects. Facts
 * that can come from several places carry a source word beside their values.
 */
#include "reelsift/scan/header_facts_json.h"

#include <optional>
#include <string>
#include <string_view>

#include "reelsift/scan/json_members.h"

namespace reelsift::scan {
namespace {

using stream::HeaderSource;

// The return after the switch gives a value outside the three cases a word too, so the function
// cannot run off its end.
std::string_view SourceWord(HeaderSource source) {
  switch (source) {
    case HeaderSource::kContainer: return "container";
    case HeaderSource::kCodecConfiguration: return "codec_configuration";
    case HeaderSource::kBitstream: return "bitstream";
  }
  return "bitstream";
}

// Colour and light are tested apart, but the source is written in any case, so the object can hold
// the source alone.
void PutMastering(JsonWriter& w, const stream::MasteringDisplay& m) {
  w.Key("mastering_display");
  w.BeginObject();
  if (m.Colour) {
    PutRational(w, "red_x", m.Colour->RedX);
    PutRational(w, "red_y", m.Colour->RedY);
    PutRational(w, "green_x", m.Colour->GreenX);
    PutRational(w, "green_y", m.Colour->GreenY);
    PutRational(w, "blue_x", m.Colour->BlueX);
    PutRational(w, "blue_y", m.Colour->BlueY);
    PutRational(w, "white_point_x", m.Colour->WhiteX);
    PutRational(w, "white_point_y", m.Colour->WhiteY);
  }
  if (m.Light) {
    PutRational(w, "min_luminance", m.Light->Min);
    PutRational(w, "max_luminance", m.Light->Max);
  }
  w.Key("source");
  w.String(SourceWord(m.Source));
  w.EndObject();
}

void PutDolbyVision(JsonWriter& w, const stream::DolbyVisionFacts& dv) {
  w.Key("dolby_vision");
  w.BeginObject();
  w.Key("version_major");
  w.Int(dv.VersionMajor);
  w.Key("version_minor");
  w.Int(dv.VersionMinor);
  w.Key("profile");
  w.Int(dv.Profile);
  w.Key("level");
  w.Int(dv.Level);
  w.Key("rpu_present");
  w.Bool(dv.RpuPresent);
  w.Key("el_present");
  w.Bool(dv.ElPresent);
  w.Key("bl_present");
  w.Bool(dv.BlPresent);
  w.Key("bl_compatibility_id");
  w.Int(dv.BlCompatibilityId);
  PutIf(w, "bl_compatibility", dv.BlCompatibility);
  PutIf(w, "codec_string", dv.CodecString);
  // The optional is tested, not the bool in it: a known false is written as false, and only an
  // unknown leaves the member out.
  if (dv.RpuInBitstream) {
    w.Key("rpu_in_bitstream");
    w.Bool(*dv.RpuInBitstream);
  }
  if (dv.ElInBitstream) {
    w.Key("el_in_bitstream");
    w.Bool(*dv.ElInBitstream);
  }
  w.EndObject();
}

}  // namespace

// Some keys, such as "mastering_display", are also used by PutFirstFrame; they don't collide
// because that function writes them inside its own "first_frame" object.
void PutHeaderFacts(JsonWriter& w, const stream::HeaderFacts& facts) {
  // An empty list leaves the key out instead of writing an empty array.
  if (!facts.HdrFormats.empty()) {
    w.Key("hdr_formats");
    w.BeginArray();
    for (const std::string& format : facts.HdrFormats) w.String(format);
    w.EndArray();
  }
  if (facts.Mastering) PutMastering(w, *facts.Mastering);
  if (facts.LightLevel) {
    w.Key("content_light_level");
    w.BeginObject();
    w.Key("max_cll");
    w.Int(facts.LightLevel->MaxCll);
    w.Key("max_fall");
    w.Int(facts.LightLevel->MaxFall);
    w.Key("source");
    // Each group names its own source, so the light level may say "bitstream" while the mastering
    // display says "container".
    w.String(SourceWord(facts.LightLevel->Source));
    w.EndObject();
  }
  if (facts.HdrPlus) {
    w.Key("hdr10_plus");
    w.BeginObject();
    w.Key("application_version");
    w.Int(facts.HdrPlus->ApplicationVersion);
    PutIf(w, "profile", facts.HdrPlus->Profile);
    w.Key("source");
    w.String(SourceWord(facts.HdrPlus->Source));
    w.EndObject();
  }
  if (facts.DolbyVision) PutDolbyVision(w, *facts.DolbyVision);
  PutIf(w, "commercial_name", facts.CommercialName);
  PutIf(w, "encoder", facts.Encoder);
  PutIf(w, "encoder_settings", facts.EncoderSettings);
}

}  // namespace reelsift::scan
