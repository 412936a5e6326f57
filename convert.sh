#!/usr/bin/env bash
# Converts one MP3 file with kvencode: ./convert.sh [input.mp3 [output.mp3]]
# Without an input it converts the bundled sample into ./sample_KV.mp3.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bash "$here/tools/deps.sh" build
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$here/build" -j "$(nproc)" --target kvencode
if [ $# -eq 0 ]; then
  exec "$here/build/cli/kvencode" -if "$here/tests/data/sample.mp3" -of sample_KV.mp3
elif [ $# -eq 1 ]; then
  exec "$here/build/cli/kvencode" -if "$1"
else
  exec "$here/build/cli/kvencode" -if "$1" -of "$2"
fi
