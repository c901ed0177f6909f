#!/usr/bin/env bash
# Installs what the tests need and runs every test: the engine's GoogleTest
# suite (plain and under AddressSanitizer + UndefinedBehaviorSanitizer), then
# the Python tests against the freshly installed extension.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON="${PYTHON:-python3}"
JOBS="${JOBS:-2}"

# GoogleTest comes from Debian's libgtest-dev.
if ! [ -e /usr/include/gtest/gtest.h ]; then
  echo "== installing libgtest-dev"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq libgtest-dev >/dev/null
fi

echo "== installing the package and test requirements"
"$PYTHON" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.9" "numpy>=1.25" \
  cmake ninja
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation ".[test]"

echo "== engine tests"
cmake -S . -B build/ctest -G Ninja -DQEV_BUILD_PYTHON=OFF -DQEV_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/ctest -j "$JOBS"
ctest --test-dir build/ctest -j "$JOBS" --output-on-failure

echo "== engine tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DQEV_BUILD_PYTHON=OFF -DQEV_BUILD_TESTS=ON -DQEV_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$JOBS" --output-on-failure

echo "== type checks (mypy --strict on the examples and the typed test file)"
MYPYPATH=python "$PYTHON" -m mypy --strict examples/validate_example.py tests/python/test_package_typed.py

echo "== python tests"
# Run from a neutral directory so the installed module is the one imported.
(cd tests/python && "$PYTHON" -m pytest -q -p no:cacheprovider .)
