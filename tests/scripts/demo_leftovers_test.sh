#!/usr/bin/env bash
# What the demo leaves behind. An unknown DEMO_BREAK is refused with the reason before anything is made
# (no temporary directory); a run that fails before the campaign's verdict replaces an earlier run's
# summary (BUILD_DIR/demo/verdict.txt) with the step it failed at, and leaves no temporary directory.
# The build directory is a stand-in: its broker only writes a port file and no other program exists,
# so the demo fails at step 3 (the first treeforge).
# Usage: demo_leftovers_test.sh DEMO
set -euo pipefail
demo=$1
. "$(dirname "$0")/../../testkit/scratch/scratch.sh"
scratch_dir demo-leftovers
trap scratch_done EXIT
tmp=$scratch build=$scratch/build temp=$scratch/temp
mkdir -p "$build/bin" "$build/demo" "$temp"
cat > "$build/bin/qm7broker" <<'SH'
#!/bin/sh
while [ $# -gt 0 ]; do [ "$1" = --port-file ] && echo 1 > "$2"; shift; done
SH
chmod +x "$build/bin/qm7broker"
echo "campaign-verdict: passed: 3 of 3 packages installed, the campaign ended" > "$build/demo/verdict.txt"
failures=0
check() {  # what, condition...
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; sed 's/^/  /' "$tmp/out" | tail -n 5; failures=$((failures + 1)); fi
}
empty() { [ -z "$(ls -A "$1")" ]; }
lacks() { ! grep -qF "$1" "$2"; }

status=0
DEMO_BREAK=x TMPDIR=$temp "$demo" "$build" > "$tmp/out" 2>&1 || status=$?
check "an unknown DEMO_BREAK ends the demo with status 2 (got $status)" test "$status" = 2
check "and says why" grep -qxF "demo: unknown DEMO_BREAK value 'x': use dependency or leave it unset" "$tmp/out"
check "before it made a temporary directory" empty "$temp"

status=0
TMPDIR=$temp "$demo" "$build" > "$tmp/out" 2>&1 || status=$?
check "a run without its programs fails (status $status)" test "$status" != 0
check "its summary is no earlier run's" lacks passed "$build/demo/verdict.txt"
check "its summary names the step it failed at" grep -q "^demo: failed at step 3, " "$build/demo/verdict.txt"
check "it leaves no temporary directory" empty "$temp"
echo "$((7 - failures)) passed, $failures failed"
[ "$failures" = 0 ]
