#!/bin/sh
# Checks the direction of the daemon's folders: no file of a folder of src/ includes a header of a
# folder above it (core <- tree <- crypto <- runtime <- session <- engine). Headers are named by their
# folder ("tree/tree.h", also in <>); a name relative to the including file ("../session/x.h") counts
# too.
# Usage: check_layout.sh <nodeagentd/src>; prints each offending line and exits 1 when there is one.
set -eu
src=$(cd "${1:?usage: check_layout.sh <src directory>}" && pwd)
order="core tree crypto runtime session engine"

cd "$src"
files=$(for folder in $order; do
    if [ -d "$folder" ]; then
        find "$folder" -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.inc' \) | sort
    fi
done)
[ -n "$files" ] || { echo "no sources under $src"; exit 1; }

# shellcheck disable=SC2086
grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' $files | awk -v order="$order" -v src="$src" '
BEGIN { n = split(order, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i }
{
    file = $0; sub(/:.*/, "", file)
    rest = substr($0, length(file) + 2)
    line = rest; sub(/:.*/, "", line)
    name = rest; sub(/^[^"<]*["<]/, "", name); sub(/[">].*/, "", name)
    own = file; sub(/\/.*/, "", own)
    if (name ~ /^\.\.?\//) {
        # Relative to the including file: resolve "." and ".." against its directory.
        dir = file; sub(/\/[^\/]*$/, "", dir)
        m = split(src "/" dir "/" name, parts, "/"); k = 0
        for (i = 1; i <= m; i++) {
            if (parts[i] == "." || parts[i] == "") continue
            if (parts[i] == "..") { if (k > 0) k--; continue }
            out[++k] = parts[i]
        }
        path = ""
        for (i = 1; i <= k; i++) path = path "/" out[i]
        target = ""
        if (index(path, src "/") == 1) { target = substr(path, length(src) + 2); sub(/\/.*/, "", target) }
    } else if (name ~ /\//) {
        target = name; sub(/\/.*/, "", target)
    } else {
        target = ""  # a header beside the file: its own folder
    }
    if (target in rank && rank[target] > rank[own]) {
        printf "%s:%s: %s includes \"%s\" of the higher folder %s\n", file, line, own, name, target
        bad = 1
    }
}
END { exit bad }
' && echo "layout direction: ok ($order)"
