#!/usr/bin/env bash
# `make install DESTDIR=...` into a temporary directory: the files that land
# there, the installed server's --version, a call application built against
# the installed library with pkg-config alone and run against the installed
# emulator and server, and the unit as systemd-analyze sees it.
#
# The build tree and the configured directories come in the environment:
# BUILD SOURCE VERSION CXX PREFIX SBINDIR BINDIR LIBDIR INCLUDEDIR MANDIR SYSCONFDIR
set -euo pipefail
tmp=$(mktemp -d)
pids=()
cleanup() {
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "install test: $*" >&2
  for f in "$tmp"/*.out; do [ -f "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }; done
  exit 1
}
. "$SOURCE/tests/install/phone.sh"

root=$tmp/root
DESTDIR=$root cmake --install "$BUILD" > "$tmp/install.out" 2>&1 || fail "cmake --install failed"

# What lands there: exactly these files.
programs=("$SBINDIR/uisvr" "$BINDIR/uictl" "$BINDIR/uisvr-emu" "$SYSCONFDIR/init.d/uisvr")
expected=("${programs[@]}"
  /usr/etc/icon/startup.bmp /usr/etc/icon/wallpaper.bmp /usr/etc/icon/title.bmp
  /usr/etc/icon/mute.bmp /usr/etc/icon/call.bmp
  "$MANDIR/man8/uisvr.8.gz" "$MANDIR/man1/uictl.1.gz" "$MANDIR/man1/uisvr-emu.1.gz"
  "$LIBDIR/libuiclient.a" "$INCLUDEDIR/uiclient.h" "$LIBDIR/pkgconfig/uiclient.pc"
  "$PREFIX/lib/systemd/system/uisvr.service" "$PREFIX/lib/udev/rules.d/60-uisvr.rules"
  "$SYSCONFDIR/default/uisvr" "$SYSCONFDIR/logrotate.d/uisvr")
printf '%s\n' "${expected[@]}" | sort > "$tmp/expected"
(cd "$root" && find . ! -type d | sed 's/^\.//' | sort) > "$tmp/installed"
diff -u "$tmp/expected" "$tmp/installed" || fail "the installed files differ from the expected ones"
for p in "${programs[@]}"; do [ -x "$root$p" ] || fail "$p is not executable"; done
for b in "$root"/usr/etc/icon/*.bmp; do [ "$(head -c 2 "$b")" = BM ] || fail "$b is no BMP file"; done
for m in "$root$MANDIR"/man*/*.gz; do gzip -t "$m" || fail "$m is damaged"; done
sh -n "$root$SYSCONFDIR/init.d/uisvr" || fail "the init script does not parse"

v=$("$root$SBINDIR/uisvr" --version) || fail "uisvr --version failed"
[ "$v" = "uisvr $VERSION" ] || fail "uisvr --version printed '$v'"

# A call application built with what pkg-config says, nothing else.
export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root$LIBDIR/pkgconfig
export PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
[ "$(pkg-config --modversion uiclient)" = "$VERSION" ] || fail "pkg-config does not know uiclient $VERSION"
"$CXX" -std=c++17 -o "$tmp/client" "$SOURCE/tests/install/client.cpp" $(pkg-config --cflags --libs uiclient) \
  > "$tmp/compile.out" 2>&1 || fail "the client does not build against the installed library"

# The installed emulator runs the installed server, from sbin.
start_phone "$root$BINDIR/uisvr-emu" "$root$SBINDIR/uisvr" "$tmp/phone"
"$tmp/client" "$tmp/phone/tmp/uisvr.0" > "$tmp/client.out" 2>&1 &
client=$!
pids+=($client)
wait_for "the client's screen" grep -q shown "$tmp/client.out"
wait_for "the screen on the display" display_shows Installed
http POST "http://127.0.0.1:$port/api/key/tap?key=1" > /dev/null || fail "the key tap failed"
wait "$client" || fail "the client ended with an error"
grep -qx 'key 1' "$tmp/client.out" || fail "the client did not get the key"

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
