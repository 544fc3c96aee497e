# Sourced by test.sh and sanitize.sh: the test-only tools that the pytest
# suites drive, taken from the build directory named as the first argument
# (relative to the project root). Without these variables the tests take the
# tools of the build whose testing component is installed beside the package
# (tests/built_tools.py); setting them makes each script's choice explicit.
#   korvane_project_tool        the archive and encryption tests
#   korvane_query_writers_tool  the result-file read-back tests
#   korvane_vantrel_tool        the vantrel client against the test relay and node
#   korvane_vantrel_peer        the native relay and node for long streams
#   korvane_planted_stamp/size  query libraries the core must refuse
export_test_tools() {
  local build="$root/$1/tests/cpp"
  export KORVANE_PROJECT_TOOL="$build/project/korvane_project_tool"
  export KORVANE_QUERY_WRITERS_TOOL="$build/exports/korvane_query_writers_tool"
  export KORVANE_VANTREL_TOOL="$build/vantrel/korvane_vantrel_tool"
  export KORVANE_VANTREL_PEER="$build/vantrel/korvane_vantrel_peer"
  export KORVANE_PLANTED_STAMP="$build/query/libkorvane_planted_stamp.so"
  export KORVANE_PLANTED_SIZE="$build/query/libkorvane_planted_size.so"
}
