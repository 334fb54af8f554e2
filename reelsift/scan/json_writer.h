#ifndef REELSIFT_SCAN_JSON_WRITER_H_
#define REELSIFT_SCAN_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace reelsift::scan {

// Whether `bytes` are well-formed UTF-8 as RFC 3629 defines it: no overlong
// forms, no surrogates, nothing above U+10FFFF (the old 5- and 6-byte forms
// decode above it), no cut-off sequence; U+0000 and the noncharacters U+FFFE
// and U+FFFF are well-formed (FFmpeg's decoder refuses those two unless
// told). The JSON library's own decoder draws the same line.
[[nodiscard]] bool IsWellFormedUtf8(std::string_view bytes) noexcept;

// Compact JSON text (no spaces, no line breaks) written straight into one
// string, for the scan record: building a document first and dumping it
// cost several times the record's own work. Its bytes are those of
// nlohmann::json's dump() with replacement of invalid UTF-8, which the
// records were written with before: strings that are valid UTF-8 are copied
// with `"`, `\` and control characters escaped (\b \t \n \f \r by name, the
// rest as \u00xx); text that is not valid UTF-8, and floating-point numbers,
// are written by that library itself. The caller keeps the nesting right:
// a Key before each member's value, every Begin matched by its End.
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member's key; the next call writes its value.
  void Key(std::string_view key);

  void String(std::string_view text);
  void Int(int64_t value);
  void Uint(uint64_t value);
  void Bool(bool value);
  // NaN and the infinities, which JSON cannot hold, as null.
  void Double(double value);

  // The text so far, with `\n` appended; the writer is empty afterwards.
  [[nodiscard]] std::string TakeLine();

 private:
  void BeforeValue();
  void QuotedText(std::string_view text);

  std::string out_;
  // Whether the next key or value follows a sibling and needs a comma.
  bool need_comma_ = false;
};

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_JSON_WRITER_H_
