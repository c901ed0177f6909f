#!/usr/bin/env bash
# Applies .clang-format to every tracked C++ source except the generated
# Unicode tables (their generator owns their layout).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.h' '*.cc' | grep -v -e 'unicode_tables\.cc$' | xargs clang-format -i
