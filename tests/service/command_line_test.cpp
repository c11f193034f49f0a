/*
 * Tests the server's command-line parsing: KindNames joins kind names into a message,
 * ParseArguments picks a served kind and fills Arguments, IsDottedIPv4 decides what may be a host,
 * and RandomHex makes hex digits. Two helpers build kinds that carry only a name and an argv
 * shaped as main receives it, with a program name in front and a null pointer at the end.
 */
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "service/command_line.h"

namespace asr_service {
namespace {

// Each kind gets only its name; the other three members stay default-constructed.
std::vector<ServedKind> Kinds(std::initializer_list<const char*> names) {
  std::vector<ServedKind> kinds;
  for (const char* name : names) kinds.push_back({name, {}, {}, {}});
  return kinds;
}

Arguments Parse(std::vector<std::string> arguments, const std::vector<ServedKind>& kinds) {
  // ParseArguments expects argv[0] to be the program name, so "server" is put in front; argc
  // counts it but not the trailing nullptr.
  arguments.insert(arguments.begin(), "server");
  std::vector<char*> argv;
  // The pointers point into `arguments`, which is not changed again before the call returns.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return ParseArguments(static_cast<int>(arguments.size()), argv.data(), kinds);
}

TEST(CommandLine, KindNamesJoinForAMessage) {
  EXPECT_EQ(KindNames(Kinds({})), "");
  EXPECT_EQ(KindNames(Kinds({"a"})), "a");
  // Two names are joined by "or" with no comma; from three names on, commas separate all but the
  // last pair.
  EXPECT_EQ(KindNames(Kinds({"a", "b"})), "a or b");
  EXPECT_EQ(KindNames(Kinds({"qwen3_asr", "silero_vad", "sortformer"})),
            "qwen3_asr, silero_vad or sortformer");
  EXPECT_EQ(KindNames(Kinds({"a", "b", "c", "d"})), "a, b, c or d");
}

TEST(CommandLine, OneKindNamesItselfWhenAnotherIsAsked) {
  try {
    // When only one kind is served, asking for any other kind throws invalid_argument naming the
    // one kind.
    Parse({"--model-kind", "other", "--model-path", "m"}, Kinds({"parakeet"}));
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "only --model-kind parakeet is served");
  }
}

TEST(CommandLine, KindPassSelectsByPosition) {
  const auto kinds = Kinds({"qwen3_asr", "silero_vad", "sortformer"});
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* kind;
  };
  // With no --model-kind the first kind is chosen; the option counts wherever it stands, and a
  // repeated one keeps the last value.
  const Case cases[] = {
      {"default", {"--model-path", "d"}, "qwen3_asr"},
      {"after supervised",
       {"--supervised", "--model-kind", "sortformer", "--model-path", "d"},
       "sortformer"},
      {"after the path", {"--model-path", "d", "--model-kind", "sortformer"}, "sortformer"},
      {"twice, the last wins",
       {"--model-kind", "silero_vad", "--model-kind", "sortformer", "--model-path", "d"},
       "sortformer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.arguments, kinds).kind->name, c.kind);
  }
}

TEST(CommandLine, ReadsEveryOptionAndNamesTheModel) {
  std::string seen;
  auto kinds = Kinds({"fake"});
  kinds[0].options["--extra"] = [&seen](const std::string& value) { seen = value; };
  // Trace: --model-directory fills model_path, "8080abc" yields 8080 from its leading digits, the
  // timeout text is accepted unchecked, "--extra" reaches the kind's own callback, and an empty
  // --model-name is replaced by "tavu-fake-" and 12 hex digits.
  const auto arguments = Parse(
      {"--host", "0.0.0.0", "--port", "8080abc", "--model-directory", "m", "--startup-timeout-s",
       "not checked", "--extra", "v", "--supervised", "--model-name", ""},
      kinds);
  EXPECT_EQ(arguments.host, "0.0.0.0");
  EXPECT_EQ(arguments.port, 8080);
  EXPECT_EQ(arguments.model_path, "m");
  EXPECT_TRUE(arguments.supervised);
  EXPECT_EQ(seen, "v");
  EXPECT_TRUE(std::regex_match(arguments.model_name, std::regex("tavu-fake-[0-9a-f]{12}")))
      << arguments.model_name;
  EXPECT_EQ(Parse({"--model-path", "m", "--model-name", "mine"}, kinds).model_name, "mine");
  EXPECT_EQ(Parse({"--model-path", "m", "--port", " -7"}, kinds).port, -7);
}

TEST(CommandLine, OnlyADottedIPv4AddressIsAHost) {
  struct Case {
    const char* host;
    bool accepted;
  };
  // A host is four decimal parts of 0 to 255. Leading zeros are fine up to three digits ("004"),
  // but "0001" is not. Signs, spaces, ports, hex and short forms such as "127.1" are all refused.
  const Case cases[] = {
      {"127.0.0.1", true},       {"0.0.0.0", true},         {"255.255.255.255", true},
      {"10.020.3.004", true},    {"127.0.0.256", false},    {"999.1.1.1", false},
      {"1.2.3.1000", false},     {"0001.2.3.4", false},     {"1.2.3", false},
      {"1.2.3.4.5", false},      {"1.2.3.", false},         {".1.2.3", false},
      {"1..2.3", false},         {"", false},               {"localhost", false},
      {"::1", false},            {"[::1]", false},          {" 127.0.0.1", false},
      {"127.0.0.1 ", false},     {"+1.2.3.4", false},       {"1.2.3.-4", false},
      {"127.0.0.1:80", false},   {"0x7f.0.0.1", false},     {"127.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsDottedIPv4(c.host), c.accepted);
  }
}

TEST(CommandLine, RandomHexGivesFreshDigits) {
  const std::string first = RandomHex(12);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{12}")));
  EXPECT_EQ(RandomHex(0), "");
  // Two 32-digit draws should never match, and a length of zero gives no digits.
  EXPECT_NE(RandomHex(32), RandomHex(32));
}

}  // namespace
}  // namespace asr_service
