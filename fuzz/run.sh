#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a fixed time. Exits
# non-zero on any crash, leak or sanitizer report.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${KORVANE_FUZZ_BUILD_DIR:-$here/../build/fuzz}"
seconds="${KORVANE_FUZZ_SECONDS:-30}"

cmake -S "$here" -B "$build" -G Ninja \
  -DKORVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="${KORVANE_FUZZ_CXX:-clang++-14}" \
  -DPython3_EXECUTABLE="${KORVANE_FUZZ_PYTHON:-$here/../.venv/bin/python}" >/dev/null
cmake --build "$build"

# The IPC decoders' seeds are streams pyarrow writes, made afresh each run.
rm -rf "$build/seeds"
"${KORVANE_FUZZ_PYTHON:-$here/../.venv/bin/python}" "$here/ipc_seeds.py" "$build/seeds"

status=0
for target in envelope load_table sql flight_data ipc_stream; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  seeds="$here/corpus/$target"
  [ -d "$seeds" ] || seeds="$build/seeds/$target"
  echo "fuzzing $target for ${seconds}s"
  # New inputs go to the scratch corpus; the seeds stay as they are.
  if ! "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/$target-" \
      "$corpus" "$seeds" 2>"$build/$target.log"; then
    tail -n 60 "$build/$target.log"
    echo "fuzz target $target failed; see $build/$target.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$build/$target.log" || true
  fi
done
exit $status
