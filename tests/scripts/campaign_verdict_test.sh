#!/usr/bin/env bash
# The demo's verdict on its campaign, on small status files: each case names the records the server
# took, the package count, the ECU memory check and the status the verdict must end with.
# Usage: campaign_verdict_test.sh VERDICT
set -euo pipefail
verdict=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rec() {  # correlator updateState ended campaignEnded
  printf '{"kind":"report","correlator":"%s","record":{"updateState":%s,"componentState":100,"ended":%s,"campaignEnded":%s}}\n' "$@"
}
printf 'image bytes' > "$tmp/image"
printf 'image bytes and more memory' > "$tmp/same"
printf 'other bytes and more memory' > "$tmp/differs"
failures=0
check() {  # name, expected status, verdict arguments; the records on standard input
  local name=$1 want=$2 got=0
  shift 2
  cat > "$tmp/statuses"
  "$verdict" "$@" > "$tmp/out" 2>&1 || got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: status $got, not $want"; sed 's/^/  /' "$tmp/out"; failures=$((failures + 1))
  else
    echo "ok   $name ($got)$(head -n 1 "$tmp/out" | sed 's/^/: /')"
  fi
}
S=$tmp/statuses
{ rec a 252 false false; rec a 251 true false; rec b 251 true true; } | check "every package installed, campaign ended" 0 "$S" 2
{ rec a 251 true false; rec b 451 true true; } | check "one package failed" 1 "$S" 2
{ rec a 251 true false; rec b 451 true true; } | check "a failed campaign is over all the same" 0 --ended "$S" 2
{ rec a 251 true false; rec b 251 true false; } | check "the campaign's end never reached the server" 1 "$S" 2
{ rec a 251 true false; rec b 252 false false; } | check "a package still under way is not over" 1 --ended "$S" 2
{ rec a 251 true true; } | check "a package that never reported" 1 "$S" 2
: | check "no status at all" 1 "$S" 1
{ rec a 251 true true; rec e 251 true false; } | check "the ECU holds the image" 0 "$S" 2 --memory "$tmp/same" --image "$tmp/image"
{ rec a 251 true true; rec e 251 true false; } | check "the ECU's memory differs" 1 "$S" 2 --memory "$tmp/differs" --image "$tmp/image"
{ rec a 251 true true; } | check "no memory dump" 1 "$S" 1 --memory "$tmp/missing" --image "$tmp/image"
echo '{"kind":"report"' | check "an unreadable status file" 2 "$S" 1
check "a missing status file" 2 "$tmp/none" 1 < /dev/null
[ "$failures" = 0 ]
