#!/usr/bin/env bash
# scripts/install-deps against stand-ins for dpkg, apt-get and id: it
# installs only what is missing, names what it installs and what that
# upgrades, and upgrades nothing else.
#
#   tests/scripts/install_deps_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/bin"
# Installed: everything except libpng-dev:armhf and qemu-user.
cat > "$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
for a; do p=$a; done
case $p in libpng-dev:armhf|qemu-user) exit 1 ;; esac
printf 'install ok installed'
STUB
cat > "$work/bin/dpkg" <<'STUB'
#!/bin/sh
[ "$1" = --print-foreign-architectures ] && echo armhf
STUB
cat > "$work/bin/id" <<'STUB'
#!/bin/sh
echo 0
STUB
# apt-get: a plan from $PLAN for -s, and every call logged.
cat > "$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >> "$LOG"
case " $* " in *" -s "*) cat "$PLAN" ;; esac
STUB
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH" LOG="$work/log" PLAN="$work/plan"

# A plan that needs an upgrade of the host's libc6: installed, and the
# upgrade named with both versions.
cat > "$PLAN" <<'P'
Inst libc6 [2.36-9+deb12u4] (2.36-9+deb12u7 Debian-Security:12/stable-security [amd64]) []
Inst libc6:armhf (2.36-9+deb12u7 Debian-Security:12/stable-security [armhf])
Inst qemu-user (1:7.2+dfsg-7 Debian:12/stable [amd64])
P
: > "$LOG"
out=$("$src/scripts/install-deps" --cross 2>&1) || fail "a plan with an upgrade was refused: $out"
grep -q "install-deps: installing: libpng-dev:armhf qemu-user$" <<<"$out" || fail "what it installs is not said: $out"
grep -q "upgrading, as the new packages need" <<<"$out" || fail "no word of the upgrade: $out"
grep -q "libc6 2.36-9+deb12u4 -> 2.36-9+deb12u7" <<<"$out" || fail "the upgrade is not named: $out"
grep -q "install -s" "$LOG" || fail "apt was not asked first"
grep -q "apt-get install -y -qq --no-install-recommends --no-remove libpng-dev:armhf qemu-user" "$LOG" ||
  fail "not installed as asked: $(cat "$LOG")"
! grep -qE "apt-get (dist-)?upgrade" "$LOG" || fail "it upgraded more than asked: $(cat "$LOG")"

# --no-upgrade refuses the same plan and changes nothing.
: > "$LOG"
if out=$("$src/scripts/install-deps" --cross --no-upgrade 2>&1); then fail "an upgrade was not refused: $out"; fi
grep -q "would upgrade these installed packages" <<<"$out" || fail "no word of the upgrade: $out"
grep -q "libc6 2.36-9+deb12u4 -> 2.36-9+deb12u7" <<<"$out" || fail "the upgrade is not named: $out"
! grep -v " -s " "$LOG" | grep -q "apt-get install" || fail "it installed anyway: $(cat "$LOG")"

# A plan of new packages only: installed, named, no upgrade mentioned.
cat > "$PLAN" <<'P'
Inst libpng-dev:armhf (1.6.39-2 Debian:12/stable [armhf])
Inst qemu-user (1:7.2+dfsg-7 Debian:12/stable [amd64])
P
: > "$LOG"
out=$("$src/scripts/install-deps" --cross --no-upgrade 2>&1) || fail "install failed: $out"
grep -q "install-deps: installing: libpng-dev:armhf qemu-user" <<<"$out" || fail "what it installs is not said: $out"
! grep -q "upgrad" <<<"$out" || fail "an upgrade named where there is none: $out"

# A plan that removes an installed package is never carried out, upgrades
# allowed or not.
cat > "$PLAN" <<'P'
Remv qemu-user-static [1:7.2+dfsg-7]
Inst qemu-user (1:7.2+dfsg-7 Debian:12/stable [amd64])
Inst libpng-dev:armhf (1.6.39-2 Debian:12/stable [armhf])
P
: > "$LOG"
if out=$("$src/scripts/install-deps" --cross 2>&1); then fail "a removal was not refused: $out"; fi
grep -q "would remove these installed packages" <<<"$out" || fail "no word of the removal: $out"
grep -q "qemu-user-static 1:7.2+dfsg-7" <<<"$out" || fail "the removal is not named: $out"
! grep -v " -s " "$LOG" | grep -q "apt-get install" || fail "it installed anyway: $(cat "$LOG")"

# A Node too old for the browser test's lock is named, with what to do,
# before anything is installed: this machine's node and npm against a copy
# of the lock that asks for a Node newer than any.
if command -v node > /dev/null && command -v npm > /dev/null; then
  tree=$work/tree
  mkdir -p "$tree/scripts" "$tree/tests/browser"
  cp "$src/scripts/install-deps" "$tree/scripts/"
  cp "$src/tests/browser/package.json" "$tree/tests/browser/"
  sed 's/"node": "[^"]*"/"node": ">=999"/' "$src/tests/browser/package-lock.json" > "$tree/tests/browser/package-lock.json"
  if out=$("$tree/scripts/install-deps" --test 2>&1); then fail "a Node too old for the lock passed: $out"; fi
  grep -q "Node $(node --version) (.*) is too old for the browser test" <<<"$out" || fail "the Node is not named: $out"
  grep -q "playwright-core [0-9.]*, which needs Node >=999" <<<"$out" || fail "what the lock needs is not said: $out"
  grep -q "apt-get install nodejs npm" <<<"$out" || fail "what to do is not said: $out"
  [ ! -e "$tree/tests/browser/node_modules" ] || fail "the packages were installed anyway"
fi

# Not root, nothing installed: the line to run, with what each use needs.
cat > "$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat > "$work/bin/id" <<'STUB'
#!/bin/sh
echo 1000
STUB
if out=$("$src/scripts/install-deps" 2>&1); then fail "nothing installed, yet it passed: $out"; fi
grep -q "run: sudo apt-get install .*cmake.*libpng-dev" <<<"$out" || fail "no apt-get line: $out"
! grep -qE "chromium|lintian|valgrind|clang" <<<"$out" || fail "building asks for the tests' packages: $out"
out=$("$src/scripts/install-deps" --test 2>&1) || true
for p in chromium lintian clang libclang-rt-14-dev python3 curl ca-certificates; do
  grep -q "run: sudo apt-get install .*\b$p\b" <<<"$out" || fail "--test does not ask for $p: $out"
done
echo "install-deps: all cases passed"
