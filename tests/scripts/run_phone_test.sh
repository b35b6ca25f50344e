#!/usr/bin/env bash
# scripts/run-phone under make, as `make run` starts it, stopped the ways a
# user stops it: make reports a Ctrl-C as "Interrupt" (never "Error N"),
# run-phone ends by the signal it was stopped by, and no program of the
# phone is left running.
#
#   tests/scripts/run_phone_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
. "$src/tests/install/phone.sh"
phone_test run-phone
# The processes of a phone whose root starts with ROOT: the emulator and the
# server name it in their arguments, the application the emulator runs in
# its environment. One grep reads every process (a program started for each
# one would take seconds on a busy machine).
phone_pids() {
  { grep -lsz -- "^$1" /proc/[0-9]*/cmdline; grep -lsz -- "^UISVR_ROOT=$1" /proc/[0-9]*/environ; true; } |
    sed 's|^/proc/||; s|/.*||' | sort -u
}
# The phones run in sessions of their own, out of make's reach if a case
# fails: they are known by their roots under $tmp.
stop_phones() {
  local p
  for p in $(phone_pids "$tmp/"); do kill -KILL "$p" 2>/dev/null; done
  phone_test_cleanup
}
trap stop_phones EXIT

# As the project's Makefile runs it (the variables before the command make
# make run it through the shell), and run by make itself (the variables from
# make's command line are in its environment), where make sees how
# run-phone itself ended.
printf 'run:\n\tPORT=$(PORT) ROOT=$(ROOT) %s/scripts/run-phone %s\n' "$src" "$build" > "$tmp/sh.mk"
printf 'run:\n\t%s/scripts/run-phone %s\n' "$src" "$build" > "$tmp/direct.mk"

# The arguments of process P (a /proc directory), blank-separated.
args() { tr '\0' ' ' 2> /dev/null < "$1/cmdline"; }
# A process running exe with arguments that contain text, in session
# sid when one is given.
find_process() {
  local exe=$1 text=$2 sid=${3:-} p
  for p in /proc/[0-9]*; do
    [ "$p/exe" -ef "$exe" ] && args "$p" | grep -q -- "$text" || continue
    [ -z "$sid" ] || [ "$(sed 's/.*) //' "$p/stat" | cut -d' ' -f4)" = "$sid" ] || continue
    echo "${p#/proc/}"
    return 0
  done
  return 1
}
# A program of the phone in ROOT still runs (the emulator, the server, the application).
on_phone() { [ -n "$(phone_pids "$1\$")" ]; }

# Starts make run with the makefile FORM on the phone in ROOT as a terminal
# would: in a session of its own, the signals at their defaults, without
# the make that runs the tests around it. Sets make.
start_make() {
  local form=$1
  root=$2
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  setsid env --default-signal=INT,TERM,HUP -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make --no-print-directory -f "$tmp/$form.mk" run PORT="$port" \
    ROOT="$root" > "$tmp/make.out" 2>&1 < /dev/null &
  make=$!
  pids=()
  own "$make"
  wait_for "the phone in $root" grep -q "Ctrl-C stops the phone" "$tmp/make.out"
  wait_for "the demo's screen" display_shows Ready
}

# case: the makefile's form, the signal, who gets it, what make then says
# and its status (2 where make itself got no signal).
#   group   make's whole process group, as the terminal's Ctrl-C does
#   script  run-phone alone, as kill does
# (A TERM or HUP for make itself is left out: make then stops its recipe
# on its own, and what it says races with how the recipe ended.)
cases=(
  "sh INT group Interrupt 130"
  "direct INT group Interrupt 130"
  "direct INT script Interrupt 2"
  "direct TERM script Terminated 2"
  "direct HUP script Hangup 2"
)
n=0
for c in "${cases[@]}"; do
  read -r form sig who said status <<<"$c"
  n=$((n + 1))
  start_make "$form" "$tmp/phone$n"
  case $who in
    group) kill -s "$sig" -- -"$make" ;;
    script) kill -s "$sig" "$(find_process "$(readlink -f "$BASH")" scripts/run-phone "$make")" ;;
  esac
  got=0
  wait "$make" 2> /dev/null || got=$?
  pids=()
  grep -q "make: \*\*\* \[.*run\] $said$" "$tmp/make.out" || fail "$c: make did not say $said"
  ! grep -q "Error" "$tmp/make.out" || fail "$c: make reported an error"
  [ "$got" = "$status" ] || fail "$c: make ended with status $got"
  on_phone "$root" && fail "$c: a program of the phone still runs"
done

# The emulator stopped on its own: the phone is stopped, and that is no
# failure of make run.
start_make sh "$tmp/phone-emu"
kill -INT "$(find_process "$build/uisvr-emu" "--root $root")"
got=0
wait "$make" 2> /dev/null || got=$?
pids=()
[ "$got" = 0 ] || fail "make run ended with status $got when the emulator was stopped"
grep -q "run-phone: the emulator was stopped" "$tmp/make.out" || fail "run-phone did not say the emulator was stopped"
on_phone "$root" && fail "a program of the phone still runs after the emulator was stopped"
# A phone that is not running, as a clean stop leaves it (its client
# socket, and an emulator pid file that names a process that is gone), and
# a port that another program holds: make run fails without ever naming
# the phone's address, and what the old phone left is gone.
stale=$tmp/phone-stale
mkdir -p "$stale/tmp"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$stale/tmp/uisvr.0"
sh -c 'echo $$' > "$stale/tmp/uisvr-emu.pid"
echo "http://127.0.0.1:1/" > "$stale/tmp/uisvr-emu.url"
exec 3< <(python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(); print(s.getsockname()[1], flush=True); time.sleep(600)')
holder=$!
own "$holder"
read -r taken <&3
got=0
setsid env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make --no-print-directory -f "$tmp/direct.mk" run PORT="$taken" \
  ROOT="$stale" > "$tmp/make.out" 2>&1 < /dev/null || got=$?
[ "$got" != 0 ] || fail "make run on a taken port passed"
grep -q "port $taken is in use" "$tmp/make.out" || fail "the taken port is not named"
! grep -q "The phone:\|Ctrl-C stops the phone" "$tmp/make.out" || fail "the phone's address was printed on a taken port"
[ ! -e "$stale/tmp/uisvr.0" ] || fail "the client socket of the phone that was not running stays"
kill "$holder" 2>/dev/null
exec 3<&-
# The same phone on a free port serves again.
start_make direct "$stale"
kill -s INT -- -"$make"
wait "$make" 2> /dev/null || true
pids=()
echo "run-phone: all cases passed"
