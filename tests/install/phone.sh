# Sourced by the install and package tests: an installed emulated phone.
# The caller keeps its temporary files in $tmp, the programs it started in
# the array pids, and defines fail MESSAGE.

# Waits for a condition of a started program: up to 20 s, then fails.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 400); do "$@" && return 0; sleep 0.05; done
  fail "timed out waiting for $what"
}

# http GET|POST URL: prints the body.
http() {
  python3 -c 'import sys, urllib.request
data = b"" if sys.argv[1] == "POST" else None
print(urllib.request.urlopen(sys.argv[2], data=data, timeout=5).read().decode())' "$@"
}

# start_phone EMU SERVER DIR: starts the emulator EMU on a free port with its
# phone in DIR, and checks that it runs the server SERVER. Sets port.
start_phone() {
  local emu=$1 server=$2 dir=$3
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$emu" --root "$dir" --port "$port" > "$tmp/emu.out" 2>&1 &
  pids+=($!)
  wait_for "the client socket" test -S "$dir/tmp/uisvr.0"
  wait_for "the emulator's page" http GET "http://127.0.0.1:$port/api/state" > /dev/null
  local p
  for p in /proc/[0-9]*; do [ "$(readlink "$p/exe" 2>/dev/null)" = "$server" ] && return 0; done
  fail "the emulator does not run $server"
}

# The display shows TEXT.
display_shows() { http GET "http://127.0.0.1:$port/api/text" | grep -q "$1"; }
