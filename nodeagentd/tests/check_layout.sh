#!/bin/sh
# Checks the direction of the daemon's folders: no file of a folder of src/ includes a header of a
# folder above it (core <- tree <- crypto <- runtime <- session <- engine). Headers are named by their
# folder ("tree/tree.h"); a name relative to the including file ("../session/x.h", "x.h") counts too.
# Usage: check_layout.sh <nodeagentd/src>; prints each offending line and exits 1 when there is one.
set -eu
src=$(cd "${1:?usage: check_layout.sh <src directory>}" && pwd)
order="core tree crypto runtime session engine"

rank() {
    i=0
    for f in $order; do
        [ "$f" = "$1" ] && { echo $i; return; }
        i=$((i + 1))
    done
    echo -1
}

# The folder below src/ that the header `name`, included by `file`, lies in; empty when none.
folder_of() {
    file=$1 name=$2
    dir=$(dirname "$file")
    if [ -e "$dir/$name" ]; then
        target=$(cd "$(dirname "$dir/$name")" && pwd)
        case "$target/" in
            "$src"/*) target=${target#"$src"/}; echo "${target%%/*}" ;;
        esac
    else
        case "$name" in */*) echo "${name%%/*}" ;; esac
    fi
}

violations=$(
    for folder in $order; do
        [ -d "$src/$folder" ] || continue
    own=$(rank "$folder")
        grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' \
             --include='*.c' --include='*.cpp' --include='*.h' --include='*.hpp' --include='*.inc' \
             "$src/$folder" | sort |
        while IFS= read -r hit; do
            file=${hit%%:*}
            rest=${hit#*:}
            name=$(printf '%s\n' "$rest" | sed 's/^[^"]*"\([^"]*\)".*/\1/')
            target=$(folder_of "$file" "$name")
            [ -n "$target" ] || continue
            if [ "$(rank "$target")" -gt "$own" ]; then
                echo "${file#"$src"/}:${rest%%:*}: $folder includes \"$name\" of the higher folder $target"
            fi
        done
    done
)
if [ -n "$violations" ]; then
    printf '%s\n' "$violations"
    exit 1
fi
echo "layout direction: ok ($order)"
