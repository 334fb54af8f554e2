#include "reelsift/cli/verdict_count.h"

namespace reelsift::cli {

void VerdictTally::Count(std::string_view line) noexcept {
  // The writer puts "verify" near the end, and every quote inside a string
  // is escaped, so the unescaped key and its object's opening are the
  // record's own and no tag's.
  constexpr std::string_view kKey = "\"verify\":{";
  constexpr std::string_view kVerdict = "\"verdict\":\"";
  const size_t at = line.rfind(kKey);
  // Nor can a tag hold a change record's own key. One without a "verify"
  // (a path removed or moved) stands for no file that was read.
  const bool change = line.find("\"change\":\"") != std::string_view::npos;
  if (at == std::string_view::npos) {
    if (!change) ++unchecked;
    return;
  }
  if (change && line.find("\"change\":\"payload-changed\"") != std::string_view::npos) {
    ++payload_changed;
  }
  const size_t v = line.find(kVerdict, at);
  if (v == std::string_view::npos) {
    ++unchecked;
    return;
  }
  const std::string_view rest = line.substr(v + kVerdict.size());
  if (rest.starts_with("intact\"")) {
    ++intact;
  } else if (rest.starts_with("truncated\"")) {
    ++truncated;
  } else if (rest.starts_with("damaged\"")) {
    ++damaged;
  } else if (rest.starts_with("unreadable\"")) {
    ++unreadable;
  } else {
    ++unchecked;
  }
}

std::string VerdictSummaryText(const VerdictTally& t, std::string_view level) {
  std::string text = "scan: verify " + std::string(level) + ": " + std::to_string(t.intact) +
                     " intact, " + std::to_string(t.truncated) + " truncated, " +
                     std::to_string(t.damaged) + " damaged, " + std::to_string(t.unreadable) +
                     " unreadable, " + std::to_string(t.unchecked) + " unchecked";
  if (level != "structure") text += "; " + std::to_string(t.payload_changed) + " payload changed";
  return text;
}

}  // namespace reelsift::cli
