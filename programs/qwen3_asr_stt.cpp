// qwen3_asr_stt: transcribes WAV files with a Qwen3-ASR model directory, one JSON line per file,
// or runs one extra mode instead: "--dump-mel-filters" writes the front end's filter bank and
// window, "--encode" and "--encode-lines" print tokenizer ids, "--profile" times the stages of
// one transcription.
#include "cli/qwen3_asr_stt.h"

#include "cli/frame.h"

int main(int argc, char** argv) {
  return cli::Run(argc, argv, [&] {
    cli::RunQwen3AsrStt(cli::ScanQwen3AsrStt(argc, argv));
    return 0;
  });
}
