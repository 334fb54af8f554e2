#ifndef REELSIFT_FUZZ_HOSTILE_CASES_H_
#define REELSIFT_FUZZ_HOSTILE_CASES_H_

// Hostile variants of a well-formed media file: truncations, flipped header
// bytes, length fields set to all ones, zeroed ranges and seeded random
// bytes. Deterministic: the same seed file always gives the same cases.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace reelsift::hostile {

// What opening a case must give.
enum class Expect {
  kDescribes,  // opens and describes; reading reaches the end
  kFails,      // the open fails
  kEither,     // either of those, cleanly
};

struct Case {
  // Unique and usable as a file name; ends with the seed's extension, so
  // probing by name behaves as for the seed: "h264_aac.prefix-64.mp4".
  std::string name;
  std::string family;  // "pristine", "prefix", "flip", "ones", "zero", "header", "random", "empty"
  std::vector<std::byte> bytes;
  Expect expect = Expect::kEither;
};

// Every variant of the seed file `seed_name` (a base name with extension),
// the unchanged seed first.
std::vector<Case> VariantsOf(std::string_view seed_name, std::span<const std::byte> seed);

// Cases that come from no seed: an empty file and seeded random bytes.
std::vector<Case> StandaloneCases();

// The offsets of length fields the variants overwrite, with their widths,
// found by walking the container the way its format lays it out (ISO BMFF
// boxes, EBML elements, RIFF chunks, FLAC metadata blocks, Ogg pages,
// MPEG-TS sections and PES headers, ID3v2 tags). Empty for other formats.
struct LengthField {
  size_t offset = 0;
  size_t width = 0;          // bytes
  std::string what;          // "moov", "ebml-18538067", ...
  bool ebml_vint = false;    // an EBML size: keep the length marker bits
  bool low_12_bits = false;  // an MPEG section_length: only its 12 bits
};
std::vector<LengthField> FindLengthFields(std::span<const std::byte> data);

// The name's extension with its dot ("" when none) and the rest.
std::string_view ExtensionOf(std::string_view name);
std::string_view StemOf(std::string_view name);

}  // namespace reelsift::hostile

#endif  // REELSIFT_FUZZ_HOSTILE_CASES_H_
