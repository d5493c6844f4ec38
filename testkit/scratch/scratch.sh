# Sourced by test scripts (bash): a scratch directory that goes when the script ends, however it ends.
# A time limit (CTest's kills the whole process tree at once) runs no EXIT trap, so a watcher outside
# that tree and session waits for the end of a pipe that only the script and what it started hold, and
# then removes the directory. scratch_done removes it at once and releases the watcher, scratch_keep
# only releases the watcher.
#
#   . "$top/testkit/scratch/scratch.sh"
#   scratch_dir my-test          # $scratch: ${TMPDIR:-/tmp}/my-test.XXXXXX
#   trap scratch_done EXIT

scratch_dir() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/${1:-scratch}.XXXXXX")
  # The watcher reads one byte: one means the script took care of the directory, none (the end of the
  # pipe) that it is gone without a word.
  exec {scratch_fd}> >(exec setsid -f sh -c 'if [ -z "$(head -c 1)" ]; then rm -rf -- "$1"; fi' sh "$scratch" \
                         >/dev/null 2>&1)
}

# Removes the scratch directory and lets the watcher go.
scratch_done() {
  [ -n "${scratch:-}" ] || return 0
  rm -rf -- "$scratch"
  scratch=''
  scratch_keep
}

# Leaves the scratch directory where it is and lets the watcher go.
scratch_keep() {
  [ -n "${scratch_fd:-}" ] || return 0
  printf d >&"$scratch_fd" 2>/dev/null || true
  exec {scratch_fd}>&-
  scratch_fd=''
}
