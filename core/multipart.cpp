#include "core/multipart.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace qwen3_asr {
namespace {

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Without leading and trailing ASCII white space; bytes of 0x80 and above are never white space.
std::string_view Trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsAsciiSpace(text[begin])) ++begin;
  while (end > begin && IsAsciiSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The value of `name` (given in lower case) in a header such as
// `form-data; name="file"; filename="a.wav"`. The name matches in any case, at the start of the
// header or after a space, tab or ";", so "name=" inside "filename=" is passed over. A quoted
// value runs to the next quote (or the end) and is taken as is; a bare one runs to the next ";"
// and is trimmed.
std::optional<std::string> HeaderParameter(std::string_view header, std::string_view name) {
  const std::string lower = AsciiLower(header);
  const std::string key = std::string(name) + "=";
  std::size_t at = lower.find(key);
  while (at != std::string::npos) {
    if (at == 0 || lower[at - 1] == ' ' || lower[at - 1] == '\t' || lower[at - 1] == ';') break;
    at = lower.find(key, at + name.size());
  }
  if (at == std::string::npos) return std::nullopt;

  const std::size_t start = at + key.size();
  if (start < header.size() && header[start] == '"') {
    const std::size_t close = header.find('"', start + 1);
    const std::size_t end = close == std::string_view::npos ? header.size() : close;
    return std::string(header.substr(start + 1, end - start - 1));
  }
  const std::size_t end = std::min(header.find(';', start), header.size());
  return std::string(Trim(header.substr(start, end - start)));
}

}  // namespace

std::optional<Form> ParseMultipartForm(const std::string& content_type, const std::string& body) {
  if (!AsciiLower(content_type).starts_with("multipart/form-data")) return std::nullopt;
  const std::optional<std::string> boundary = HeaderParameter(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;

  const std::string delimiter = "--" + *boundary;
  // Every part but the first ends where "\r\n" and the next delimiter begin.
  const std::string separator = "\r\n" + delimiter;
  const std::string_view view(body);
  // Boyer-Moore keeps each search linear in the bytes it passes, however long and repetitive the
  // boundary (a plain search over dashes with a boundary of dashes is quadratic).
  const std::boyer_moore_searcher find_delimiter(delimiter.begin(), delimiter.end());
  const std::boyer_moore_searcher find_separator(separator.begin(), separator.end());
  auto find = [&](const auto& searcher, std::size_t from) {
    const auto at = std::search(view.begin() + from, view.end(), searcher);
    return at == view.end() ? std::string_view::npos : static_cast<std::size_t>(at - view.begin());
  };

  std::size_t p = find(find_delimiter, 0);
  if (p == std::string_view::npos) return std::nullopt;

  Form form;
  while (true) {
    p += delimiter.size();
    if (view.substr(p, 2) == "--") return form;
    if (view.substr(p, 2) != "\r\n") return std::nullopt;
    p += 2;

    const std::size_t headers_end = view.find("\r\n\r\n", p);
    if (headers_end == std::string_view::npos) return std::nullopt;
    const std::size_t content_start = headers_end + 4;
    const std::size_t content_end = find(find_separator, content_start);
    if (content_end == std::string_view::npos) return std::nullopt;

    std::optional<std::string> name;
    std::optional<std::string> filename;
    const std::string_view headers = view.substr(p, headers_end - p);
    std::size_t line_start = 0;
    while (true) {
      const std::size_t line_end = std::min(headers.find("\r\n", line_start), headers.size());
      const std::string_view line = headers.substr(line_start, line_end - line_start);
      if (AsciiLower(line.substr(0, 20)) == "content-disposition:") {
        name = HeaderParameter(line, "name");
        filename = HeaderParameter(line, "filename");
      }
      if (line_end == headers.size()) break;
      line_start = line_end + 2;
    }

    if (name) {
      form.insert_or_assign(
          *name,
          FormField{view.substr(content_start, content_end - content_start), std::move(filename)});
    }
    p = content_end + 2;
  }
}

bool FormFlag(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string flag = AsciiLower(Trim(*value));
  return flag == "1" || flag == "true" || flag == "yes" || flag == "on";
}

}  // namespace qwen3_asr
