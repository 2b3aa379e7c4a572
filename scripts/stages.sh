# Sourced by demo.sh and test.sh: they announce each stage on a line of its
# own. A quiet stage keeps its output in $stage_logs/NAME.log and shows it
# only when it fails; a loud one streams it. A failing stage ends the script
# with the stage's exit status.

stage() { echo "[stage] $*"; }

stage_failed() {
  echo "[stage] $1 failed (exit $2)" >&2
  exit "$2"
}

# quietly NAME COMMAND...
quietly() {
  local name=$1 log status=0
  shift
  mkdir -p "$stage_logs"
  log="$stage_logs/$name.log"
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    echo "[stage] $name: the output above is kept in $log" >&2
    stage_failed "$name" "$status"
  fi
}

# loudly NAME COMMAND...
loudly() {
  local name=$1 status=0
  shift
  "$@" || status=$?
  [ "$status" -eq 0 ] || stage_failed "$name" "$status"
}

# The lines of the quiet stage NAME's log that match PATTERN, indented.
stage_summary() {
  grep -E "$2" "$stage_logs/$1.log" | sed 's/^/  /' || true
}
