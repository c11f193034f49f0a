// moss_stt_diarize_httpd: serves one MOSS model directory over the HTTP API.
#include "models/moss/adapter.h"
#include "service/served_model.h"

int main(int argc, char** argv) { return asr_service::Serve(argc, argv, moss::MossKind()); }
