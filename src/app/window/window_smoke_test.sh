#!/bin/bash
# Drives moxel_app_window_smoke under Xvfb and a private session bus (run through
#   xvfb-run -a dbus-run-session -- bash window_smoke_test.sh <program> <output folder>):
# one 1280x820 window named "Moxel Downloader", a painted page after the boot page's redirect,
# a second launch that hands over and exits 0, SIGTERM ending the first with status 0, and the
# page's localStorage kept on disk.
set -u

program=$1
out=$2
rm -rf "$out"
mkdir -p "$out/home" "$out/data"
# WebKit's website data and caches go under the test folder, not the real home.
export HOME="$out/home" XDG_DATA_HOME="$out/home/data" XDG_CACHE_HOME="$out/home/cache" \
  XDG_CONFIG_HOME="$out/home/config"
log="$out/data/logs/moxel-downloader.log"
first=""

# shellcheck source=/dev/null
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/gui_test_lib.sh"

"$program" "$out/data" >"$out/first.out" 2>&1 &
first=$!

ids=$(timeout 60 xdotool search --sync --onlyvisible --name '^Moxel Downloader$') ||
  fail "no visible window named Moxel Downloader"
[ "$(echo "$ids" | wc -l)" -eq 1 ] || fail "expected one window, found: $ids"
id=$ids
geometry=$(xdotool getwindowgeometry "$id")
echo "$geometry"
echo "$geometry" | grep -q "Geometry: 1280x820" || fail "window geometry: $geometry"

wait_for 60 log_has "smoke: page served" || fail "the boot page never navigated to the server"

# The page's own colour in the screenshot shows it painted, not only the dark background.
shot="$out/window.png"
painted() {
  import -window "$id" "$shot" 2>/dev/null || return 1
  local colours
  colours=$(/usr/bin/identify -format '%k' "$shot" 2>/dev/null) || return 1
  [ "${colours:-0}" -gt 1 ] && /usr/bin/convert "$shot" -format '%c' histogram:info:- |
    grep -qi '#2060C0'
}
wait_for 60 painted || fail "the window never showed the page (screenshot: $shot)"
echo "screenshot: $shot, $(/usr/bin/identify -format '%k' "$shot") colours"

timeout 10 "$program" "$out/data" >"$out/second.out" 2>&1
second_status=$?
[ "$second_status" -eq 0 ] || fail "second launch ended with status $second_status"
wait_for 30 log_has "second launch: showing the window" || fail "no second-launch line"
[ "$(log_count "second launch: showing the window")" -eq 1 ] || fail "second-launch line repeated"
[ "$(log_count "smoke: window starting")" -eq 1 ] || fail "the second launch started a window"
kill -0 "$first" 2>/dev/null || fail "the first launch ended after the second"

# The close question (two downloads count as active): Return keeps the default button and
# Escape answers with the cancel button, so the window stays both times.
dialog=""
dialog_open() {
  dialog=$(xdotool search --onlyvisible --name '^Fechar o Moxel Downloader\?$' 2>/dev/null | head -1)
  [ -n "$dialog" ]
}
dialog_gone() { ! dialog_open; }
ask_close() {
  kill -HUP "$1"
  wait_for 30 dialog_open || fail "no close question"
}
window_visible() { [ -n "$(xdotool search --onlyvisible --name '^Moxel Downloader$' 2>/dev/null)" ]; }
for key in Return Escape; do
  ask_close "$first"
  [ "$key" = Return ] && import -window "$dialog" "$out/dialog.png"
  xdotool windowfocus --sync "$dialog" key "$key"
  wait_for 30 dialog_gone || fail "$key did not answer the question"
  window_visible || fail "$key closed the window"
done
[ "$(log_count "smoke: close asked")" -eq 2 ] || fail "expected two close requests"
[ "$(log_count "smoke: shutdown ran")" -eq 0 ] || fail "the window shut down on a kept answer"

# A signal ends the window without asking, whatever runs.
kill -TERM "$first"
wait "$first"
first_status=$?
first=""
[ "$first_status" -eq 0 ] || fail "SIGTERM ended the window with status $first_status"
[ "$(log_count "smoke: close asked")" -eq 2 ] || fail "SIGTERM asked the question"
[ "$(log_count "smoke: shutdown ran")" -eq 1 ] || fail "the shutdown hook did not run once"
# The page stored a localStorage item: website data lives on disk, not in an ephemeral session.
stored() { compgen -G "$XDG_DATA_HOME/moxel-downloader/localstorage/*.localstorage" >/dev/null; }
wait_for 10 stored || fail "no localStorage file under $XDG_DATA_HOME/moxel-downloader"

# "Fechar" closes: focus starts on the default button, so move back to the first one.
"$program" "$out/data" >"$out/third.out" 2>&1 &
first=$!
timeout 60 xdotool search --sync --onlyvisible --name '^Moxel Downloader$' >/dev/null ||
  fail "the window did not open again"
ask_close "$first"
xdotool windowfocus --sync "$dialog" key shift+Tab space
wait "$first"
first_status=$?
first=""
[ "$first_status" -eq 0 ] || fail "closing with Fechar ended with status $first_status"
[ "$(log_count "smoke: shutdown ran")" -eq 2 ] || fail "Fechar did not shut down"
echo "window smoke: all checks passed"
