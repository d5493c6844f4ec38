#!/usr/bin/env bash
# can-netns's own command line: -h prints the usage, unknown options and missing values are refused
# before any namespace is made. Usage: netns_usage_test.sh CAN_NETNS
set -uo pipefail
wrapper=$1
fail=0
check() {  # expected status, text expected in the output, arguments...
  local want=$1 text=$2; shift 2
  local out rc
  out=$("$wrapper" "$@" 2>&1); rc=$?
  if [ "$rc" != "$want" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAIL: can-netns $* -> status $rc (want $want), output:"; echo "$out"; fail=1
  fi
}
check 0 "usage: can-netns" -h
check 0 "usage: can-netns" --help
check 2 "unknown option -x" -x true
check 2 "unknown option --bogus" --iface can1 --bogus true
check 2 "--iface needs a value" --iface
check 2 "no command" --keep
# -h is an option only before the command: after it, it belongs to the command.
check 0 "" -- true -h
exit $fail
