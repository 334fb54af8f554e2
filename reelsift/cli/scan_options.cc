#include "reelsift/cli/scan_options.h"

#include <sched.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "reelsift/scan/limits.h"

namespace reelsift::cli {
namespace {

using scan::kMaxJobs;
using scan::kMaxMemoryMiB;
using scan::kMaxTimeoutSeconds;
using scan::kMinTimeoutSeconds;

base::Error Usage(std::string text) { return base::Error::Make<base::TextError>(std::move(text)); }

std::optional<uint64_t> WholeNumber(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Decimal seconds such as "30", "0.5" or "1.25"; no sign, exponent or words
// like "inf".
std::optional<double> Seconds(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return std::nullopt;
  size_t dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  if (dots > 1) return std::nullopt;
  return std::strtod(std::string(text).c_str(), nullptr);
}

}  // namespace

base::Result<ScanOptions> ParseScanOptions(std::span<const std::string_view> words) {
  ScanOptions options;
  bool options_end = false;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (options_end || word.size() < 2 || word.front() != '-') {
      options.Paths.emplace_back(word);
      continue;
    }
    if (word == "--") {
      options_end = true;
      continue;
    }
    if (word == "-0") {
      options.NulSeparated = true;
      continue;
    }
    if (word == "--frames") {
      options.Frames = true;
      continue;
    }
    if (word == "--keyframes") {
      options.Frames = true;
      options.Keyframes = true;
      continue;
    }
    if (word == "--changes") {
      options.Changes = true;
      continue;
    }
    // An option with a value: "--name value" or "--name=value".
    std::string_view name = word;
    std::optional<std::string_view> value;
    if (size_t eq = word.find('='); eq != std::string_view::npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
    }
    if (name != "--jobs" && name != "--timeout" && name != "--max-memory" &&
        name != "--files-from" && name != "--catalog") {
      return Usage("scan: unknown option " + std::string(word));
    }
    if (!value) {
      if (i + 1 == words.size()) return Usage("scan: " + std::string(name) + " needs a value");
      value = words[++i];
    }
    if (name == "--jobs") {
      std::optional<uint64_t> n = WholeNumber(*value);
      if (!n || *n == 0 || *n > kMaxJobs) {
        return Usage("scan: --jobs takes a whole number from 1 to " + std::to_string(kMaxJobs));
      }
      options.Jobs = static_cast<unsigned>(*n);
    } else if (name == "--timeout") {
      std::optional<double> s = Seconds(*value);
      if (!s || *s <= 0 || *s > kMaxTimeoutSeconds) {
        return Usage("scan: --timeout takes seconds above 0, at most 86400");
      }
      // The budget is kept in milliseconds; less would silently become 1.
      if (*s < kMinTimeoutSeconds) return Usage("scan: --timeout takes at least 0.001 seconds");
      options.TimeoutMs = std::llround(*s * 1000);
    } else if (name == "--max-memory") {
      std::optional<uint64_t> n = WholeNumber(*value);
      if (!n || *n == 0 || *n > kMaxMemoryMiB) {
        return Usage("scan: --max-memory takes a whole number of MiB from 1 to " +
                     std::to_string(kMaxMemoryMiB));
      }
      options.MaxMemoryMiB = *n;
    } else if (name == "--catalog") {
      if (options.Catalog) return Usage("scan: --catalog may be given once");
      if (value->empty()) return Usage("scan: --catalog needs a file name");
      options.Catalog = std::string(*value);
    } else {
      if (options.FilesFrom) return Usage("scan: --files-from may be given once");
      if (value->empty()) return Usage("scan: --files-from needs a file name");
      options.FilesFrom = std::string(*value);
    }
  }
  if (options.Paths.empty() && !options.FilesFrom) return Usage("scan: no input given");
  if (options.Changes && !options.Catalog) return Usage("scan: --changes needs --catalog");
  for (const std::string& path : options.Paths) {
    if (path.empty()) return Usage("scan: an empty path is no input");
  }
  return options;
}

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace reelsift::cli
