# Sourced by the install, package and example tests: an emulated phone.
#
# phone_test NAME sets a test up: a temporary directory $tmp, the programs
# it starts (own PID... adds them), both gone when the script ends, and
# fail MESSAGE, which says NAME: MESSAGE with the ends of $tmp/*.out and
# ends the script.
phone_test() {
  phone_test_name=$1
  tmp=$(mktemp -d)
  pids=()
  trap phone_test_cleanup EXIT
}
# A program is known by its process ID and the time it started: one that has
# ended leaves its ID free, and on a busy machine another program soon has
# it (the suites beside this one start thousands), which must get no signal.
own() {
  local p
  for p; do pids+=("$p:$(started_at "$p")"); done
}
started_at() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  s=${s##*) }
  set -- $s
  echo "${20}"
}
phone_test_cleanup() {
  local e
  for e in "${pids[@]}"; do
    [ -n "${e#*:}" ] && [ "$(started_at "${e%%:*}")" = "${e#*:}" ] && kill "${e%%:*}" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$tmp"
}
fail() {
  echo "$phone_test_name: $*" >&2
  for f in "$tmp"/*.out; do [ -f "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }; done
  exit 1
}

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
  own $!
  wait_for "the client socket" test -S "$dir/tmp/uisvr.0"
  wait_for "the emulator's page" http GET "http://127.0.0.1:$port/api/state" > /dev/null
  local p
  for p in /proc/[0-9]*; do [ "$p/exe" -ef "$server" ] && return 0; done
  fail "the emulator does not run $server"
}

# The display shows TEXT.
display_shows() { http GET "http://127.0.0.1:$port/api/text" | grep -q "$1"; }
