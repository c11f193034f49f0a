#include "models/moss/segments.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "core/text.h"

namespace moss {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The end of a run of digits starting at p (p itself when there is none).
std::size_t DigitsEnd(const std::string& text, std::size_t p) {
  while (p < text.size() && IsDigit(text[p])) ++p;
  return p;
}

// The number of a tag's digits [begin, end), a comma read as a point.
double TagNumber(const std::string& text, std::size_t begin, std::size_t end) {
  std::string number = text.substr(begin, end - begin);
  for (char& c : number) {
    if (c == ',') c = '.';
  }
  return std::strtod(number.c_str(), nullptr);
}

// A time tag at p: its number and the position after its "]".
struct Tag {
  double seconds = 0.0;
  std::size_t end = 0;
};

// A time tag "[" digits ([.,] digits)? "]" at p whose number is finite. A tag's shape leaves no
// choice, so the first way to match is the only one; a number too long for a double (hundreds
// of digits) is no time, and its brackets stay text.
std::optional<Tag> TagAt(const std::string& text, std::size_t p) {
  if (p >= text.size() || text[p] != '[') return std::nullopt;
  std::size_t q = DigitsEnd(text, p + 1);
  if (q == p + 1) return std::nullopt;
  if (q < text.size() && (text[q] == '.' || text[q] == ',')) {
    const std::size_t fraction = DigitsEnd(text, q + 1);
    if (fraction > q + 1) q = fraction;
  }
  if (q >= text.size() || text[q] != ']') return std::nullopt;
  const double seconds = TagNumber(text, p + 1, q);
  if (!std::isfinite(seconds)) return std::nullopt;
  return Tag{seconds, q + 1};
}

// A speaker label "[S" digits "]" at p: the position after it.
std::optional<std::size_t> SpeakerAt(const std::string& text, std::size_t p) {
  if (p + 1 >= text.size() || text[p] != '[' || text[p + 1] != 'S') return std::nullopt;
  const std::size_t q = DigitsEnd(text, p + 2);
  if (q == p + 2 || q >= text.size() || text[q] != ']') return std::nullopt;
  return q + 1;
}

// "[%.2f]" of any double: the buffer grows until the digits fit (a double may need 300 and more).
std::string FormatTag(double seconds) {
  std::string digits(32, '\0');
  while (true) {
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), seconds,
                                       std::chars_format::fixed, 2);
    if (written.ec == std::errc()) {
      digits.resize(static_cast<std::size_t>(written.ptr - digits.data()));
      return "[" + digits + "]";
    }
    digits.resize(digits.size() * 2);
  }
}

}  // namespace

std::string OffsetTimestampTags(const std::string& text, double offset_seconds) {
  if (offset_seconds == 0.0) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t p = text.find('['); p != std::string::npos; p = text.find('[', p)) {
    const auto end = TagAt(text, p);
    if (!end) {
      ++p;
      continue;
    }
    out.append(text, copied, p - copied);
    out += FormatTag(end->seconds + offset_seconds);
    copied = p = end->end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::vector<qwen3_asr::SpeakerSegment> ParseSegments(const std::string& text,
                                                     double duration_seconds,
                                                     double offset_seconds) {
  std::vector<qwen3_asr::SpeakerSegment> segments;
  for (std::size_t p = text.find('['); p != std::string::npos; p = text.find('[', p)) {
    const auto start_tag = TagAt(text, p);
    const auto label_end = start_tag ? SpeakerAt(text, start_tag->end) : std::nullopt;
    if (!label_end) {
      ++p;
      continue;
    }
    // The shortest text: up to the first time tag after the label.
    std::optional<Tag> close_tag;
    std::size_t close = text.find('[', *label_end);
    for (; close != std::string::npos; close = text.find('[', close + 1)) {
      close_tag = TagAt(text, close);
      if (close_tag) break;
    }
    // No time tag follows this label, so none follows any later one either.
    if (!close_tag) break;
    const double start = start_tag->seconds;
    const double end = close_tag->seconds;
    std::string body =
        qwen3_asr::StripUnicodeWhitespace(std::string_view(text).substr(*label_end, close - *label_end));
    if (end >= start && !body.empty()) {
      segments.push_back({start + offset_seconds, end + offset_seconds,
                          text.substr(start_tag->end + 1, *label_end - start_tag->end - 2),
                          std::move(body), std::nullopt, std::nullopt, std::nullopt});
    }
    p = close_tag->end;
  }
  if (segments.empty()) {
    const double duration = duration_seconds < 0.0 ? 0.0 : duration_seconds;
    segments.push_back({offset_seconds, offset_seconds + duration, "", text, std::nullopt,
                        std::nullopt, std::nullopt});
  }
  return segments;
}

}  // namespace moss
