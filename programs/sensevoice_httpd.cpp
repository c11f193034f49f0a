// sensevoice_httpd: serves one SenseVoice model directory over the HTTP API.
#include "models/sensevoice/adapter.h"
#include "service/served_model.h"

int main(int argc, char** argv) {
  return asr_service::Serve(argc, argv, sensevoice::SenseVoiceKind());
}
