// A single-family server around the fake model, for black-box tests of the one-kind entry: the
// shape of every single-family entry point, with the kind "fake_single". Not installed.
#include <filesystem>
#include <memory>

#include "service/served_model.h"
#include "tests/service/fake_model.h"

int main(int argc, char** argv) {
  asr_service::ServedKind kind;
  kind.name = "fake_single";
  kind.factory = [](const std::filesystem::path& directory) {
    return std::make_unique<service_test::FakeModel>(directory, /*default_sleep_ms=*/0,
                                                     /*transcribes=*/true);
  };
  return asr_service::Serve(argc, argv, kind);
}
