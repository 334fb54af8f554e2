#ifndef REELSIFT_SCAN_JSON_MEMBERS_H_
#define REELSIFT_SCAN_JSON_MEMBERS_H_

// The members every part of a record writes the same way: a rational as
// {"num","den"}, and optional values left out when unknown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "reelsift/ffmpeg/stream.h"
#include "reelsift/scan/json_writer.h"

namespace reelsift::scan {

inline void PutRational(JsonWriter& w, const ffmpeg::Rational& r) {
  w.BeginObject();
  w.Key("num");
  w.Int(r.num);
  w.Key("den");
  w.Int(r.den);
  w.EndObject();
}

inline void PutRational(JsonWriter& w, std::string_view key, const ffmpeg::Rational& r) {
  w.Key(key);
  PutRational(w, r);
}

inline void PutIf(JsonWriter& w, std::string_view key, const std::optional<int64_t>& value) {
  if (!value) return;
  w.Key(key);
  w.Int(*value);
}

inline void PutIf(JsonWriter& w, std::string_view key, const std::optional<uint64_t>& value) {
  if (!value) return;
  w.Key(key);
  w.Uint(*value);
}

inline void PutIf(JsonWriter& w, std::string_view key, const std::optional<uint32_t>& value) {
  if (!value) return;
  w.Key(key);
  w.Uint(*value);
}

inline void PutIf(JsonWriter& w, std::string_view key, const std::optional<bool>& value) {
  if (!value) return;
  w.Key(key);
  w.Bool(*value);
}

inline void PutIf(JsonWriter& w, std::string_view key,
                  const std::optional<ffmpeg::Rational>& value) {
  if (value) PutRational(w, key, *value);
}

// An empty text is as unknown as none.
inline void PutIf(JsonWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (!value || value->empty()) return;
  w.Key(key);
  w.String(*value);
}

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_JSON_MEMBERS_H_
