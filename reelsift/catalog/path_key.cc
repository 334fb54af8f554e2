/*
 * Turns a path into UTF-8 text for use as a key, passing well-formed paths through and escaping
 * only the bytes that belong to no character.
 */
#include "reelsift/catalog/path_key.h"

#include <cstdint>

#include "reelsift/scan/json_writer.h"

namespace reelsift::catalog {
namespace {

// The length of the well-formed UTF-8 character at the start of `bytes`
// (no overlong forms, surrogates or code points past U+10FFFF), or 0.
size_t CharacterLength(std::string_view bytes) {
  // Reads without a bounds check, so `bytes` must not be empty.
  const auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t lead = at(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The size is tested first, so a character cut off by the end of the path gives 0 instead of a
  // read past it.
  if (bytes.size() < length || at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

std::string TextKey(std::string_view path) {
  if (scan::IsWellFormedUtf8(path)) return std::string(path);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(path.size() + 16);
  while (!path.empty()) {
    size_t length = CharacterLength(path);
    // Only one byte is consumed, so the next is tried afresh as a lead: bytes e2 41 become
    // "\xe2A", keeping the A.
    if (length == 0) {
      const auto byte = static_cast<uint8_t>(path[0]);
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xf];
      length = 1;
    } else {
      text.append(path.substr(0, length));
    }
    path.remove_prefix(length);
  }
  return text;
}

// The result views either `path`'s bytes or `storage`, so both must outlive it unchanged;
// `storage` is written only for a path that is not UTF-8.
std::string_view TextKey(std::string_view path, std::string& storage) {
  if (scan::IsWellFormedUtf8(path)) return path;
  storage = TextKey(path);
  return storage;
}

}  // namespace reelsift::catalog
