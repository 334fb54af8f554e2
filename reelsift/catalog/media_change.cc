/*
 * Compares the record kept for a file with a fresh one and builds the line that reports the
 * difference. Records arrive as JSON text and are parsed without exceptions: text that does not
 * parse becomes a value that is not an object, which each entry point tests before going on. The
 * comparison goes from the media hash to the verdict to the remaining fields, and the first
 * difference decides the answer.
 */
#include "reelsift/catalog/media_change.h"

#include <nlohmann/json.hpp>

namespace reelsift::catalog {
namespace {

// The pointer returned points into `record`, so it is valid only while that member stays in place.
const nlohmann::json* Verify(const nlohmann::json& record) {
  auto verify = record.find("verify");
  if (verify == record.end() || !verify->is_object()) return nullptr;
  return &*verify;
}

const nlohmann::json* Member(const nlohmann::json* object, const char* key) {
  if (object == nullptr) return nullptr;
  auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

const nlohmann::json* MediaHash(const nlohmann::json& record) {
  const nlohmann::json* hash = Member(Verify(record), "payload_xxh3_128");
  return hash != nullptr && hash->is_string() ? hash : nullptr;
}

// A key missing from both records counts as equal; one missing from a single record counts as a
// difference.
bool SameJudgement(const nlohmann::json& a, const nlohmann::json& b) {
  const nlohmann::json* va = Verify(a);
  const nlohmann::json* vb = Verify(b);
  for (const char* key : {"verdict", "evidence"}) {
    const nlohmann::json* x = Member(va, key);
    const nlohmann::json* y = Member(vb, key);
    if ((x == nullptr) != (y == nullptr) || (x != nullptr && *x != *y)) return false;
  }
  return true;
}

void DropReadingFacts(nlohmann::json& record) {
  record.erase("verify");
  record.erase("bytes_read");
  record.erase("diagnostics");
  // A retag that changes the file's length leaves the media as it was.
  record.erase("size");
  auto streams = record.find("streams");
  if (streams == record.end() || !streams->is_array()) return;
  for (nlohmann::json& s : *streams) {
    if (s.is_object()) s.erase("frames");
  }
}

}  // namespace

MediaChange CompareRecords(std::string_view kept, std::string_view fresh) {
  nlohmann::json a = nlohmann::json::parse(kept, nullptr, false);
  nlohmann::json b = nlohmann::json::parse(fresh, nullptr, false);
  if (!a.is_object() || !b.is_object()) return MediaChange::kUnknown;
  const nlohmann::json* ha = MediaHash(a);
  const nlohmann::json* hb = MediaHash(b);
  if (ha == nullptr || hb == nullptr) return MediaChange::kUnknown;
  // With equal hashes, a verdict going from "intact" to another value gives kVerdict even if tags
  // differ too; if only a title differs, the result is kTags.
  if (*ha != *hb) return MediaChange::kPayload;
  if (!SameJudgement(a, b)) return MediaChange::kVerdict;
  // Must follow the checks above: it erases "verify", which they read and which `ha` and `hb`
  // point into.
  DropReadingFacts(a);
  DropReadingFacts(b);
  return a == b ? MediaChange::kNone : MediaChange::kTags;
}

bool VerdictIntact(std::string_view record) {
  nlohmann::json j = nlohmann::json::parse(record, nullptr, false);
  if (!j.is_object()) return false;
  const nlohmann::json* verdict = Member(Verify(j), "verdict");
  // A record without a verdict, or one that does not parse, is not intact.
  return verdict != nullptr && *verdict == "intact";
}

std::string CheckedChangeLine(std::string_view path, scan::PathChange change, std::string_view kept,
                              std::string_view fresh) {
  const std::string line = scan::ChangeRecordJsonLine(path, change);
  // Insertion order, so the schema version stays last as in every record.
  nlohmann::ordered_json out = nlohmann::ordered_json::parse(line, nullptr, false);
  const nlohmann::ordered_json now = nlohmann::ordered_json::parse(fresh, nullptr, false);
  const nlohmann::ordered_json was = nlohmann::ordered_json::parse(kept, nullptr, false);
  // The plain change line is still a complete report, so it serves when either record cannot be
  // read.
  if (!out.is_object() || !now.is_object() || !was.is_object()) return line;
  // Copied before the erase and added again at the end, since a new key goes after the existing
  // ones.
  const nlohmann::ordered_json version = out["schema_version"];
  out.erase("schema_version");
  if (auto verify = now.find("verify"); verify != now.end() && verify->is_object()) {
    out["verify"] = *verify;
  }
  // Holds only those of the three members that the kept record has, and stays an empty object when
  // it has no "verify".
  nlohmann::ordered_json reference = nlohmann::ordered_json::object();
  if (auto verify = was.find("verify"); verify != was.end() && verify->is_object()) {
    for (const char* key : {"verdict", "evidence", "payload_xxh3_128"}) {
      if (auto member = verify->find(key); member != verify->end()) reference[key] = *member;
    }
  }
  out["kept"] = std::move(reference);
  out["schema_version"] = version;
  // Both records are valid UTF-8 already (the writer replaces what is not).
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace reelsift::catalog
