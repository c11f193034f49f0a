#!/usr/bin/env bash
# Fetches the real Silero VAD model and converts it into a model directory. Safe to run again:
# with everything in place it only checks and returns.
#
#   .deps/silero-vad/package: the `silero-vad` package of the Python package index (pinned),
#                             unpacked with `pip install --no-deps --target`; it ships the ONNX
#                             model that its own runtime runs with onnxruntime.
#   .deps/silero-vad/model:   config.json and model.safetensors made from that ONNX model's
#                             16 kHz network by scripts/convert_silero_vad.py; redone when the
#                             package version or the converter changes.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
dir="$top/.deps/silero-vad"
version="6.2.3"
py="$top/.deps/venv/bin/python"

if [ "$(cat "$dir/package/.version" 2>/dev/null)" != "$version" ]; then
  echo "installing silero-vad $version into $dir/package"
  rm -rf "$dir/package"
  "$py" -m pip install -q --disable-pip-version-check --no-deps --target "$dir/package" \
    "silero-vad==$version"
  echo "$version" > "$dir/package/.version"
fi

stamp="$version $(sha256sum "$top/scripts/convert_silero_vad.py" | cut -d' ' -f1)"
if [ "$(cat "$dir/model/.source" 2>/dev/null)" != "$stamp" ]; then
  echo "converting the Silero VAD model into $dir/model"
  rm -rf "$dir/model" "$dir/model.partial"
  "$py" "$top/scripts/convert_silero_vad.py" "$dir/package/silero_vad/data/silero_vad.onnx" \
    "$dir/model.partial"
  echo "$stamp" > "$dir/model.partial/.source"
  mv "$dir/model.partial" "$dir/model"
fi
