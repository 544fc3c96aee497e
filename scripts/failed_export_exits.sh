#!/usr/bin/env bash
# The long run of tests/test_failed_export_exit.py (not part of CI, whose
# suite runs 24 of each): a CSV or JSON export that fails with batches still
# queued, then an exit right after it, through korvane_query_writers_tool and
# through Client, each in fresh processes, RUNS times (300 unless given).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/test_tools.sh
export_test_tools build/cp313
KORVANE_FAILED_EXPORT_RUNS="${1:-300}" .venv/bin/python -m pytest -q tests/test_failed_export_exit.py
