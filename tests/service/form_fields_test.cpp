/*
 * Unit tests for the form-field readers. TextField and omni_server::Field hand back a field's text
 * untouched, or nullopt when the field is absent. IntegerField and NumberField convert the whole
 * text, treat an empty text as absent, and throw std::invalid_argument naming the field for
 * anything else. FormWith builds one-field forms and MessageOf turns a throw into a string, so
 * each case is one table row checked under SCOPED_TRACE.
 */
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "service/form_fields.h"
#include "service/http.h"

namespace asr_service {
namespace {

qwen3_asr::Form FormWith(const std::string& value, const std::string& name = "field") {
  return {{name, {value, std::nullopt}}};
}

// Gives the message of the std::invalid_argument that `read` throws, or "(no error)" so an
// accepted text fails the comparison visibly; any other exception type escapes and fails the test.
std::string MessageOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(FormFields, TextFieldKeepsTheTextAsSent) {
  const qwen3_asr::Form form = {{"empty", {"", std::nullopt}}, {"file", {" a\r\n", "x.wav"}}};
  EXPECT_EQ(TextField(form, "empty"), std::optional<std::string>(""));
  EXPECT_EQ(TextField(form, "file"), std::optional<std::string>(" a\r\n"));
  EXPECT_EQ(TextField(form, "missing"), std::nullopt);
  EXPECT_EQ(omni_server::Field(form, "empty"), std::optional<std::string>(""));
  EXPECT_EQ(omni_server::Field(form, "missing"), std::nullopt);
}

TEST(FormFields, IntegerFieldConvertsTheWholeText) {
  struct Case {
    const char* text;
    std::optional<int> expected;
  };
  // -2147483647 - 1 spells the lowest int without negating a literal that does not fit.
  const Case accepted[] = {
      {"42", 42},
      {" 42", 42},
      {"-3", -3},
      {"+7", 7},
      {"0", 0},
      {"", std::nullopt},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IntegerField(FormWith(c.text), "field"), c.expected);
  }
  EXPECT_EQ(IntegerField({}, "field"), std::nullopt);
  // Trailing space, a fraction, a hex prefix, a lone sign and 2147483648 (one past the int
  // maximum) are refused whole rather than cut to a valid prefix.
  for (const char* text : {"42 ", "4.2", "abc", "99999999999", "2147483648", "-", " ", "0x10"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MessageOf([&] { IntegerField(FormWith(text, "max_new_tokens"), "max_new_tokens"); }),
              "max_new_tokens must be an integer");
  }
}

TEST(FormFields, NumberFieldAcceptsOnlyFiniteNumbers) {
  struct Case {
    const char* text;
    std::optional<float> expected;
  };
  // "0x1p-2" is a hexadecimal float, 1 × 2^-2 = 0.25, accepted here although "0x10" is refused as
  // an integer.
  const Case accepted[] = {
      {"0.5", 0.5f}, {"1e3", 1000.0f},  {"-0", -0.0f},
      {" 2", 2.0f},  {"0x1p-2", 0.25f}, {"", std::nullopt},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NumberField(FormWith(c.text), "field"), c.expected);
  }
  // -0 and 0 compare equal, so the sign is checked on its own.
  EXPECT_TRUE(std::signbit(*NumberField(FormWith("-0"), "field")));
  // "1e60" is refused along with inf and nan because it lies beyond the float range.
  for (const char* text : {"inf", "-inf", "nan", "1e60", "0.5a", "abc", "0.5 ", "."}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MessageOf([&] { NumberField(FormWith(text, "threshold"), "threshold"); }),
              "threshold must be a finite number");
  }
}

}  // namespace
}  // namespace asr_service
