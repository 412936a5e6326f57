#!/usr/bin/env bash
# Makes docs/kvconverter.png: the window converting, animation and progress text, on an Xvfb display.
# Usage: tools/make_gui_screenshot.sh [build folder]   (default: build; the target gui_screenshot)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target gui_screenshot
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 640x480x24" \
  "$build/tests/gui/gui_screenshot" docs/kvconverter.png tests/data/cbr128_js.mp3
