#ifndef REELSIFT_TESTS_SUPPORT_FILE_CONTENTS_H_
#define REELSIFT_TESTS_SUPPORT_FILE_CONTENTS_H_

// Whole-file reads and writes for tests, and the two views of a file's bytes
// (a string for comparing with what a tool wrote, std::byte for sources).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace reelsift::testing {

// The whole content of a file, or nothing when it cannot be opened or read.
std::optional<std::string> ReadFile(const std::string& path);

// The same as bytes; empty when the file cannot be read.
std::vector<std::byte> ReadFileBytes(const std::string& path);

// Writes `content` to `path`, replacing what was there; false on failure.
bool WriteFile(const std::string& path, std::string_view content);

// Whether anything (a dangling symbolic link too) exists at `path`.
bool Exists(const std::string& path);

std::string AsString(std::span<const std::byte> bytes);
std::vector<std::byte> AsBytes(std::string_view text);

}  // namespace reelsift::testing

#endif  // REELSIFT_TESTS_SUPPORT_FILE_CONTENTS_H_
