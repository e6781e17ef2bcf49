/*
 * Turns byte counts and time spans into short text, and draws a fixed-width console box around a
 * title and label-value rows. The number formatters pick a unit by size and are independent of the
 * box code. performanceReportLines cuts and centres the title, then pads each row by display
 * columns rather than bytes, since a UTF-8 character can take several bytes.
 */
#include "desktop/tunnel/session/performance_text.h"

#include "internal/runtime/format.h"

namespace velora {
namespace {

// The sum of 20 for the label, 1 blank and 12 for the value; it must follow when either width
// changes.
constexpr size_t kInnerWidth = 33;
constexpr size_t kLabelWidth = 20;
constexpr size_t kValueWidth = 12;

// Length in bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::string Repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The comparison also guards width - w, which is unsigned and would wrap to a huge count for wider
// text.
std::string PadRight(const std::string& text, size_t width) {
  const size_t w = displayWidth(text);
  return w >= width ? text : text + std::string(width - w, ' ');
}

std::string PadLeft(const std::string& text, size_t width) {
  const size_t w = displayWidth(text);
  return w >= width ? text : std::string(width - w, ' ') + text;
}

}  // namespace

size_t displayWidth(const std::string& text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = SequenceLength(static_cast<unsigned char>(text[i]));
    width += n > 1 ? 2 : 1;
    i += n;
  }
  return width;
}

std::string formatBytes(uint64_t n) {
  if (n < 1024) return Sprintf("%d B", n);
  static const char kUnits[] = "KMGTPE";
  uint64_t whole = n / 1024;
  double divisor = 1024;
  size_t unit = 0;
  // 1536 stays at K and gives 1.5 KB; 1048576 starts with whole at 1024, steps once and gives 1.0
  // MB. The limit of 5 keeps unit inside the six letters.
  while (whole >= 1024 && unit < 5) {
    whole /= 1024;
    divisor *= 1024;
    ++unit;
  }
  return Sprintf("%.1f ", static_cast<double>(n) / divisor) + kUnits[unit] + "B";
}

std::string formatLatency(Clock::duration d) {
  const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  if (d < std::chrono::microseconds(1)) return Sprintf("%.0fns", ns);
  if (d < std::chrono::milliseconds(1)) return Sprintf("%.1f\u03bcs", ns / 1e3);
  if (d < std::chrono::seconds(1)) return Sprintf("%.1fms", ns / 1e6);
  return Sprintf("%.2fs", ns / 1e9);
}

std::string formatDuration(Clock::duration d) {
  const double seconds = std::chrono::duration<double>(d).count();
  const int64_t whole = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Rounds, so 59.6 s gives 60s; the longer forms truncate, so 3725 s gives 1h2m.
  if (d < std::chrono::minutes(1)) return Sprintf("%.0fs", seconds);
  if (d < std::chrono::hours(1)) return Sprintf("%dm%ds", whole / 60, whole - 60 * (whole / 60));
  const int64_t minutes = whole / 60;
  return Sprintf("%dh%dm", whole / 3600, minutes - 60 * (whole / 3600));
}

std::vector<std::string> performanceReportLines(const std::string& title,
                                                const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string cut;
  size_t width = 0;
  for (size_t i = 0; i < title.size();) {
    const size_t n = std::min(SequenceLength(static_cast<unsigned char>(title[i])), title.size() - i);
    const size_t w = n > 1 ? 2 : 1;
    // Stopping before the append keeps characters whole: a two-column one at width 32 is left out
    // and a blank fills the last column.
    if (width + w > kInnerWidth) break;
    cut.append(title, i, n);
    width += w;
    i += n;
  }
  // An odd remainder puts the extra blank on the right: a 10-column title gets 11 before and 12
  // after.
  const size_t left = (kInnerWidth - width) / 2;
  const std::string centred = std::string(left, ' ') + cut + std::string(kInnerWidth - width - left, ' ');

  const std::string rule = Repeat("\u2500", kInnerWidth + 2);
  std::vector<std::string> lines;
  lines.push_back("\u250c" + rule + "\u2510");
  lines.push_back("\u2502 " + centred + " \u2502");
  lines.push_back("\u251c" + rule + "\u2524");
  for (const auto& [label, value] : rows) {
    lines.push_back("\u2502 " + PadRight(label, kLabelWidth) + " " + PadLeft(value, kValueWidth) + " \u2502");
  }
  lines.push_back("\u2514" + rule + "\u2518");
  return lines;
}

}  // namespace velora
