# Shared by the window smoke tests (sourced, not run). Expects $log, $out and $first to be set
# by the test: the log file, the output folder and the first launch's pid.

fail() {
  echo "FAIL: $*"
  echo "--- log"
  cat "$log" 2>/dev/null
  echo "--- first launch output"
  cat "$out/first.out" 2>/dev/null
  [ -n "$first" ] && kill -KILL "$first" 2>/dev/null
  exit 1
}

# Polls a condition until it holds or `seconds` pass.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.2
  done
}

log_count() { cat "$log" 2>/dev/null | grep -c -- "$1"; }
log_has() { [ "$(log_count "$1")" -ge 1 ]; }
