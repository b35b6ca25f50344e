#!/usr/bin/env bash
# examples/uiclient.py against the emulated phone of the build tree: its
# prompt on the display, a name typed on the keypad, the name printed.
#
#   tests/examples/python_test.sh BUILD
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
. "$source_dir/tests/install/phone.sh"
phone_test "python example"

start_phone "$build/uisvr-emu" "$build/uisvr" "$tmp/phone"
UISVR_SOCKET=$tmp/phone/tmp/uisvr.0 python3 "$source_dir/examples/uiclient.py" > "$tmp/python.out" 2>&1 &
example=$!
own "$example"
wait_for "the prompt" display_shows 'Your name'
http POST "http://127.0.0.1:$port/api/type?text=Bob" > /dev/null || fail "typing Bob failed"
http POST "http://127.0.0.1:$port/api/key/tap?key=OK" > /dev/null || fail "the tap of OK failed"
wait "$example" || fail "the example ended with an error"
grep -qx 'name Bob' "$tmp/python.out" || fail "the example printed $(cat "$tmp/python.out")"
echo "python example: passed"
