/*
 * Writes what a decoded frame told about colour and dynamic range as one nested JSON object.
 * Control runs straight down PutFirstFrame, which tests each optional fact and writes a key and
 * its value only when the fact is there. The writer is the only shared state: each key must be
 * followed by exactly one value, and each object begun must be ended on the same path.
 */
#include "reelsift/scan/first_frame_json.h"

#include <optional>
#include <string>
#include <string_view>

#include "reelsift/scan/json_members.h"

namespace reelsift::scan {
namespace {

// An absent text writes no key at all, while a present but empty one is still written as an empty
// string.
void PutText(JsonWriter& w, std::string_view key, const std::optional<std::string>& text) {
  if (!text) return;
  w.Key(key);
  w.String(*text);
}

void PutInt(JsonWriter& w, std::string_view key, int64_t value) {
  w.Key(key);
  w.Int(value);
}

}  // namespace

void PutFirstFrame(JsonWriter& w, const stream::FirstFrameFacts& f) {
  w.Key("first_frame");
  w.BeginObject();
  // Written without a test, so the object has this member even when the frame carries nothing
  // else.
  w.Key("decoded");
  w.Bool(f.Decoded);
  PutText(w, "pix_fmt", f.PixelFormat);
  PutText(w, "color_range", f.ColourRange);
  PutText(w, "color_space", f.ColourSpace);
  PutText(w, "color_primaries", f.ColourPrimaries);
  PutText(w, "color_transfer", f.ColourTransfer);
  PutText(w, "chroma_location", f.ChromaLocation);
  // Either half opens the object, so a frame with only luminance gives min_luminance and
  // max_luminance without the colour points.
  if (f.MasteringColour || f.MasteringLight) {
    w.Key("mastering_display");
    w.BeginObject();
    if (f.MasteringColour) {
      const auto& c = *f.MasteringColour;
      PutRational(w, "red_x", c.RedX);
      PutRational(w, "red_y", c.RedY);
      PutRational(w, "green_x", c.GreenX);
      PutRational(w, "green_y", c.GreenY);
      PutRational(w, "blue_x", c.BlueX);
      PutRational(w, "blue_y", c.BlueY);
      PutRational(w, "white_point_x", c.WhiteX);
      PutRational(w, "white_point_y", c.WhiteY);
    }
    if (f.MasteringLight) {
      PutRational(w, "min_luminance", f.MasteringLight->Min);
      PutRational(w, "max_luminance", f.MasteringLight->Max);
    }
    w.EndObject();
  }
  // The two go out together or not at all: with MaxCll 1000 and no MaxFall the whole object is
  // left out.
  if (f.MaxCll && f.MaxFall) {
    w.Key("content_light_level");
    w.BeginObject();
    PutInt(w, "max_cll", *f.MaxCll);
    PutInt(w, "max_fall", *f.MaxFall);
    w.EndObject();
  }
  if (f.HdrPlusMetadata) {
    w.Key("hdr10_plus");
    w.BeginObject();
    PutInt(w, "application_version", f.HdrPlusMetadata->ApplicationVersion);
    PutInt(w, "num_windows", f.HdrPlusMetadata->NumWindows);
    w.EndObject();
  }
  if (f.DoviMetadata) {
    const auto& d = *f.DoviMetadata;
    w.Key("dolby_vision_metadata");
    w.BeginObject();
    PutInt(w, "rpu_type", d.RpuType);
    PutInt(w, "rpu_format", d.RpuFormat);
    PutInt(w, "vdr_rpu_profile", d.VdrRpuProfile);
    PutInt(w, "vdr_rpu_level", d.VdrRpuLevel);
    PutInt(w, "bl_bit_depth", d.BlBitDepth);
    PutInt(w, "el_bit_depth", d.ElBitDepth);
    PutInt(w, "vdr_bit_depth", d.VdrBitDepth);
    w.EndObject();
  }
  // Presence alone is reported, so the member is either true or missing, never false.
  if (f.DoviRpuBuffer) {
    w.Key("dolby_vision_rpu");
    w.Bool(true);
  }
  w.EndObject();
}

}  // namespace reelsift::scan
