#!/usr/bin/env bash
# `make install DESTDIR=...` into a temporary directory: the files that land
# there, the installed server's --version, the examples (examples/dial.c in
# C99, examples/menu.cpp) built against the installed library with
# pkg-config alone, linked with the shared and with the static library, and
# run against the installed emulator and server, the init script, and the
# unit as systemd-analyze sees it.
#
# The build tree and the configured directories come in the environment:
# BUILD SOURCE VERSION CC CXX PREFIX SBINDIR BINDIR LIBDIR INCLUDEDIR MANDIR SYSCONFDIR
set -euo pipefail
. "$SOURCE/tests/install/phone.sh"
phone_test "install test"

root=$tmp/root
DESTDIR=$root cmake --install "$BUILD" > "$tmp/install.out" 2>&1 || fail "cmake --install failed"

# What lands there: exactly these files. The protocol, its pictures and the
# examples go with the library's development files.
DOCDIR=$PREFIX/share/doc/uisvr-dev
programs=("$SBINDIR/uisvr" "$BINDIR/uictl" "$BINDIR/uisvr-emu" "$SYSCONFDIR/init.d/uisvr")
expected=("${programs[@]}"
  /usr/etc/icon/startup.bmp /usr/etc/icon/wallpaper.bmp /usr/etc/icon/title.bmp
  /usr/etc/icon/mute.bmp /usr/etc/icon/call.bmp
  "$MANDIR/man8/uisvr.8.gz" "$MANDIR/man1/uictl.1.gz" "$MANDIR/man1/uisvr-emu.1.gz"
  "$LIBDIR/libuiclient.so.1.0.0" "$LIBDIR/libuiclient.so.1" "$LIBDIR/libuiclient.so"
  "$LIBDIR/libuiclient.a" "$INCLUDEDIR/uiclient.h" "$INCLUDEDIR/uisvr_wire.h" "$LIBDIR/pkgconfig/uiclient.pc"
  "$MANDIR/man3/uiclient.3.gz" "$DOCDIR/PROTOCOL.md" "$DOCDIR/examples/dial.c" "$DOCDIR/examples/menu.cpp"
  "$DOCDIR/examples/uiclient.py" $(cd "$SOURCE/docs" && printf "$DOCDIR/%s\n" pictures/*.png)
  "$PREFIX/lib/systemd/system/uisvr.service" "$PREFIX/lib/udev/rules.d/60-uisvr.rules"
  "$SYSCONFDIR/default/uisvr" "$SYSCONFDIR/logrotate.d/uisvr")
printf '%s\n' "${expected[@]}" | sort > "$tmp/expected"
(cd "$root" && find . ! -type d | sed 's/^\.//' | sort) > "$tmp/installed"
diff -u "$tmp/expected" "$tmp/installed" || fail "the installed files differ from the expected ones"
for p in "${programs[@]}"; do [ -x "$root$p" ] || fail "$p is not executable"; done
for b in "$root"/usr/etc/icon/*.bmp; do [ "$(head -c 2 "$b")" = BM ] || fail "$b is no BMP file"; done
for m in "$root$MANDIR"/man*/*.gz; do gzip -t "$m" || fail "$m is damaged"; done
# Every file the installed protocol links to is installed beside it.
for l in $(grep -o '](\(examples\|pictures\)/[^)]*)' "$root$DOCDIR/PROTOCOL.md" | sed 's/^](//; s/)$//'); do
  [ -f "$root$DOCDIR/$l" ] || fail "PROTOCOL.md links to $l, which is not installed beside it"
done
grep -q '](\.\./' "$root$DOCDIR/PROTOCOL.md" && fail "the installed PROTOCOL.md links out of its folder"
sh -n "$root$SYSCONFDIR/init.d/uisvr" || fail "the init script does not parse"

v=$("$root$SBINDIR/uisvr" --version) || fail "uisvr --version failed"
[ "$v" = "uisvr $VERSION" ] || fail "uisvr --version printed '$v'"

# The examples, built with what pkg-config says and nothing else: each with
# the shared library, which it then runs with, and with the static one.
export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root$LIBDIR/pkgconfig
export PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
[ "$(pkg-config --modversion uiclient)" = "$VERSION" ] || fail "pkg-config does not know uiclient $VERSION"
cflags=$(pkg-config --cflags uiclient)
libs=$(pkg-config --libs uiclient)
build() {
  local out=$1
  shift
  "$@" > "$tmp/compile.out" 2>&1 || fail "$out does not build against the installed library: $*"
}
for link in shared static; do
  l=$libs
  [ $link = static ] && l="-Wl,-Bstatic $libs -Wl,-Bdynamic"
  build dial-$link "$CC" -std=c99 -Wall -Wextra -Werror -pedantic -o "$tmp/dial-$link" "$SOURCE/examples/dial.c" \
    $cflags $l
  build menu-$link "$CXX" -std=c++17 -Wall -Wextra -Werror -o "$tmp/menu-$link" "$SOURCE/examples/menu.cpp" $cflags $l
done
export LD_LIBRARY_PATH=$root$LIBDIR
for p in dial menu; do
  needed=$(readelf -d "$tmp/$p-static")
  grep -q 'NEEDED.*libuiclient' <<< "$needed" && fail "$p-static needs libuiclient.so"
  loads=$(ldd "$tmp/$p-shared")
  grep -q "libuiclient.so.1 => $root$LIBDIR/libuiclient.so.1 " <<< "$loads" ||
    fail "$p-shared does not run with the installed library: $loads"
done

# The installed emulator runs the installed server, from sbin.
start_phone "$root$BINDIR/uisvr-emu" "$root$SBINDIR/uisvr" "$tmp/phone"
frames() { http GET "http://127.0.0.1:$port/api/state" | python3 -c 'import json, sys; print(json.load(sys.stdin)["frames"])'; }
more_frames_than() { [ "$(frames)" -gt "$1" ]; }
tap() { http POST "http://127.0.0.1:$port/api/key/tap?key=$1" > /dev/null || fail "the tap of $1 failed"; }
# start_example NAME PROGRAM...: runs it in the background (pid in example),
# once the screen it sent is on the display.
start_example() {
  local name=$1 before
  shift
  before=$(frames)
  "$@" > "$tmp/$name.out" 2>&1 &
  example=$!
  own "$example"
  wait_for "the screen of $name" more_frames_than "$before"
}
end_example() {
  wait "$example" || fail "$1 ended with an error: $(cat "$tmp/$1.out")"
  grep -qx "$2" "$tmp/$1.out" || fail "$1 printed $(cat "$tmp/$1.out")"
}
for link in shared static; do
  # The dial prompt takes its socket from UISVR_SOCKET; the digits come
  # back on #.
  start_example dial-$link env UISVR_SOCKET="$tmp/phone/tmp/uisvr.0" "$tmp/dial-$link"
  wait_for "the dial prompt" display_shows Dial
  http POST "http://127.0.0.1:$port/api/type?text=1001%23" > /dev/null || fail "typing 1001# failed"
  end_example dial-$link "number 1001"
  # Right moves the menu's selection: once the menu is drawn again and the
  # server's selection moved (two frames), OK chooses the second line.
  start_example menu-$link "$tmp/menu-$link" "$tmp/phone/tmp/uisvr.0"
  wait_for "the menu" display_shows Contacts
  shown=$(frames)
  tap Right
  wait_for "the menu with the second line selected" more_frames_than $((shown + 1))
  tap OK
  end_example menu-$link "chose Contacts"
done
unset LD_LIBRARY_PATH

# The init script, its fixed paths moved to a scratch tree and a stand-in
# server that opens its client socket and waits to be stopped (or, told so
# by a file, ends at once saying why, or never opens the socket). The
# script finds start-stop-daemon in sbin, which a user's PATH may lack.
init=$tmp/init
mkdir -p "$init/dev"
cat > "$init/standin.cpp" <<STANDIN
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
int main() {
    if (access("$init/fail", F_OK) == 0) {
        fprintf(stderr, "stand-in: cannot open the display\\n");
        return 1;
    }
    if (access("$init/mute", F_OK) != 0) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, "$init/sock");
        unlink(a.sun_path);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) < 0 || listen(fd, 1) < 0) return 2;
    }
    for (;;) pause();
}
STANDIN
"$CXX" -o "$init/uisvr" "$init/standin.cpp" || fail "the stand-in server does not build"
echo 'UISVR_OPTIONS="--log-level 3"' > "$init/default"
sed -e "s#^DAEMON=.*#DAEMON=$init/uisvr#" -e "s#/var/run/uisvr.pid#$init/pid#" -e "s#/var/log/uisvr#$init/log#g" \
  -e "s#/dev/glcd#$init/dev/glcd#g" -e "s#/dev/kbd#$init/dev/kbd#g" -e "s#$SYSCONFDIR/default/uisvr#$init/default#g" \
  -e "s#^SOCKET=.*#SOCKET=$init/sock#" -e "s#^START_SECONDS=.*#START_SECONDS=2#" \
  "$root$SYSCONFDIR/init.d/uisvr" > "$init/script"
chmod +x "$init/script"
initd() { SYSTEMCTL_SKIP_REDIRECT=1 "$init/script" "$@" > "$tmp/init.out" 2>&1; }
# start-stop-daemon writes the pid before it runs the program.
standin_is() { [ -f "$init/pid" ] && [ "$(tr '\0' ' ' < "/proc/$(cat "$init/pid")/cmdline")" = "$1" ]; }
ended() { for p in "$@"; do [ ! -e "/proc/$p" ] || grep -q '^[0-9]* ([^)]*) Z' "/proc/$p/stat" || return 1; done; }
if ! PATH=$PATH:/sbin:/usr/sbin command -v start-stop-daemon > /dev/null; then
  echo "install test: the init script is not run: this system has no start-stop-daemon"
else
  initd status && fail "init script: status 0 with no server"
  initd start || fail "init script: start without the drivers failed"
  grep -q 'no display or keypad driver' "$tmp/init.out" || fail "init script: started without the drivers"
  touch "$init/dev/glcd" "$init/dev/kbd"
  initd start || fail "init script: start failed"
  first=$(cat "$init/pid")
  own "$first"
  [ -S "$init/sock" ] || fail "init script: start returned before the server served"
  standin_is "$init/uisvr --log $init/log/uisvr.log --socket-group uisvr --log-level 3 " ||
    fail "init script: the server runs as $(tr '\0' ' ' < "/proc/$first/cmdline")"
  initd start && [ "$(cat "$init/pid")" = "$first" ] || fail "init script: a second start did not leave the server alone"
  initd status || fail "init script: status of a running server"
  initd restart && [ "$(cat "$init/pid")" != "$first" ] || fail "init script: restart did not start a new server"
  second=$(cat "$init/pid")
  own "$second"
  standin_is "$init/uisvr --log $init/log/uisvr.log --socket-group uisvr --log-level 3 " ||
    fail "init script: the restarted server is not the server"
  initd stop && [ ! -e "$init/pid" ] || fail "init script: stop"
  initd status && fail "init script: status 0 after stop"
  wait_for "the stopped servers to end" ended "$first" "$second"
  # A server that ends at once, and one that never serves (the socket its
  # predecessor left is no sign of it): start fails, and says why.
  touch "$init/fail"
  initd start && fail "init script: start succeeded though the server ended"
  grep -q 'the server ended as it started' "$tmp/init.out" && grep -q 'cannot open the display' "$tmp/init.out" ||
    fail "init script: the failed start does not say why"
  [ ! -e "$init/pid" ] || fail "init script: a failed start left the pid file"
  rm "$init/fail"
  touch "$init/mute"
  initd start && fail "init script: start succeeded though the server never opened its socket"
  grep -q "did not open $init/sock" "$tmp/init.out" || fail "init script: the start that never served does not say so"
  initd status && fail "init script: the server that never served still runs"
  rm "$init/mute"
fi

# The unit, pointed at the installed server (verify wants the program in
# place) and its manual page.
if command -v systemd-analyze > /dev/null; then
  mkdir "$tmp/unit"
  sed "s#$SBINDIR/uisvr#$root$SBINDIR/uisvr#" "$root$PREFIX/lib/systemd/system/uisvr.service" \
    > "$tmp/unit/uisvr.service"
  man=no
  command -v man > /dev/null && man=yes
  MANPATH=$root$MANDIR systemd-analyze verify --man=$man "$tmp/unit/uisvr.service" > "$tmp/verify.out" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$tmp/verify.out")"
  if grep uisvr "$tmp/verify.out"; then fail "systemd-analyze verify warns about the unit"; fi
fi
echo "install test: passed"
