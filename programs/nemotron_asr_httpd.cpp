// nemotron_asr_httpd: serves one Nemotron model directory over the HTTP API and "/v1/realtime".
#include "models/nemotron/adapter.h"
#include "service/served_model.h"

int main(int argc, char** argv) { return asr_service::Serve(argc, argv, nemotron::NemotronKind()); }
