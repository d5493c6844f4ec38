#!/usr/bin/env bash
# dtncall against a real qm7broker process and buscli acting as the fleet diagnostics agent
# "/QNODE/UDS": buscli prints the request, the script answers it with a canned body.
# Usage: buscli_peer_test.sh BIN_DIR MAKE_BUS_CERT
set -euo pipefail
bin=${1:?} make_cert=${2:?}
. "$(dirname "$0")/../../testkit/scratch/scratch.sh"
scratch_dir buscli-peer
work=$scratch
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; scratch_done; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log "$work"/*.out; do [ -f "$f" ] && { echo "== $f" >&2; cat "$f" >&2; }; done; exit 1; }

# Waits until the file holds the pattern (the bound only ends a hung run).
await() {
  local end=$((SECONDS + 120))
  while ((SECONDS < end)); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  fail "no '$2' in $1"
}

pki=$work/pki
"$make_cert" "$pki" broker --broker
"$make_cert" "$pki" caller --ua /SOVD/DIAG
"$make_cert" "$pki" agent --ua /QNODE/UDS
"$bin/qm7broker" --cert "$pki/broker/cert.pem" --key "$pki/broker/private.pem" --ca "$pki/ca/ca.pem" \
  --listen 127.0.0.1:0 --port-file "$work/port" --quiet > "$work/broker.log" 2>&1 &
pids+=($!)
await "$work/port" '[0-9]'
port=$(cat "$work/port")
agent=(--cert "$pki/agent/cert.pem" --key "$pki/agent/private.pem" --ca "$pki/ca/ca.pem" --url "tcp://127.0.0.1:$port")

cat > "$work/uds.json" <<'JSON'
{"configs":[{"type":"CAN","targetAddress":"0x7E0","name":"ENGINE",
  "can":{"ifname":"can0","func-addr":"0x7DF","phy-req-id":"0x7E0","phy-resp-id":"0x7E8"},
  "ecu_version":{"uds":[{"did":"0xF189"}]}}]}
JSON

# One round: dtncall ARGS while the agent answers with BODY. The agent's answer must come within
# dtncall's own 10 s, so nothing slow stands between the request and the answer: the reply-id is cut out
# with sed, and the request is checked once the answer is out.
round() {
  local body=$1; shift
  # The background shell opens (and empties) the log only when it runs: the previous round's
  # "connected" line must not be taken for this listener's.
  rm -f "$work/agent.log"
  "$bin/buscli" "${agent[@]}" listen --count 1 --timeout 120 > "$work/agent.out" 2> "$work/agent.log" &
  local listener=$!
  await "$work/agent.log" 'buscli: connected'
  "$bin/dtncall" --host 127.0.0.1 --port "$port" --cert "$pki/caller" --uds "$work/uds.json" --log -1 "$@" \
    > "$work/dtncall.out" 2> "$work/dtncall.log" &
  local caller=$!
  wait "$listener" || fail "the agent got no request"
  local id delivered=1
  id=$(sed -n 's/.*"reply-id":"\([^"]*\)".*/\1/p' "$work/agent.out")
  "$bin/buscli" "${agent[@]}" send --to ua:/SOVD/DIAG \
    --json "{\"type\":\"orvix.fleetwise-query-update\",\"reply-to\":\"$id\",\"body\":$body}" > /dev/null 2>> "$work/reply.log" \
    || delivered=0
  wait "$caller" || true
  python3 -c 'import json,sys; m=json.loads(open(sys.argv[1]).readline()); assert m["from"]==[{"ua":"/SOVD/DIAG"}], m["from"]; assert m["data"]["type"]=="orvix.fleetwise-query"' "$work/agent.out" \
    || fail "request not as expected"
  # Not delivered is only right when dtncall had already stopped waiting (and left the bus).
  [ $delivered = 1 ] || [ "$(cat "$work/dtncall.out")" = "result=-5" ] || fail "reply not delivered"
}

# One exchange: the output of dtncall ARGS, while the agent answers with BODY, must equal EXPECTED. On a
# busy machine the agent (a fresh buscli per answer) may miss dtncall's 10 s; a round that ended so
# (result=-5, no answer in time) is run again, a few times: only the answer's content decides.
exchange() {
  local body=$1 expected=$2 attempt; shift 2
  for attempt in 1 2 3 4 5; do
    round "$body" "$@"
    [ "$(cat "$work/dtncall.out")" = "result=-5" ] || break
    echo "dtncall $*: no answer within its 10 s in round $attempt" >&2
  done
  [ "$(cat "$work/dtncall.out")" = "$expected" ] || fail "dtncall $*: got '$(cat "$work/dtncall.out")', want '$expected'"
}

exchange '{"version":"SW 4.5.6","targetAddress":"0x07E0"}' $'result=0\nversion=SW 4.5.6' version 0x7E0
exchange '{"uds":{"resp":"0x59","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK","data-record":[{"phy-req-id":"0x7E0","data":"0A0B0C"}]},"targetAddress":"0x07E0"}' \
  $'result=3\nrecord 0 ta=0x07E0 name=ENGINE data=0A0B0C' read 0x7E0 2 0x09
exchange '{"error":{"error-type":"UDS_NO_RESPONSE","uds-nrc":"Unable open can port"}}' 'result=-2' version 0x7E0
echo "buscli peer: all exchanges passed"
