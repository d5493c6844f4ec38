#!/usr/bin/env bash
# treeforge refuses a tree root that does not exist (a mistyped path must not make a stray tree);
# -p creates it for a write. Usage: missing_root_test.sh TREEFORGE
set -uo pipefail
tf=$1
. "$(dirname "$0")/../../../testkit/scratch/scratch.sh"
scratch_dir treeforge-root
work=$scratch
trap scratch_done EXIT
fail=0
expect() {  # description, condition...
  local what=$1; shift
  "$@" || { echo "FAIL: $what"; fail=1; }
}

err=$("$tf" -t "$work/typo/tree" -W DevInfo/DevId -T chr -V x 2>&1); rc=$?
expect "write to a missing root ends with status 1 (got $rc)" [ "$rc" = 1 ]
expect "the refusal names the root and -p: $err" grep -q "tree root $work/typo/tree: No such file or directory (-p creates it)" <<<"$err"
expect "nothing was created" [ ! -e "$work/typo" ]

err=$("$tf" -t "$work/typo/tree" -W DevInfo/DevId -c 2>&1); rc=$?
expect "read from a missing root ends with status 1 (got $rc)" [ "$rc" = 1 ]
expect "nothing was created by a read" [ ! -e "$work/typo" ]

"$tf" -t "$work/new/tree" -p -W DevInfo/DevId -T chr -V x >/dev/null 2>&1; rc=$?
expect "-p writes into a new root (got $rc)" [ "$rc" = 0 ]
expect "the new root is the owner's only" [ "$(stat -c %a "$work/new/tree" 2>/dev/null)" = 700 ]
expect "the value is there" [ "$("$tf" -t "$work/new/tree" -W DevInfo/DevId -c 2>/dev/null)" = x ]

"$tf" -t "$work/new/tree" -W DevInfo/Other -T chr -V y >/dev/null 2>&1; rc=$?
expect "an existing root needs no -p (got $rc)" [ "$rc" = 0 ]
exit $fail
