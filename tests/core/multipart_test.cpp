/*
 * Tests ParseMultipartForm, which takes a Content-Type header and a body and returns either no
 * form, when the body is rejected, or a map from field name to value and optional filename. A
 * table of hand-built bodies covers boundary parsing and delimiter framing, as well as part
 * headers and Content-Disposition parameters. Other tests show that values point into the body's
 * own buffer. They also check that bodies made by curl and urllib3 through a Python helper give
 * back the sent fields byte for byte. FormFlag, which reads an optional field as a boolean, is
 * tested on its accepted words.
 */
#include "core/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace qwen3_asr {
namespace {

using Entry =
    std::tuple<std::string, std::string, std::optional<std::string>>;  // name, value, filename
using Entries = std::vector<Entry>;

// A form as a sorted list, so that expectations read as one literal.
std::optional<Entries> Flatten(const std::optional<Form>& form) {
  // A rejected parse stays nullopt, so it compares equal to an expected nullopt, while an accepted
  // empty form becomes an empty list.
  if (!form) return std::nullopt;
  Entries entries;
  // Entries keep the form's own iteration order; the real-client test sorts only its expected
  // side, so it relies on that order being by name.
  for (const auto& [name, field] : *form) entries.emplace_back(name, field.value, field.filename);
  return entries;
}

// The boundary is in mixed case so that tests can show delimiter matching is case-sensitive.
const std::string kType = "multipart/form-data; boundary=XyZ";

// Builds one part: delimiter line, header block, blank line, content, then the CRLF that belongs
// to the next delimiter; Part("H", "v") gives "--XyZ\r\nH\r\n\r\nv\r\n".
std::string Part(const std::string& disposition, const std::string& content,
                 const std::string& boundary = "XyZ") {
  return "--" + boundary + "\r\n" + disposition + "\r\n\r\n" + content + "\r\n";
}

// No filename parameter is sent, so the expected filename for such a field is nullopt.
std::string Field(const std::string& name, const std::string& content) {
  return Part("Content-Disposition: form-data; name=\"" + name + "\"", content);
}

TEST(ParseMultipartForm, ReadsTheShapesClientsSend) {
  // NUL, bare CR and LF, and near-delimiters ("--Xy", "--xyz") that must not split the part; the
  // explicit length keeps the embedded NUL, which a C-string constructor would cut off.
  const char raw[] = "\r\n\0\r\x01\n--Xy\r\n--xyz\r\n\r\n\xff";
  const std::string binary(raw, sizeof raw - 1);
  const std::string close = "--XyZ--\r\n";
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::optional<Entries> expected;
  };
  // nullopt means the body is rejected, while Entries{} means it was accepted with no named parts.
  // For example, "--XyZ--" alone gives an empty form, but "--XyZ" without the closing dashes is
  // rejected.
  const Case cases[] = {
      {"one field", kType, Field("a", "1") + close, Entries{{"a", "1", std::nullopt}}},
      {"mixed-case type, capital parameter, mixed-case boundary kept",
       "Multipart/Form-Data; BOUNDARY=aBc",
       Part("Content-Disposition: form-data; name=\"a\"", "x", "aBc") + "--aBc--",
       Entries{{"a", "x", std::nullopt}}},
      {"boundary in a different case does not delimit", "multipart/form-data; boundary=aBc",
       Part("Content-Disposition: form-data; name=\"a\"", "x", "abc") + "--abc--", std::nullopt},
      {"quoted boundary", "multipart/form-data; boundary=\"q b\"",
       Part("Content-Disposition: form-data; name=\"a\"", "x", "q b") + "--q b--",
       Entries{{"a", "x", std::nullopt}}},
      {"no space before the parameter", "multipart/form-data;boundary=XyZ", Field("a", "1") + close,
       Entries{{"a", "1", std::nullopt}}},
      {"bare boundary is trimmed and ends at ;", "multipart/form-data; boundary= XyZ ;charset=x",
       Field("a", "1") + close, Entries{{"a", "1", std::nullopt}}},
      {"type with further letters is accepted", "multipart/form-dataXYZ; boundary=XyZ",
       Field("a", "1") + close, Entries{{"a", "1", std::nullopt}}},
      {"other multipart kind", "multipart/mixed; boundary=XyZ", Field("a", "1") + close,
       std::nullopt},
      {"no boundary parameter", "multipart/form-data", Field("a", "1") + close, std::nullopt},
      {"boundary inside another parameter name", "multipart/form-data; xboundary=XyZ",
       Field("a", "1") + close, std::nullopt},
      {"empty boundary", "multipart/form-data; boundary=", "----\r\n", std::nullopt},
      {"empty quoted boundary", "multipart/form-data; boundary=\"\"", "----\r\n", std::nullopt},
      {"empty content type", "", Field("a", "1") + close, std::nullopt},
      {"closing delimiter only", kType, "--XyZ--", Entries{}},
      {"preamble and epilogue are ignored", kType,
       "preamble\r\n" + Field("a", "1") + close + "epilogue --XyZ\r\nx", Entries{{"a", "1", {}}}},
      {"no delimiter", kType, "hello", std::nullopt},
      {"empty body", kType, "", std::nullopt},
      {"delimiter then end of body", kType, "--XyZ", std::nullopt},
      {"delimiter then one byte", kType, "--XyZ-", std::nullopt},
      {"delimiter then other bytes", kType, "--XyZ  \r\n" + Field("a", "1") + close, std::nullopt},
      {"last part not closed", kType, Field("a", "1") + Field("b", "2") + "--XyZ", std::nullopt},
      {"last part not followed by a delimiter", kType, Field("a", "1") + Field("b", "2"),
       std::nullopt},
      {"part without the blank line", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n--XyZ--", std::nullopt},
      {"empty header block", kType, "--XyZ\r\n\r\n\r\nv\r\n--XyZ--", Entries{}},
      {"filename before name", kType,
       Part("Content-Disposition: form-data; filename=\"f.wav\"; name=\"file\"", "d") + close,
       Entries{{"file", "d", "f.wav"}}},
      {"name without filename, empty quoted filename", kType,
       Field("a", "1") + Part("Content-Disposition: form-data; name=\"b\"; filename=\"\"", "2") +
           close,
       Entries{{"a", "1", std::nullopt}, {"b", "2", ""}}},
      {"the last part of a name wins, filename included", kType,
       Part("Content-Disposition: form-data; name=\"a\"; filename=\"x\"", "1") + Field("a", "2") +
           close,
       Entries{{"a", "2", std::nullopt}}},
      {"binary content kept byte for byte", kType, Field("bin", binary) + close,
       Entries{{"bin", binary, std::nullopt}}},
      {"empty content", kType, Field("e", "") + close, Entries{{"e", "", std::nullopt}}},
      {"space before the colon: part skipped", kType,
       Part("Content-Disposition : form-data; name=\"a\"", "1") + Field("b", "2") + close,
       Entries{{"b", "2", std::nullopt}}},
      {"header name in any case; other headers ignored", kType,
       Part("content-type: text/plain; name=\"no\"\r\nCONTENT-DISPOSITION: form-data; NAME=\"a\"",
            "1") +
           close,
       Entries{{"a", "1", std::nullopt}}},
      {"a later disposition line replaces, absence included", kType,
       Part("Content-Disposition: form-data; name=\"a\"; filename=\"f\"\r\n"
            "Content-Disposition: form-data; name=\"b\"",
            "1") +
           close,
       Entries{{"b", "1", std::nullopt}}},
      {"part without a name is skipped", kType,
       Part("Content-Disposition: form-data; filename=\"f\"", "1") + close, Entries{}},
      {"empty name is a key", kType, Field("", "1") + close, Entries{{"", "1", std::nullopt}}},
      {"bare and unclosed quoted values", kType,
       Part("Content-Disposition: form-data; name= bare ; filename=\"open", "1") + close,
       Entries{{"bare", "1", "open"}}},
      {"quoted value kept as sent", kType,
       Part("Content-Disposition: form-data; name=\"a b;c\\\"; filename=\" x \"", "1") + close,
       Entries{{"a b;c\\", "1", " x "}}},
      {"name after a tab", kType, Part("Content-Disposition: form-data;\tname=a", "1") + close,
       Entries{{"a", "1", std::nullopt}}},
      {"name= directly after the colon does not count", kType,
       Part("Content-Disposition:name=\"a\"", "1") + close, Entries{}},
      {"non-ASCII name and filename", kType,
       Part("Content-Disposition: form-data; name=\"\xC3\xA9\"; filename=\"\xE4\xB8\xAD.wav\"",
            "1") +
           close,
       Entries{{"\xC3\xA9", "1", "\xE4\xB8\xAD.wav"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes through Flatten, so both rejection and the exact name, value and filename
    // triples are compared in one expectation.
    EXPECT_EQ(Flatten(ParseMultipartForm(c.content_type, c.body)), c.expected);
  }
}

// True only for yes, true, on or 1, in any letter case, once surrounding ASCII whitespace is
// trimmed.
TEST(FormFlag, AcceptsFourWordsInAnyCase) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool expected;
  };
  // Matching is on the whole trimmed value: "yes!" fails. A UTF-8 non-breaking space (C2 A0) is
  // not trimmed, so it also fails.
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"empty", "", false},
      {"blank", " \t", false},
      {"yes with spaces", "  YeS \r\n", true},
      {"TRUE", "TRUE", true},
      {"on", "on", true},
      {"1", "1", true},
      {"2", "2", false},
      {"0", "0", false},
      {"false", "false", false},
      {"no", "no", false},
      {"off", "off", false},
      {"yes with inner text", "yes!", false},
      {"non-breaking space is not trimmed", "\xC2\xA0yes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormFlag(c.value), c.expected);
  }
}

// The parts are the body's own bytes: an upload is not copied into its form.
TEST(ParseMultipartForm, PartsAreViewsOfTheBody) {
  // A 1 MiB upload, large enough that a copy into the form would be a real cost.
  const std::string audio(1 << 20, '\x7f');
  const std::string body =
      Part(R"(Content-Disposition: form-data; name="file"; filename="a.wav")", audio) +
      Field("language", "en") + "--XyZ--\r\n";
  const auto form = ParseMultipartForm(kType, body);
  ASSERT_TRUE(form);
  for (const auto& [name, expected] :
       {std::pair<std::string, std::string>{"file", audio}, {"language", "en"}}) {
    SCOPED_TRACE(name);
    // at() throws for a missing name, which fails the test rather than reading a wrong field.
    const std::string_view value = form->at(name).value;
    EXPECT_EQ(value, expected);
    // Both ends of the view lie inside the body's buffer, which shows the value was not copied.
    EXPECT_GE(value.data(), body.data());
    EXPECT_LE(value.data() + value.size(), body.data() + body.size());
  }
}

// Bodies from two independent encoders: curl's -F captured on a loopback listener, and urllib3's
// encode_multipart_formdata. Both must give the fields that were sent, byte for byte.
TEST(ParseMultipartForm, ReadsBodiesOfRealClients) {
  test_support::TempDir dir;
  std::mt19937 random(7);
  // A WAV tone followed by 70000 random bytes; the fixed seed 7 makes the body the same on every
  // run.
  std::string binary = test_support::WavBytes(test_support::Tone(0.5));
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>(random() & 0xFF));
  binary += "\r\n--\r\n\r\n--";  // looks like a delimiter to a careless parser

  // Values carry CRLF runs, UTF-8 text and an empty string; two fields carry filenames, one of
  // them with a space.
  const std::vector<Entry> sent = {
      {"file", binary, "clip.wav"},
      {"notes", "first line\r\n\r\nafter a blank line\r\n", "my notes.txt"},
      {"language", "en", std::nullopt},
      {"prompt",
       "Gr\xC3\xBC\xC3\x9F"
       "e, \xE4\xB8\x96\xE7\x95\x8C",
       std::nullopt},
      {"stream", "true", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The manifest tells the Python helper each field's name, the file holding its value and its
  // filename, with JSON null where there is none.
  nlohmann::json manifest = nlohmann::json::array();
  for (const auto& [name, value, filename] : sent) {
    const auto path = dir.Write("field-" + name, value);
    manifest.push_back({{"name", name}, {"path", path.string()}, {"filename", nullptr}});
    if (filename) manifest.back()["filename"] = *filename;
  }
  dir.Write("manifest.json", manifest.dump());

  const std::string command = std::string(PROJECT_PYTHON) + " " + PROJECT_SOURCE_DIR +
                              "/tests/core/multipart_clients.py " + dir.path().string();
  // A nonzero exit stops the test before it reads client outputs that may be missing or partial.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  const Entries expected(sent.begin(), sent.end());
  for (const std::string client : {"curl", "urllib3"}) {
    SCOPED_TRACE(client);
    // The helper leaves a .type and a .body file per client in the same folder; the content type
    // carries the boundary that client chose.
    const std::string content_type = test_support::ReadFile(dir.path() / (client + ".type"));
    const std::string body = test_support::ReadFile(dir.path() / (client + ".body"));
    ASSERT_TRUE(content_type.starts_with("multipart/form-data")) << content_type;
    auto entries = Flatten(ParseMultipartForm(content_type, body));
    ASSERT_TRUE(entries);
    // The expected side is sorted by name, filename included, to match the order Flatten produces.
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(*entries, sorted);
  }
}

}  // namespace
}  // namespace qwen3_asr
