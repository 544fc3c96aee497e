#!/usr/bin/env bash
# The whole suite once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer: ctest on the instrumented binaries, then pytest
# with the instrumented extension in front of the venv's copy. Expects the
# venv of scripts/setup.sh. Any sanitizer report fails the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

build="${KORVANE_ASAN_BUILD_DIR:-build/asan}"
python="$root/.venv/bin/python"
jobs="${KORVANE_BUILD_JOBS:-$(nproc)}"
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# With the sanitizers g++ no longer links --as-needed by default: the
# extension would then name every library of the core itself and miss
# pyarrow's, which only the core's run path finds.
link="-fsanitize=address,undefined -Wl,--as-needed"

# -O1 keeps the instrumented build and its run short; the tests pass the
# same way at any level.
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link" -DCMAKE_SHARED_LINKER_FLAGS="$link" -DCMAKE_MODULE_LINKER_FLAGS="$link" \
  -DKORVANE_TESTING=ON -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build" -j "$jobs"

# The extension as the wheel lays it out, beside the venv's pyarrow that its
# run path names.
site="$root/$build/site"
rm -rf "$site"
mkdir -p "$site"
cmake --install "$build" --component runtime --prefix "$site" >/dev/null
cmake --install "$build" --component testing --prefix "$site" >/dev/null
cp -r python/korvane/. "$site/korvane/"
venv_site="$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
ln -sfn "$venv_site/pyarrow" "$site/pyarrow"

export ASAN_OPTIONS="abort_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitize.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The tools the tests drive come from this build too: a plain binary under
# the preloaded runtime is neither checked nor reliable.
source "$root/scripts/test_tools.sh"
export_test_tools "$build"

status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=1
# The interpreter is not instrumented: the runtime comes in first by preload,
# with libstdc++ beside it so that it finds the C++ throw it wraps, and its
# leak check is off because CPython keeps much of its memory to the end on
# purpose.
preload="$(${CXX:-g++} -print-file-name=libasan.so) $(${CXX:-g++} -print-file-name=libstdc++.so)"
# Reports go to files and are shown at the end: a report aborts the
# process that makes it (which fails the run), and one that aborts the
# interpreter while pytest holds its standard error would be lost with it.
reports="$root/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
PYTHONPATH="$site" LD_PRELOAD="$preload" ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0:log_path=$reports/asan" \
  UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan" \
  "$python" -m pytest -q -p no:cacheprovider tests "$@" || status=1
for report in "$reports"/*; do
  [ -e "$report" ] || continue
  echo "--- sanitizer report $report"
  cat "$report"
done
exit $status
