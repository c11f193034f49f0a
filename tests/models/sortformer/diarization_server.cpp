// A server built from the frame with the sortformer kind alone, for the black-box tests of the
// diarization service.
#include "models/sortformer/kind.h"

int main(int argc, char** argv) { return asr_service::Serve(argc, argv, {sortformer::Kind()}); }
