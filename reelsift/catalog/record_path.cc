#include "reelsift/catalog/record_path.h"

#include "reelsift/scan/record.h"

namespace reelsift::catalog {
namespace {

constexpr std::string_view kPathKey = "{\"path\":\"";
constexpr std::string_view kBase64Key = ",\"path_base64\":\"";

// Where the path keys a record starts with end (before the comma that
// follows them), or npos.
size_t PathKeysEnd(std::string_view line) {
  if (!line.starts_with(kPathKey)) return std::string_view::npos;
  size_t i = kPathKey.size();
  while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
  if (i >= line.size()) return std::string_view::npos;
  ++i;
  if (line.substr(i).starts_with(kBase64Key)) {
    // Base64 has no quote or backslash to step over.
    size_t quote = line.find('"', i + kBase64Key.size());
    if (quote == std::string_view::npos) return quote;
    i = quote + 1;
  }
  return i;
}

// Whether `line`'s path keys are `path` written as it is: a path of
// printable ASCII without a quote or backslash is its own JSON text.
bool SaysPlainly(std::string_view line, std::string_view path) {
  for (char c : path) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  if (!line.starts_with(kPathKey)) return false;
  line.remove_prefix(kPathKey.size());
  return line.starts_with(path) && line.substr(path.size()).starts_with("\",");
}

}  // namespace

std::string WithPath(std::string line, std::string_view path) {
  // The common case, a record served to a scan that spells the path as
  // its maker did, costs a comparison.
  if (SaysPlainly(line, path)) return line;
  const size_t old_end = PathKeysEnd(line);
  if (old_end == std::string::npos) return line;
  // The same writer's keys for `path`: a change record starts with them.
  const std::string keys = scan::ChangeRecordJsonLine(path, scan::PathChange::kRemoved);
  const size_t new_end = PathKeysEnd(keys);
  if (new_end == std::string::npos) return line;
  if (std::string_view(line).substr(0, old_end) == std::string_view(keys).substr(0, new_end)) {
    return line;
  }
  line.replace(0, old_end, keys, 0, new_end);
  return line;
}

}  // namespace reelsift::catalog
