#!/usr/bin/env bash
# Installs what the build and the tests need and is not there yet. Safe to run again:
# with everything in place it only checks and returns.
#
#   Debian packages: the toolchain, OpenBLAS, CivetWeb, PCRE2, nlohmann json, utf8proc, GoogleTest,
#                    Google Benchmark and clang's fuzzer runtime.
#   .deps/venv:      a private Python environment (test references and the wheel installer).
#   .deps/mlx:       the mlx-cpu wheel, unpacked with `pip install --target`; CMake finds
#                    it through .deps/mlx/mlx/share/cmake.
#   .deps/openblas:  OpenBLAS from the scipy-openblas32 wheel, unpacked the same way; the
#                    programs load it at start (core/kernels/blas.cpp).
#   .deps/silero-vad: the real Silero VAD model, fetched and converted by
#                    scripts/fetch-silero-vad.sh.
#   .deps/whisper-base: the real Whisper base model (CTranslate2 and converted), fetched by
#                    scripts/fetch-whisper-base.sh.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
deps="$top/.deps"
mlx_version="0.32.4"
openblas_version="0.3.34.481.6"

debian_packages=(
  build-essential cmake pkg-config git
  clang libclang-rt-14-dev
  libopenblas-serial-dev libcivetweb-dev libpcre2-dev nlohmann-json3-dev libutf8proc-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-venv python3-pip
  curl
  espeak-ng sox
)

missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing Debian packages: ${missing[*]}"
  if [ "$(id -u)" != 0 ]; then
    echo "these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mkdir -p "$deps"
if [ ! -x "$deps/venv/bin/python" ]; then
  echo "creating $deps/venv"
  python3 -m venv "$deps/venv"
fi
py="$deps/venv/bin/python"

req="$top/scripts/requirements-test.txt"
stamp="$deps/venv/.requirements"
if ! cmp -s "$req" "$stamp"; then
  echo "installing test tools from scripts/requirements-test.txt"
  "$py" -m pip install -q --disable-pip-version-check -r "$req"
  cp "$req" "$stamp"
fi

if [ "$(cat "$deps/mlx/.version" 2>/dev/null)" != "$mlx_version" ]; then
  echo "installing mlx-cpu $mlx_version into $deps/mlx"
  rm -rf "$deps/mlx"
  "$py" -m pip install -q --disable-pip-version-check --no-deps --target "$deps/mlx" \
    "mlx-cpu==$mlx_version"
  echo "$mlx_version" > "$deps/mlx/.version"
fi

if [ "$(cat "$deps/openblas/.version" 2>/dev/null)" != "$openblas_version" ]; then
  echo "installing scipy-openblas32 $openblas_version into $deps/openblas"
  rm -rf "$deps/openblas"
  "$py" -m pip install -q --disable-pip-version-check --no-deps --target "$deps/openblas" \
    "scipy-openblas32==$openblas_version"
  echo "$openblas_version" > "$deps/openblas/.version"
fi

"$top/scripts/fetch-silero-vad.sh"
"$top/scripts/fetch-whisper-base.sh"
