#!/usr/bin/env bash
# The long run of tests/test_export_differential.py (the suite runs its first
# 8 seeds): SEEDS random results (4000 unless given) from FIRST (8 unless
# given), each exported to the four formats on the workers and on one thread
# and read back by Python's csv and json, DuckDB, polars and pyarrow.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/test_tools.sh
export_test_tools build/cp313
KORVANE_DIFFERENTIAL_SEEDS="${1:-4000}" KORVANE_DIFFERENTIAL_FIRST_SEED="${2:-8}" \
  .venv/bin/python -m pytest -q -p no:randomly tests/test_export_differential.py
