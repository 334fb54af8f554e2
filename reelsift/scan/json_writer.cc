/*
 * Appends JSON text to one string, with a single flag in place of a stack of open containers. Keys
 * and values call BeforeValue first, which writes any comma due. One flag is enough because a
 * container that has just closed is itself a sibling of whatever follows it, at any depth.
 * TakeLine hands out the finished text and resets the writer for the next record.
 */
#include "reelsift/scan/json_writer.h"

#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/avstring.h>
}

namespace reelsift::scan {
namespace {

// Takes an unsigned char: as a signed one, a byte from 0x80 up would be negative and pass for a
// control character.
bool NeedsEscape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

bool IsWellFormedUtf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* const end = p + bytes.size();
  // Most text is ASCII: only a byte above 0x7f needs the decoder.
  while (p < end && *p < 0x80) ++p;
  while (p < end) {
    int32_t code = 0;
    // The decoder moves p past what it read, which is what ends this loop.
    if (av_utf8_decode(&code, &p, end, AV_UTF8_FLAG_ACCEPT_NON_CHARACTERS) < 0) return false;
  }
  return true;
}

// For {"a":1,"b":2}: BeginObject clears the flag, so "a" gets no comma; Key clears it again, so
// neither does 1; Int leaves it set, so "b" gets one.
void JsonWriter::BeforeValue() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  need_comma_ = false;
}

void JsonWriter::EndObject() {
  out_ += '}';
  need_comma_ = true;
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  need_comma_ = false;
}

void JsonWriter::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  QuotedText(key);
  out_ += ':';
  need_comma_ = false;
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  QuotedText(text);
}

void JsonWriter::QuotedText(std::string_view text) {
  // The library's dump brings its own quotes, so this path returns before any are added.
  if (!IsWellFormedUtf8(text)) {
    // The library's replacement characters, exactly as it places them.
    out_ += nlohmann::json(std::string(text))
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!NeedsEscape(c)) continue;
    // Copies the plain bytes since the last escape in one go; the append after the loop does the
    // same for the tail.
    out_.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out_.append(escape, sizeof escape);
      }
    }
  }
  out_.append(text.data() + run, text.size() - run);
  out_ += '"';
}

void JsonWriter::Int(int64_t value) {
  BeforeValue();
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room and
  // ec needs no check.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
}

void JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Double(double value) {
  BeforeValue();
  // Rare in a record (side data measures); the library's shortest form.
  out_ += nlohmann::json(value).dump();
}

std::string JsonWriter::TakeLine() {
  out_ += '\n';
  need_comma_ = false;
  return std::exchange(out_, std::string());
}

}  // namespace reelsift::scan
