/*
 * Moves whole files between disk and memory in binary mode, so no byte is translated, and copies
 * between strings and byte vectors.
 */
#include "tests/support/file_contents.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace reelsift::testing {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return content;
}

std::vector<std::byte> ReadFileBytes(const std::string& path) {
  // An unreadable file and an empty one look the same here; ReadFile tells them apart.
  return AsBytes(ReadFile(path).value_or(std::string()));
}

bool WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Flushing now brings a late write error into the result; the destructor would close the file
  // without reporting it.
  return static_cast<bool>(out.flush());
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string AsString(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<std::byte> AsBytes(std::string_view text) {
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  return {bytes.begin(), bytes.end()};
}

}  // namespace reelsift::testing
