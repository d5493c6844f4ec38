#!/usr/bin/env bash
# Files an operator names on a command line: a FIFO, a device and a huge (sparse) file are refused at
# once with a clear error, by every tool that reads one (logtool -L, buscli and qm7broker --cert/--key/
# --ca, treeforge -V - from standard input).
# Usage: operator_files_test.sh LOGTOOL BUSCLI QM7BROKER TREEFORGE MAKE_BUS_CERT
set -uo pipefail
logtool=$1 buscli=$2 broker=$3 treeforge=$4 make_cert=$5
. "$(dirname "$0")/../../testkit/scratch/scratch.sh"
scratch_dir operator-files
work=$scratch
writer=
cleanup() { [ -n "$writer" ] && kill "$writer" 2>/dev/null; scratch_done; }
trap cleanup EXIT
fail=0
"$make_cert" "$work/certs" broker --broker >/dev/null && "$make_cert" "$work/certs" cli --ua /TEST/cli >/dev/null ||
  { echo "FAIL: no certificates"; exit 1; }
c=$work/certs
mkfifo "$work/fifo"
truncate -s 3G "$work/big"
mkdir -m 700 "$work/tree"

# Each tool with the file in the place named; the file stands for $F. Deadline: a hang is a failure.
run() {  # file, command...
  local file=$1; shift
  local cmd=("${@//\$F/$file}")
  timeout 20 "${cmd[@]}" </dev/null >"$work/out" 2>&1
}
cases=(
  # tool                      expected text                 command ($F: the file)
  "logtool -L|Error reading \$F: %s|$logtool -L \$F"
  "buscli --cert|cannot read the certificate, key or CA file: \$F: %s|$buscli --cert \$F --key $c/cli/private.pem --ca $c/ca/ca.pem listen --timeout 1"
  "buscli --key|cannot read the certificate, key or CA file: \$F: %s|$buscli --cert $c/cli/cert.pem --key \$F --ca $c/ca/ca.pem listen --timeout 1"
  "buscli --ca|cannot read the certificate, key or CA file: \$F: %s|$buscli --cert $c/cli/cert.pem --key $c/cli/private.pem --ca \$F listen --timeout 1"
  "qm7broker --cert|qm7broker: \$F: %s|$broker --cert \$F --key $c/broker/private.pem --ca $c/ca/ca.pem --listen 127.0.0.1:0"
  "qm7broker --key|qm7broker: \$F: %s|$broker --cert $c/broker/cert.pem --key \$F --ca $c/ca/ca.pem --listen 127.0.0.1:0"
  "qm7broker --ca|qm7broker: \$F: %s|$broker --cert $c/broker/cert.pem --key $c/broker/private.pem --ca \$F --listen 127.0.0.1:0"
)
for row in "${cases[@]}"; do
  IFS='|' read -r tool want cmd <<<"$row"
  for file in "$work/fifo" /dev/zero "$work/big"; do
    reason="not a regular file"
    [ "$file" = "$work/big" ] && reason="file too large"
    text=${want//\$F/$file}
    text=${text//%s/$reason}
    # shellcheck disable=SC2086
    run "$file" $cmd; rc=$?
    if [ "$rc" = 124 ]; then
      echo "FAIL: $tool on $file hangs"; fail=1
    elif ! grep -qF -- "$text" "$work/out"; then
      echo "FAIL: $tool on $file (status $rc) does not say \"$text\":"; sed 's/^/  /' "$work/out" | head -5; fail=1
    fi
  done
done

# treeforge -V -: standard input is the value, bounded by the largest value a node may hold.
tf_stdin() {  # description, then standard input from the redirection the caller sets up
  local what=$1 rc
  timeout 20 "$treeforge" -t "$work/tree" -W DevInfo/Ext/Big -T bin -V - >"$work/out" 2>&1; rc=$?
  if [ "$rc" = 124 ]; then
    echo "FAIL: treeforge -V - from $what hangs"; fail=1
  elif [ "$rc" != 1 ] || ! grep -q "standard input is larger than a node value may be (16777216 bytes)" "$work/out"; then
    echo "FAIL: treeforge -V - from $what (status $rc):"; sed 's/^/  /' "$work/out" | head -5; fail=1
  fi
}
tf_stdin /dev/zero </dev/zero
tf_stdin "a 3 GiB file" <"$work/big"
cat /dev/zero >"$work/fifo" 2>/dev/null & writer=$!
tf_stdin "an endless FIFO" <"$work/fifo"
kill "$writer" 2>/dev/null; wait "$writer" 2>/dev/null; writer=
[ -e "$work/tree/DevInfo/Ext/Big" ] && { echo "FAIL: treeforge wrote a node from a refused input"; fail=1; }
printf 'small value' | "$treeforge" -t "$work/tree" -W DevInfo/Ext/Small -T chr -V - >/dev/null 2>&1 &&
  [ "$("$treeforge" -t "$work/tree" -W DevInfo/Ext/Small -c 2>/dev/null)" = "small value" ] ||
  { echo "FAIL: treeforge no longer takes a small value from standard input"; fail=1; }
exit $fail
