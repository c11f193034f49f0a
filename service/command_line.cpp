/*
 * Picks the served model kind from the command line and then reads the full set of server options.
 * SelectKind scans only for "--model-kind", so the chosen kind's own option table is ready before
 * ParseArguments reads anything else. ParseArguments then reads every argument, runs the kind's
 * validator and, if needed, makes up a model name with RandomHex. KindNames builds the list of
 * allowed kinds shown in error messages. IsDottedIPv4 is a separate check on host strings.
 */
#include "service/command_line.h"

#include <cstdint>
#include <random>
#include <stdexcept>

namespace asr_service {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Returns an element of `kinds`. With no "--model-kind" the first kind is used, and when it
// appears more than once the last one wins. An unknown name throws std::invalid_argument: with
// several kinds it lists them as in "a, b or c", and with one kind it names the only one.
const ServedKind& SelectKind(int argc, char** argv, const std::vector<ServedKind>& kinds) {
  const std::string* requested = nullptr;
  std::string last_kind;
  if (argc >= 3) {
    // Every argument but "--supervised" is taken to carry one value; the last argument is never
    // looked at, so a trailing "--model-kind" is left to the option pass to report.
    int i = 1;
    // Skipping in pairs means a value such as "--model-name --model-kind" is taken as a value and
    // never as a kind request.
    while (i + 1 < argc) {
      const std::string argument = argv[i];
      if (argument == "--supervised") {
        i += 1;
        continue;
      }
      if (argument == "--model-kind") {
        last_kind = argv[i + 1];
        requested = &last_kind;
      }
      i += 2;
    }
  }
  if (requested == nullptr) return kinds.front();
  for (const auto& kind : kinds) {
    if (kind.name == *requested) return kind;
  }
  if (kinds.size() > 1) throw std::invalid_argument("--model-kind must be " + KindNames(kinds));
  throw std::invalid_argument("only --model-kind " + kinds.front().name + " is served");
}

}  // namespace

// For three kinds a, b and c, i=1 adds ", " and i=2 (the last) adds " or ", giving "a, b or c". An
// empty list gives an empty string.
std::string KindNames(const std::vector<ServedKind>& kinds) {
  std::string names;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) names += i + 1 == kinds.size() ? " or " : ", ";
    names += kinds[i].name;
  }
  return names;
}

bool IsDottedIPv4(const std::string& host) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    int value = 0;
    int digits = 0;
    // Reading stops after four digits, so a long run of digits cannot overflow `value`. A fourth
    // digit makes the part fail below, as in "1234.0.0.1".
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && digits < 4) {
      value = value * 10 + (host[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == host.size()) return parts == 4;
    // "1.2.3" ends after three parts and is false. In "1.2.3.4.5" a dot follows the fourth part,
    // so it is false. "1..2.3.4" has an empty part and is false.
    if (host[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// A non-positive count gives an empty string. The generator is seeded from one draw of the system
// source, and each digit comes from the low four bits of a 64-bit draw.
std::string RandomHex(int count) {
  std::random_device source("/dev/urandom");
  std::mt19937_64 generator(source());
  std::string digits;
  for (int i = 0; i < count; ++i) digits.push_back(kHex[generator() & 0xF]);
  return digits;
}

Arguments ParseArguments(int argc, char** argv, const std::vector<ServedKind>& kinds) {
  if (kinds.empty()) throw std::invalid_argument("no model kind is served");
  Arguments arguments;
  // The kind is chosen before the main pass so its own options can be recognised below. The
  // pointer stays valid only while the caller's `kinds` lives.
  arguments.kind = &SelectKind(argc, argv, kinds);

  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Moves `i` past the value so the loop does not read the value as an argument. It throws when
    // the option is the last argument.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(argument + " needs a value");
      return argv[++i];
    };
    if (argument == "--host") {
      arguments.host = value();
    } else if (argument == "--port") {
      // std::stoi throws std::invalid_argument or std::out_of_range when the value has no leading
      // number or does not fit in an int.
      arguments.port = std::stoi(value(), nullptr, 10);
    } else if (argument == "--model-path" || argument == "--model-directory") {
      arguments.model_path = value();
    } else if (argument == "--model-name") {
      arguments.model_name = value();
    } else if (argument == "--supervised") {
      arguments.supervised = true;
    } else if (argument == "--model-kind" || argument == "--startup-timeout-s") {
      value();
    } else if (const auto option = arguments.kind->options.find(argument);
               option != arguments.kind->options.end()) {
      const std::string text = value();
      option->second(text);
    } else {
      throw std::invalid_argument("unknown argument " + argument);
    }
  }

  // These checks run after every option is read, so the validator can look at combinations of the
  // kind's options.
  if (arguments.model_path.empty()) throw std::invalid_argument("--model-path is required");
  if (arguments.kind->validate) arguments.kind->validate();
  if (arguments.model_name.empty()) {
    // For example, "tavu-" plus the kind name plus 12 random hex digits. This also happens when
    // "--model-name" was given as an empty string.
    arguments.model_name = "tavu-" + arguments.kind->name + "-" + RandomHex(12);
  }
  return arguments;
}

}  // namespace asr_service
