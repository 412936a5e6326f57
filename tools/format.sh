#!/usr/bin/env bash
# Formats every C++ source, test and benchmark file with the committed .clang-format; files written by a
# generator (tools/gen_*.py, golden tables) are left as generated.  --check changes nothing: it reports
# what would change and fails when anything would.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.inc' |
    grep -v -E '^decoder/mpeg_tables\.(cpp|h)$|^spatial/pair_tables_data\.cpp$|golden_[a-z_]*\.inc$')
# An empty list would let clang-format read stdin and pass having checked nothing.
if [ ${#files[@]} -eq 0 ]; then
    echo "format.sh: no files listed (a git checkout and git are needed)" >&2
    exit 1
fi
if [ "${1:-}" = --check ]; then
    exec clang-format --style=file --dry-run --Werror "${files[@]}"
fi
clang-format -i --style=file "${files[@]}"
