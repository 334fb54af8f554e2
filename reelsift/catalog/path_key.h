#ifndef REELSIFT_CATALOG_PATH_KEY_H_
#define REELSIFT_CATALOG_PATH_KEY_H_

// How the catalog keys a path: as text, so `WHERE path = '...'`, LIKE and
// GLOB find it. A path that is not UTF-8 is keyed by a text with each byte
// that is not part of a character written "\xNN" (two lower-case hex
// digits), and its exact bytes are kept beside it.

#include <string>
#include <string_view>

namespace reelsift::catalog {

// The text `path` is keyed by: `path` itself when it is UTF-8.
[[nodiscard]] std::string TextKey(std::string_view path);
// The same without a copy for a path that is UTF-8 (nearly every one):
// `path` itself, else the key written into `storage`.
[[nodiscard]] std::string_view TextKey(std::string_view path, std::string& storage);

}  // namespace reelsift::catalog

#endif  // REELSIFT_CATALOG_PATH_KEY_H_
