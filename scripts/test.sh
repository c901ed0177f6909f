#!/usr/bin/env bash
# Installs what the tests need and runs every test: the engine's GoogleTest
# suite (plain and under AddressSanitizer + UndefinedBehaviorSanitizer), the
# Python tests against the freshly installed extension (with the out-of-core
# files, local Spark and Dask runners), then the binding's
# hostile-input and interrupt tests against a sanitizer build of the modules.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON="${PYTHON:-python3}"
JOBS="${JOBS:-2}"

# GoogleTest comes from Debian's libgtest-dev; the HTML report tests open the
# page in Debian's headless chromium; the Spark runner's tests start a local
# Spark, which needs Debian's Java 17 runtime (or the release's default one
# where 17 is gone).
NEED_APT=()
NEED_JAVA=0
if ! [ -e /usr/include/gtest/gtest.h ]; then NEED_APT+=(libgtest-dev); fi
if ! command -v chromium >/dev/null 2>&1; then NEED_APT+=(chromium); fi
if ! command -v java >/dev/null 2>&1; then NEED_JAVA=1; fi
if [ "${#NEED_APT[@]}" -gt 0 ] || [ "$NEED_JAVA" = 1 ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  if [ "$NEED_JAVA" = 1 ]; then
    if apt-cache show openjdk-17-jre-headless >/dev/null 2>&1; then
      NEED_APT+=(openjdk-17-jre-headless)
    else
      NEED_APT+=(default-jre-headless)
    fi
  fi
  echo "== installing ${NEED_APT[*]}"
  $SUDO apt-get install -y -qq "${NEED_APT[@]}" >/dev/null
fi
if [ -z "${JAVA_HOME:-}" ] && command -v java >/dev/null 2>&1; then
  JAVA_HOME="$(dirname "$(dirname "$(readlink -f "$(command -v java)")")")"
  export JAVA_HOME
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
# The same build makes the Python modules with the sanitizers too, for the
# binding tests further down.
INTERPRETER="$("$PYTHON" -c 'import sys; print(sys.executable)')"
cmake -S . -B build/asan -G Ninja -DQEV_BUILD_PYTHON=ON -DQEV_BUILD_TESTS=ON -DQEV_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$INTERPRETER" >/dev/null
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$JOBS" --output-on-failure

echo "== type checks (mypy --strict on the package, the examples and the typed test file)"
MYPYPATH=python "$PYTHON" -m mypy --strict python/qev_vetra examples/validate_example.py tests/python/test_package_typed.py

echo "== python tests"
# Run from a neutral directory so the installed module is the one imported.
(cd tests/python && "$PYTHON" -m pytest -q -p no:cacheprovider .)

echo "== binding tests against the sanitizer build of the modules"
# The interpreter is not instrumented: the sanitizer runtime is preloaded into
# it (with the C++ runtime, whose exception entry points the sanitizer must
# find at start-up), CPython's own allocator is switched off so that every
# object lives in checked memory, and leak checking is off (CPython keeps
# objects until exit). The memory-cap tests stay out: the sanitizer needs
# terabytes of address space.
CXX_USED="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/asan/CMakeCache.txt)"
ASAN_RUNTIME="$("$CXX_USED" -print-file-name=libasan.so)"
if ! [ -e "$ASAN_RUNTIME" ]; then
  ASAN_RUNTIME="$("$CXX_USED" -print-file-name=libclang_rt.asan-x86_64.so)"
fi
CXX_RUNTIME="$("$CXX_USED" -print-file-name=libstdc++.so)"
if ! [ -e "$CXX_RUNTIME" ]; then CXX_RUNTIME=libstdc++.so.6; fi
(
  cd tests/python
  export LD_PRELOAD="$ASAN_RUNTIME $CXX_RUNTIME" ASAN_OPTIONS=detect_leaks=0
  export UBSAN_OPTIONS=print_stacktrace=1
  export PYTHONMALLOC=malloc PYTHONPATH="$PWD/../../build/asan:$PWD/../../python"
  "$INTERPRETER" -c 'import _qev_vetra; assert "/build/asan/" in _qev_vetra.__file__'
  "$INTERPRETER" -m pytest -q -p no:cacheprovider test_hostile_inputs.py test_interrupts.py \
    test_binding.py test_streaming.py test_lineage.py test_state_accumulator.py \
    test_state_judge_hostile.py
)
