# Sourced by the CI scripts: timed NAME COMMAND... runs the command and says how long it took,
# also when it failed (the run then stops with its exit code).
timed() {
  local name=$1 started=$SECONDS rc=0
  shift
  "$@" || rc=$?
  printf '\n--- %s: %d s%s\n' "$name" $((SECONDS - started)) "$([ "$rc" -eq 0 ] || echo ", failed with $rc")"
  return "$rc"
}
