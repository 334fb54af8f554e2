/*
 * Turns the words after "scan" into a ScanOptions, or into one error text for the first problem
 * met. A single pass copies paths in order, sets plain flags at once and sends options with a
 * value through shared code at the end of the loop body. Checks that need the whole command line
 * run after the pass, since options may come in any order; --help and --version return from inside
 * it and skip them. The number helpers give nullopt for text they cannot read, which the parser
 * joins with its range checks into one message.
 */
#include "reelsift/cli/scan_options.h"

#include <sched.h>

#include <charconv>
#include <cmath>

#include "reelsift/scan/limits.h"

namespace reelsift::cli {
namespace {

using scan::kMaxDecodeThreads;
using scan::kMaxJobs;
using scan::kMaxMemoryMiB;
using scan::kMaxTimeoutSeconds;
using scan::kMinTimeoutSeconds;

base::Error Usage(std::string text) { return base::Error::Make<base::TextError>(std::move(text)); }

// Reads the whole text as decimal digits or gives nullopt. from_chars takes no sign for an
// unsigned type and no leading space, so "-1" and "+4" fail; "4x" fails because the parse stops
// before its end, and a number beyond 64 bits fails through ec.
std::optional<uint64_t> WholeNumber(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Decimal seconds such as "30", "0.5", "1.25" or "1e-3"; no sign, hex
// digits or words like "inf". Starts and ends with a digit, so "5." and
// ".5" stay refused.
std::optional<double> Seconds(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.empty() || !digit(text.front()) || !digit(text.back())) return std::nullopt;
  double value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // A valid start is not enough: "0x10" reads as 0 and stops at the x, so the end must be reached
  // too. A value out of a double's range, such as "1e999", fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string ScanHelpText() {
  // These two limits come from the constants the parser checks. The other figures in the text are
  // written out, so a change to a limit or default has to be made there by hand.
  const std::string most_jobs = std::to_string(kMaxJobs);
  const std::string most_mib = std::to_string(kMaxMemoryMiB);
  return std::string(kScanUsage) +
         "\n"
         "Describes each PATH (a file, a directory walked, or a URL) as one JSON line.\n"
         "\n"
         "Options:\n"
         "  --jobs N            worker processes, 1 to " +
         most_jobs +
         " (default: the usable CPUs)\n"
         "  --timeout SECONDS   time one input may take, 0.001 to 86400 (default 30)\n"
         "  --max-memory MIB    what a worker may allocate, 1 to " +
         most_mib +
         " (default 2048)\n"
         "  --files-from FILE   more names from FILE, one per line (- for standard input)\n"
         "  -0                  the names in that file are separated by NUL bytes\n"
         "  --frames            each stream's exact frame facts, from a pass over its packets\n"
         "  --keyframes         each video stream's keyframe times too (implies --frames)\n"
         "  --first-frame       decode each video stream's first frame for its side data\n"
         "  --verify[=LEVEL]    each input's integrity: structure (default), payload or decode\n"
         "  --decode-threads N  with --verify=decode, each decoder's threads, 1 to 255 (default 1)\n"
         "  --catalog FILE      keep the records in the SQLite catalog FILE between scans\n"
         "  --changes           with --catalog, print only what changed since the last scan\n"
         "  --accept            with --catalog, keep what a check found changed as the files' new\n"
         "                      state (else it is reported on every --verify=payload scan)\n"
         "  --help              print this help and exit\n"
         "  --version           print the versions of the tool, its records and FFmpeg\n"
         "  --                  end of the options: every later word is a path\n";
}

base::Result<ScanOptions> ParseScanOptions(std::span<const std::string_view> words) {
  ScanOptions options;
  bool options_end = false;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    // A lone "-" and an empty word are shorter than two characters and count as paths here; the
    // empty one is refused after the loop.
    if (options_end || word.size() < 2 || word.front() != '-') {
      options.Paths.emplace_back(word);
      continue;
    }
    if (word == "--") {
      options_end = true;
      continue;
    }
    // Words before this one have already been parsed, so a bad option ahead of --help is still
    // reported instead.
    if (word == "--help" || word == "--version") {
      (word == "--help" ? options.Help : options.Version) = true;
      return options;
    }
    if (word == "-0") {
      options.NulSeparated = true;
      continue;
    }
    if (word == "--frames") {
      options.Frames = true;
      continue;
    }
    if (word == "--first-frame") {
      options.FirstFrame = true;
      continue;
    }
    if (word == "--keyframes") {
      options.Frames = true;
      options.Keyframes = true;
      continue;
    }
    if (word == "--verify" || word.starts_with("--verify=")) {
      // The 9 is the length of "--verify=". The bare form never takes the next word as its level:
      // in "--verify payload", payload is a path.
      const std::string_view level = word == "--verify" ? "structure" : word.substr(9);
      if (level == "structure") {
        options.Verify = stream::VerifyLevel::kStructure;
      } else if (level == "payload") {
        options.Verify = stream::VerifyLevel::kPayload;
      } else if (level == "decode") {
        options.Verify = stream::VerifyLevel::kDecode;
      } else {
        return Usage("scan: --verify takes the level structure, payload or decode");
      }
      options.Frames = true;
      continue;
    }
    if (word == "--changes") {
      options.Changes = true;
      continue;
    }
    if (word == "--accept") {
      options.Accept = true;
      continue;
    }
    // An option with a value: "--name value" or "--name=value".
    std::string_view name = word;
    // Kept apart from an empty value: "--catalog=" has one, which is refused below, while
    // "--catalog" alone takes the next word.
    std::optional<std::string_view> value;
    // Only the first '=' splits, so "--catalog=a=b" names the file "a=b".
    if (size_t eq = word.find('='); eq != std::string_view::npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
    }
    // Checked before a value is fetched, so an unknown last word is called unknown rather than
    // short of a value. A flag given a value, such as "--frames=1", ends here too. A new option
    // with a value must be added to this list and to the chain below, whose last branch takes
    // whatever name is left as --files-from.
    if (name != "--jobs" && name != "--timeout" && name != "--max-memory" &&
        name != "--files-from" && name != "--catalog" && name != "--decode-threads") {
      return Usage("scan: unknown option " + std::string(word));
    }
    if (!value) {
      if (i + 1 == words.size()) return Usage("scan: " + std::string(name) + " needs a value");
      // Taken whatever it looks like, which lets "--files-from -" work; the increment keeps the
      // loop from reading it again as a path or option.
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
      // Rounds to the nearest millisecond: 0.0016 becomes 2, where a plain cast would give 1.
      options.TimeoutMs = std::llround(*s * 1000);
    } else if (name == "--max-memory") {
      std::optional<uint64_t> n = WholeNumber(*value);
      if (!n || *n == 0 || *n > kMaxMemoryMiB) {
        return Usage("scan: --max-memory takes a whole number of MiB from 1 to " +
                     std::to_string(kMaxMemoryMiB));
      }
      options.MaxMemoryMiB = *n;
    } else if (name == "--decode-threads") {
      std::optional<uint64_t> n = WholeNumber(*value);
      if (!n || *n == 0 || *n > kMaxDecodeThreads) {
        return Usage("scan: --decode-threads takes a whole number from 1 to " +
                     std::to_string(kMaxDecodeThreads));
      }
      options.DecodeThreads = static_cast<unsigned>(*n);
    } else if (name == "--catalog") {
      // A second file is refused, whereas a repeated numeric option simply replaces the earlier
      // value.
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
  if (options.Accept && !options.Catalog) return Usage("scan: --accept needs --catalog");
  // Catches empty words from both before and after "--".
  for (const std::string& path : options.Paths) {
    if (path.empty()) return Usage("scan: an empty path is no input");
  }
  return options;
}

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's CPU mask is larger than cpu_set_t; one CPU is then the
  // answer.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace reelsift::cli
