// cohere_stt_httpd: serves one Cohere model directory over the HTTP API.
#include "models/cohere_stt/adapter.h"
#include "service/served_model.h"

int main(int argc, char** argv) { return asr_service::Serve(argc, argv, cohere_stt::CohereKind()); }
