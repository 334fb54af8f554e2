/*
 * Tells what differs between two JSON records of one file. The media hashes decide first; the
 * remaining fields are compared only when the hashes match, after those that depend on the reading
 * are erased.
 */
#include "reelsift/catalog/media_change.h"

#include <nlohmann/json.hpp>

namespace reelsift::catalog {
namespace {

const nlohmann::json* MediaHash(const nlohmann::json& record) {
  auto verify = record.find("verify");
  if (verify == record.end() || !verify->is_object()) return nullptr;
  auto hash = verify->find("payload_xxh3_128");
  if (hash == verify->end() || !hash->is_string()) return nullptr;
  return &*hash;
}

void DropReadingFacts(nlohmann::json& record) {
  record.erase("verify");
  record.erase("bytes_read");
  record.erase("diagnostics");
  record.erase("size");  // equal, or the state would have told
  auto streams = record.find("streams");
  if (streams == record.end() || !streams->is_array()) return;
  for (nlohmann::json& s : *streams) {
    if (s.is_object()) s.erase("frames");
  }
}

}  // namespace

MediaChange CompareRecords(std::string_view kept, std::string_view fresh) {
  // Parsing with exceptions off turns malformed text into a discarded value, which is not an
  // object, so it ends as kUnknown.
  nlohmann::json a = nlohmann::json::parse(kept, nullptr, false);
  nlohmann::json b = nlohmann::json::parse(fresh, nullptr, false);
  if (!a.is_object() || !b.is_object()) return MediaChange::kUnknown;
  const nlohmann::json* ha = MediaHash(a);
  const nlohmann::json* hb = MediaHash(b);
  if (ha == nullptr || hb == nullptr) return MediaChange::kUnknown;
  // This must come before the erasing below: ha and hb point into a and b, and dropping "verify"
  // destroys what they point to.
  if (*ha != *hb) return MediaChange::kPayload;
  DropReadingFacts(a);
  DropReadingFacts(b);
  return a == b ? MediaChange::kNone : MediaChange::kTags;
}

}  // namespace reelsift::catalog
