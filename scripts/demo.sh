#!/usr/bin/env bash
# The demo: finds the speech in a recording with the real Silero VAD model, then transcribes
# the recording with the real Whisper base model.
#
#   scripts/demo.sh [BUILD_DIR]
#
# Installs what is missing (scripts/install-deps.sh, which also fetches and converts the model),
# builds the server, then runs scripts/vad_demo.py: a sentence recording made with espeak-ng, the
# server started on a free loopback port, the recording posted to "/v1/vad/speech_timestamps"
# and streamed over "/v1/vad/stream", both results printed, the server shut down, and the
# recording transcribed by whisper_stt (English) with its text printed.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build}"
jobs="${JOBS:-$(nproc)}"

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null

cmake --build "$build" -j "$jobs" --target qwen3_asr_httpd whisper_stt

exec "$top/.deps/venv/bin/python" "$top/scripts/vad_demo.py" --model "$top/.deps/silero-vad/model" \
  --whisper-stt "$build/programs/whisper_stt" --whisper-model "$top/.deps/whisper-base/model" \
  -- "$build/programs/qwen3_asr_httpd" --model-kind silero_vad
