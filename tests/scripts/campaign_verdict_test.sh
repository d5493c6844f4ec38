#!/usr/bin/env bash
# The demo's verdict on its campaign, on small status files: each case names the records the server
# took, the package count, the ECU memory check, the status the verdict must end with and what its
# first line must say (a one-line verdict either way; --ended answers by its status alone).
# Usage: campaign_verdict_test.sh VERDICT
set -euo pipefail
verdict=$1
. "$(dirname "$0")/../../testkit/scratch/scratch.sh"
scratch_dir campaign-verdict
tmp=$scratch
trap scratch_done EXIT
rec() {  # correlator updateState ended campaignEnded
  printf '{"kind":"report","correlator":"%s","record":{"updateState":%s,"componentState":100,"ended":%s,"campaignEnded":%s}}\n' "$@"
}
printf 'image bytes' > "$tmp/image"
printf 'image bytes and more memory' > "$tmp/same"
printf 'other bytes and more memory' > "$tmp/differs"
failures=0
check() {  # name, expected status, expected first line (passed, failed, none, error), verdict arguments;
           # the records on standard input
  local name=$1 want=$2 first=$3 got=0 line
  shift 3
  cat > "$tmp/statuses"
  "$verdict" "$@" > "$tmp/out" 2> "$tmp/err" || got=$?
  line=$(head -n 1 "$tmp/out")
  local says=none
  case $line in
    "campaign-verdict: passed: "*) says=passed ;;
    "campaign-verdict: failed: "*) says=failed ;;
    ?*) says="'$line'" ;;
  esac
  [ "$says" = none ] && [ -s "$tmp/err" ] && says=error
  if [ "$got" != "$want" ] || [ "$says" != "$first" ]; then
    echo "FAIL $name: status $got, not $want; first line $says, not $first"
    sed 's/^/  /' "$tmp/out" "$tmp/err"; failures=$((failures + 1))
  else
    echo "ok   $name ($got)$(cat "$tmp/out" "$tmp/err" | head -n 1 | sed 's/^/: /')"
  fi
}
S=$tmp/statuses
{ rec a 252 false false; rec a 251 true false; rec b 251 true true; } | check "every package installed, campaign ended" 0 passed "$S" 2
{ rec a 251 true false; rec b 451 true true; } | check "one package failed" 1 failed "$S" 2
{ rec a 251 true false; rec b 451 true true; } | check "a failed campaign is over all the same" 0 none --ended "$S" 2
{ rec a 251 true false; rec b 251 true false; } | check "the campaign's end never reached the server" 1 failed "$S" 2
{ rec a 251 true false; rec b 252 false false; } | check "a package still under way is not over" 1 none --ended "$S" 2
{ rec a 251 true true; } | check "a package that never reported" 1 failed "$S" 2
: | check "no status at all" 1 failed "$S" 1
{ rec a 251 true true; rec e 251 true false; } | check "the ECU holds the image" 0 passed "$S" 2 --memory "$tmp/same" --image "$tmp/image"
{ rec a 251 true true; rec e 251 true false; } | check "the ECU's memory differs" 1 failed "$S" 2 --memory "$tmp/differs" --image "$tmp/image"
{ rec a 251 true true; } | check "no memory dump" 1 failed "$S" 1 --memory "$tmp/missing" --image "$tmp/image"
echo '{"kind":"report"' | check "an unreadable status file" 2 error "$S" 1
check "a missing status file" 2 error "$tmp/none" 1 < /dev/null
[ "$failures" = 0 ]
