#!/bin/sh
# Fails when the daemon holds code of the engine's recording stand-in: a symbol that the stand-in's
# library defines and the engine's library does not.
# Usage: check_no_standin.sh DAEMON STANDIN_LIBRARY ENGINE_LIBRARY
set -eu
daemon=$1 standin=$2 engine=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
defined() { nm --defined-only -g "$1" 2>/dev/null | awk 'NF >= 3 && $2 ~ /^[TDBR]$/ { print $3 }' | sort -u; }
defined "$standin" > "$tmp/standin"
defined "$engine" > "$tmp/engine"
comm -23 "$tmp/standin" "$tmp/engine" > "$tmp/own"
[ -s "$tmp/own" ] || { echo "no symbols of the stand-in's own found in $standin"; exit 2; }
nm -g "$daemon" | awk 'NF >= 3 { print $3 }' | sort -u > "$tmp/daemon"
found=$(comm -12 "$tmp/own" "$tmp/daemon")
if [ -n "$found" ]; then
    echo "the daemon holds the engine stand-in's symbols:"
    echo "$found" | c++filt | head -20
    exit 1
fi
echo "no stand-in symbol among the daemon's ($(wc -l < "$tmp/own") checked)"
