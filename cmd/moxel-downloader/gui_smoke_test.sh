#!/bin/bash
# The whole program with its window, under Xvfb and a private session bus (run through
#   xvfb-run -a dbus-run-session -- bash gui_smoke_test.sh <program> <output folder>):
# one 1280x820 window named "Moxel Downloader", the server answering, a painted screenshot, a
# second launch that hands over and exits 0, and SIGTERM ending the first with status 0.
set -u

program=$1
out=$2
rm -rf "$out"
mkdir -p "$out/home"
# Every folder the program or WebKit touches is under the test folder, not the real home.
export HOME="$out/home" XDG_DATA_HOME="$out/home/data" XDG_CACHE_HOME="$out/home/cache" \
  XDG_CONFIG_HOME="$out/home/config" XDG_DOWNLOAD_DIR="$out/downloads" \
  QUORLIN_DATA_DIR="$out/data" QUORLIN_CONFIG_DIR="$out/config" QUORLIN_CACHE_DIR="$out/cache" \
  QUORLIN_TEMP_DIR="$out/tmp" QUORLIN_ROOT="$out/library" \
  QUORLIN_PORT=$((20000 + RANDOM % 30000))  # a taken one only exercises the fallback
unset QUORLIN_HEADLESS
log="$out/data/logs/moxel-downloader.log"
first=""

# shellcheck source=/dev/null
source "$(dirname "${BASH_SOURCE[0]}")/../../src/testing/gui_test_lib.sh"

"$program" >"$out/first.out" 2>&1 &
first=$!

ids=$(timeout 60 xdotool search --sync --onlyvisible --name '^Moxel Downloader$') ||
  fail "no visible window named Moxel Downloader"
[ "$(echo "$ids" | wc -l)" -eq 1 ] || fail "expected one window, found: $ids"
id=$ids
geometry=$(xdotool getwindowgeometry "$id")
echo "$geometry"
echo "$geometry" | grep -q "Geometry: 1280x820" || fail "window geometry: $geometry"

wait_for 30 log_has "interface em http://" || fail "no interface address in the log"
address=$(grep -o 'interface em http://[^ ]*' "$log" | head -1 | sed 's/^interface em http:\/\///')
host=${address%%:*}
port=${address#*:}
port=${port%%/*}
healthz() {
  exec 3<>"/dev/tcp/$host/$port" || return 1
  printf 'GET /healthz HTTP/1.0\r\nHost: %s:%s\r\n\r\n' "$host" "$port" >&3
  local status
  read -r status <&3
  exec 3<&-
  [[ "$status" == "HTTP/1."?" 200"* ]]
}
wait_for 30 healthz || fail "/healthz did not answer 200 on $host:$port"

shot="$out/window.png"
painted() {
  import -window "$id" "$shot" 2>/dev/null || return 1
  local colours
  colours=$(/usr/bin/identify -format '%k' "$shot" 2>/dev/null) || return 1
  [ "${colours:-0}" -gt 1 ]
}
wait_for 60 painted || fail "the window never painted (screenshot: $shot)"
echo "screenshot: $shot, $(/usr/bin/identify -format '%k' "$shot") colours"

timeout 10 "$program" >"$out/second.out" 2>&1
second_status=$?
[ "$second_status" -eq 0 ] || fail "second launch ended with status $second_status"
wait_for 30 log_has "second launch: showing the window" || fail "no second-launch line"
[ "$(log_count "Moxel Downloader (app) starting")" -eq 1 ] || fail "the second launch started"
kill -0 "$first" 2>/dev/null || fail "the first launch ended after the second"

kill -TERM "$first"
wait "$first"
first_status=$?
first=""
[ "$first_status" -eq 0 ] || fail "SIGTERM ended the program with status $first_status"
[ -f "$out/data/native-session.json" ] || fail "no engine session written at shutdown"
echo "program gui smoke: all checks passed"
