// parakeet_httpd: serves one Parakeet TDT model directory over the HTTP API.
#include "models/parakeet/adapter.h"
#include "service/served_model.h"

int main(int argc, char** argv) { return asr_service::Serve(argc, argv, parakeet::ParakeetKind()); }
