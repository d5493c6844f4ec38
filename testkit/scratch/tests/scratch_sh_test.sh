#!/usr/bin/env bash
# scratch.sh and can-netns: a scratch directory goes however the script ends (a failure, a signal, a kill
# of the whole process tree at once as a time limit does); with scratch_keep (can-netns --keep) it stays.
# Usage: scratch_sh_test.sh SCRATCH_SH [CAN_NETNS]
set -uo pipefail
scratch_sh=${1:?} can_netns=${2:-}
fail=0
note=$(mktemp)
trap 'rm -f "$note"' EXIT

# Waits until the path is gone (the bound only ends a hung watcher).
gone() { local end=$((SECONDS + 120)); while [ -e "$1" ] && ((SECONDS < end)); do sleep 0.05; done; [ ! -e "$1" ]; }

check() {  # name, whether the directory stays (yes/no), the script's body after scratch_dir
  local name=$1 stays=$2 body=$3 dir
  : > "$note"
  setsid bash -c ". '$scratch_sh'; scratch_dir scratch-sh-test; echo \"\$scratch\" > '$note'; touch \"\$scratch/f\"; $body" \
    >/dev/null 2>&1 &
  local pid=$!
  local end=$((SECONDS + 120))
  while [ ! -s "$note" ] && ((SECONDS < end)); do sleep 0.05; done
  dir=$(cat "$note")
  [ "$name" = "tree killed" ] && { sleep 0.2; kill -KILL -- "-$pid" 2>/dev/null; }
  wait "$pid" 2>/dev/null
  if [ -z "$dir" ]; then echo "FAIL $name: no directory"; fail=1; return; fi
  if [ "$stays" = yes ]; then
    if [ -e "$dir/f" ]; then echo "ok   $name: kept"; rm -rf "$dir"; else echo "FAIL $name: gone"; fail=1; fi
  elif gone "$dir"; then echo "ok   $name: gone"
  else echo "FAIL $name: $dir left"; rm -rf "$dir"; fail=1
  fi
}
check "done"           no  'trap scratch_done EXIT'
check "failure"        no  'trap scratch_done EXIT; exit 3'
check "SIGTERM"        no  'trap scratch_done EXIT; kill -TERM $$; sleep 5'
check "SIGKILL"        no  'trap scratch_done EXIT; kill -KILL $$'
check "tree killed"    no  'trap scratch_done EXIT; sleep 60 & wait'
check "no trap at all" no  'true'
check "kept"           yes 'scratch_keep'

if [ -n "$can_netns" ]; then
  # can-netns's own directory: gone after a command that fails (it used to stay) and after a kill of the
  # wrapper's whole process tree at once (as a time limit does); kept with --keep.
  for how in fail kill keep; do
    : > "$note"
    args=() cmd="echo \$CAN_TEST_DIR > '$note'; exit 4"
    [ $how = keep ] && args=(--keep)
    [ $how = kill ] && cmd="echo \$CAN_TEST_DIR > '$note'; sleep 60"
    setsid "$can_netns" --trace none "${args[@]}" -- bash -c "$cmd" >/dev/null 2>&1 &
    pid=$!
    end=$((SECONDS + 120))
    while [ ! -s "$note" ] && ((SECONDS < end)); do sleep 0.05; done
    [ $how = kill ] && kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    dir=$(cat "$note")
    if [ -z "$dir" ]; then echo "FAIL can-netns $how: no directory"; fail=1; continue; fi
    if [ $how = keep ]; then
      if [ -d "$dir" ]; then echo "ok   can-netns $how: kept"; rm -rf "$dir"; else echo "FAIL can-netns $how: gone"; fail=1; fi
    elif gone "$dir"; then echo "ok   can-netns $how: gone"
    else echo "FAIL can-netns $how: $dir left"; rm -rf "$dir"; fail=1
    fi
  done
fi
exit $fail
