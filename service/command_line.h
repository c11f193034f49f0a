#pragma once

#include <string>
#include <vector>

#include "service/served_model.h"

namespace asr_service {

// The parsed server command line.
struct Arguments {
  const ServedKind* kind = nullptr;  // an element of the caller's list
  std::string model_path;
  std::string model_name;  // generated when not given or empty
  std::string host = "127.0.0.1";
  int port = 0;  // 0 lets the system choose
  bool supervised = false;
};

// Picks the kind (a first pass that reads only "--model-kind"), reads every option, runs the
// kind's validator and names the model. Throws std::exception subclasses for every refusal.
Arguments ParseArguments(int argc, char** argv, const std::vector<ServedKind>& kinds);

// True for an IPv4 address in dotted form: four parts of one to three decimal digits, each 0-255
// ("127.0.0.1", "0.0.0.0"). Names, IPv6 and every other spelling are false.
bool IsDottedIPv4(const std::string& host);

// "a", "a or b", "a, b or c".
std::string KindNames(const std::vector<ServedKind>& kinds);

// `count` lowercase hexadecimal digits from a Mersenne Twister seeded by the system source.
std::string RandomHex(int count);

}  // namespace asr_service
