#!/usr/bin/env bash
# scripts/install-deps against the project's debian/control, with
# dpkg-checkbuilddeps reading a dpkg database of the test's own, and
# stand-ins for apt-get and id: it installs through apt-get build-dep with
# the build profiles of each use, names what it installs and what that
# upgrades, upgrades nothing else and removes nothing; as a user it prints
# the one sudo line to run, with apt-get update where the lists are missing
# or old.
#
#   tests/scripts/install_deps_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A dpkg database with nothing installed: every build dependency is missing.
mkdir -p "$work/bin" "$work/admin" "$work/lists"
: > "$work/admin/status"
cat > "$work/bin/id" <<'STUB'
#!/bin/sh
echo "$UID_IS"
STUB
# armhf is known to dpkg when ARMHF is set; the rest is the real dpkg.
cat > "$work/bin/dpkg" <<STUB
#!/bin/sh
if [ "\$1" = --print-foreign-architectures ]; then [ -n "\$ARMHF" ] && echo armhf; exit 0; fi
if [ "\$1" = --add-architecture ]; then echo "dpkg \$*" >> "\$LOG"; exit 0; fi
exec $(command -v dpkg) "\$@"
STUB
# apt-get: a plan from $PLAN for -s, and every call logged.
cat > "$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >> "$LOG"
case " $* " in *" -s "*) cat "$PLAN" ;; esac
STUB
chmod +x "$work/bin/"*
echo "Dir::State::Lists \"$work/lists\";" > "$work/apt.conf"
export PATH="$work/bin:$PATH" LOG="$work/log" PLAN="$work/plan" DPKG_ADMINDIR="$work/admin" APT_CONFIG="$work/apt.conf"
export UID_IS=0 ARMHF=1

# A plan that needs an upgrade of the host's libc6: installed through
# build-dep with the phone's profiles, and the upgrade named with both
# versions.
cat > "$PLAN" <<'P'
Inst libc6 [2.36-9+deb12u4] (2.36-9+deb12u7 Debian-Security:12/stable-security [amd64]) []
Inst libc6:armhf (2.36-9+deb12u7 Debian-Security:12/stable-security [armhf])
Inst qemu-user (1:7.2+dfsg-7 Debian:12/stable [amd64])
P
: > "$LOG"
out=$("$src/scripts/install-deps" --cross 2>&1) || fail "a plan with an upgrade was refused: $out"
grep -q "install-deps: installing: .*libpng-dev.* (2 packages with what they need)" <<<"$out" ||
  fail "what it installs is not said: $out"
grep -q "upgrading, as the new packages need" <<<"$out" || fail "no word of the upgrade: $out"
grep -q "libc6 2.36-9+deb12u4 -> 2.36-9+deb12u7" <<<"$out" || fail "the upgrade is not named: $out"
grep -q "apt-get build-dep -s -a armhf --no-install-recommends -P nocheck,cross $src$" "$LOG" ||
  fail "apt was not asked first: $(cat "$LOG")"
grep -q "apt-get build-dep -y -qq --no-remove -a armhf --no-install-recommends -P nocheck,cross $src$" "$LOG" ||
  fail "not installed as asked: $(cat "$LOG")"
! grep -qE "apt-get (dist-)?upgrade|apt-get install" "$LOG" || fail "it did more than asked: $(cat "$LOG")"
! grep -q "add-architecture" "$LOG" || fail "armhf was added again: $(cat "$LOG")"

# --no-upgrade refuses the same plan and changes nothing.
: > "$LOG"
if out=$("$src/scripts/install-deps" --cross --no-upgrade 2>&1); then fail "an upgrade was not refused: $out"; fi
grep -q "would upgrade these installed packages" <<<"$out" || fail "no word of the upgrade: $out"
grep -q "libc6 2.36-9+deb12u4 -> 2.36-9+deb12u7" <<<"$out" || fail "the upgrade is not named: $out"
! grep -v " -s " "$LOG" | grep -q "apt-get build-dep" || fail "it installed anyway: $(cat "$LOG")"

# A plan of new packages only: installed, named, no upgrade mentioned; a
# dpkg without armhf gets it first.
cat > "$PLAN" <<'P'
Inst libpng-dev:armhf (1.6.39-2 Debian:12/stable [armhf])
Inst qemu-user (1:7.2+dfsg-7 Debian:12/stable [amd64])
P
: > "$LOG"
out=$(ARMHF= "$src/scripts/install-deps" --cross --no-upgrade 2>&1) || fail "install failed: $out"
grep -q "install-deps: installing: .*libpng-dev" <<<"$out" || fail "what it installs is not said: $out"
! grep -q "upgrad" <<<"$out" || fail "an upgrade named where there is none: $out"
grep -q "dpkg --add-architecture armhf" "$LOG" || fail "armhf was not added: $(cat "$LOG")"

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
! grep -v " -s " "$LOG" | grep -q "apt-get build-dep -y" || fail "it installed anyway: $(cat "$LOG")"

# Each use asks apt for its profiles, and dpkg-checkbuilddeps finds in
# debian/control what it lacks: building asks for no test's package, the
# tests for theirs, the benchmarks (the page's in Chromium) and
# test-fresh for their own.
cat > "$PLAN" <<'P'
Inst cmake (3.25.1-1 Debian:12/stable [amd64])
P
cases=(
  "build|-P nocheck|cmake libpng-dev libmicrohttpd-dev debhelper-compat|chromium lintian clang valgrind mmdebstrap"
  "--deb|-P nocheck|cmake debhelper-compat|chromium lintian"
  "--test|--no-install-recommends /|cmake chromium lintian clang libclang-rt-dev python3 curl ca-certificates nodejs npm|valgrind mmdebstrap"
  "--bench|-P nocheck,pkg.uisvr.bench|cmake valgrind lcdproc linux-perf strace python3 chromium nodejs npm|lintian clang mmdebstrap"
  "--fresh|-P nocheck,pkg.uisvr.fresh|mmdebstrap git|chromium valgrind"
  "--cross|-a armhf --no-install-recommends -P nocheck,cross|libpng-dev qemu-user|libyaml-cpp-dev libbenchmark-dev chromium"
)
for c in "${cases[@]}"; do
  IFS='|' read -r use args wanted unwanted <<<"$c"
  : > "$LOG"
  [ "$use" = build ] && use=
  out=$(UID_IS=0 "$src/scripts/install-deps" $use 2>&1 < /dev/null) || true
  # nodejs and npm: the browser test's npm step follows; it is tested below.
  grep -q "apt-get build-dep -y .*$args" "$LOG" || fail "${use:-build}: not $args: $(cat "$LOG")"
  said=$(sed -n 's/^install-deps: installing: //p' <<<"$out")
  for p in $wanted; do grep -qE "(^| )$p( |$)" <<<"$said" || fail "${use:-build} does not ask for $p: $out"; done
  for p in $unwanted; do grep -qE "(^| )$p( |$)" <<<"$said" && fail "${use:-build} asks for $p: $out"; done
done

# A Node too old for the browser test's lock is named, with what to do,
# before anything is installed: this machine's node and npm against a copy
# of the lock that asks for a Node newer than any. The check changes
# nothing in the tree.
if command -v node > /dev/null && command -v npm > /dev/null; then
  tree=$work/tree
  mkdir -p "$tree/scripts" "$tree/tests/browser"
  cp "$src/scripts/install-deps" "$tree/scripts/"
  cp -r "$src/debian" "$tree/"
  cp "$src/tests/browser/package.json" "$tree/tests/browser/"
  sed 's/"node": "[^"]*"/"node": ">=999"/' "$src/tests/browser/package-lock.json" > "$tree/tests/browser/package-lock.json"
  # Everything of debian/control installed, as this machine's dpkg says.
  if out=$(DPKG_ADMINDIR=/var/lib/dpkg "$tree/scripts/install-deps" --test 2>&1); then
    fail "a Node too old for the lock passed: $out"
  fi
  if ! grep -q "install-deps: missing packages" <<<"$out"; then
    grep -q "Node $(node --version) (.*) is too old for the browser test" <<<"$out" || fail "the Node is not named: $out"
    grep -q "playwright-core [0-9.]*, which needs Node >=999" <<<"$out" || fail "what the lock needs is not said: $out"
    [ -z "$(ls -A "$tree/tests/browser" | grep -v '^package')" ] || fail "the check left files: $(ls -A "$tree/tests/browser")"
  fi
fi

# The browser test's package as the lock has it: a second run checks it
# and leaves it as it is, with no registry to reach.
if command -v node > /dev/null && command -v npm > /dev/null; then
  tree=$work/again
  mkdir -p "$tree/scripts" "$tree/tests/browser/node_modules/playwright-core"
  cp "$src/scripts/install-deps" "$tree/scripts/"
  cp -r "$src/debian" "$tree/"
  cp "$src/tests/browser/package.json" "$src/tests/browser/package-lock.json" "$tree/tests/browser/"
  locked=$(node -p 'require(process.argv[1]).packages["node_modules/playwright-core"].version' \
    "$src/tests/browser/package-lock.json")
  echo "{\"name\": \"playwright-core\", \"version\": \"$locked\"}" \
    > "$tree/tests/browser/node_modules/playwright-core/package.json"
  touch "$tree/tests/browser/node_modules/playwright-core/installed"
  if out=$(DPKG_ADMINDIR=/var/lib/dpkg npm_config_registry=http://127.0.0.1:9/ "$tree/scripts/install-deps" --test 2>&1); then
    ! grep -q "installing playwright-core" <<<"$out" || fail "the locked package was installed again: $out"
    [ -e "$tree/tests/browser/node_modules/playwright-core/installed" ] ||
      fail "the check changed the installed package: $(ls -R "$tree/tests/browser")"
  elif ! grep -q "install-deps: missing packages" <<<"$out"; then
    fail "with the locked package in place, it failed: $out"
  fi
fi

# With --stamps, a use that passed is skipped while nothing it read has
# changed: debian/control, the script, the dpkg database (packages and
# architectures). Each use has its own record; a use that failed leaves
# none, so that the next run checks again. A dpkg-checkbuilddeps of the
# test's own says what is missing (UNMET) and logs that it was asked.
tree=$work/stamped
mkdir -p "$tree/scripts" "$tree/debian" "$work/checker" "$work/stampadmin"
cp "$src/scripts/install-deps" "$tree/scripts/"
cp "$src/debian/control" "$tree/debian/"
: > "$work/stampadmin/status"
: > "$work/stampadmin/arch"
cat > "$work/checker/dpkg-checkbuilddeps" <<'STUB'
#!/bin/sh
echo "dpkg-checkbuilddeps $*" >> "$LOG"
[ -z "$UNMET" ] && exit 0
echo "dpkg-checkbuilddeps: error: Unmet build dependencies: $UNMET" >&2
exit 1
STUB
chmod +x "$work/checker/dpkg-checkbuilddeps"
# Everything it reads is older than any record it writes.
settle() { touch -d '1 hour ago' "$tree/scripts/install-deps" "$tree/debian/control" "$work/stampadmin/"*; }
settle
stamped() {
  : > "$LOG"
  PATH="$work/checker:$PATH" DPKG_ADMINDIR="$work/stampadmin" "$tree/scripts/install-deps" --stamps "$work/stamps" "$@"
}
checked() { grep -q "^dpkg-checkbuilddeps" "$LOG"; }
# use|what changed before the run|whether it checks
stamp_cases=(
  "|none|checks: no record yet"
  "|none|skips: nothing changed"
  "--deb|none|skips: building the packages needs what building needs"
  "--cross|none|checks: another use"
  "--cross|none|skips: its own record"
  "|none|skips: the first use's record stands beside the other's"
  "|touch $tree/debian/control|checks: debian/control changed"
  "|none|skips"
  "|touch $tree/scripts/install-deps|checks: the script changed"
  "|touch $work/stampadmin/status|checks: packages installed or removed"
  "--cross|touch $work/stampadmin/arch|checks: an architecture added"
  "--cross|rm $work/stampadmin/arch|checks: the architectures' file gone"
  "--cross|none|skips"
)
n=0
for c in "${stamp_cases[@]}"; do
  IFS='|' read -r use change expect <<<"$c"
  n=$((n + 1))
  [ "$change" = none ] || $change
  out=$(UNMET= UID_IS=1000 stamped $use 2>&1) || fail "stamp case $n ($expect): it failed: $out"
  [ -z "$out" ] || fail "stamp case $n ($expect): it said: $out"
  case $expect in
    checks*) checked || fail "stamp case $n ($expect): it did not check" ;;
    skips*) ! checked || fail "stamp case $n ($expect): it checked again: $(cat "$LOG")" ;;
  esac
  settle
done
# A run that fails leaves no record, whether one was there before or not:
# the next run checks again, and passes once the packages are there.
touch "$tree/debian/control"
if out=$(UNMET=cmake UID_IS=1000 stamped 2>&1); then fail "a missing package passed: $out"; fi
grep -q "install-deps: run: sudo" <<<"$out" || fail "no sudo line: $out"
settle
if out=$(UNMET=cmake UID_IS=1000 stamped 2>&1); then fail "a failed run's record was taken: $out"; fi
checked || fail "after a failed run it did not check"
[ -z "$(ls -A "$work/stamps" | grep -v '^install-deps\.nocheck,cross$')" ] ||
  fail "a failed run left a record: $(ls -A "$work/stamps")"
settle
out=$(UNMET= UID_IS=1000 stamped 2>&1) || fail "it failed with the packages there: $out"
checked || fail "it did not check once the packages were there"
# As root, what it installed is checked once more at the next run (dpkg's
# database changes meanwhile), then skipped.
: > "$PLAN"
touch "$tree/debian/control"
out=$(UNMET=cmake UID_IS=0 stamped 2>&1) || fail "install failed: $out"
grep -q "apt-get build-dep -y" "$LOG" || fail "nothing installed: $(cat "$LOG")"
touch "$work/stampadmin/status"
out=$(UNMET= UID_IS=0 stamped 2>&1) || fail "the run after the install failed: $out"
checked || fail "what was installed was not checked"
settle
out=$(UNMET= UID_IS=0 stamped 2>&1) || fail "a run after that failed: $out"
! checked || fail "checked again after the install had been checked"

# Not root: the one sudo line to run, with apt-get update first where the
# lists are missing or more than a day old, and the armhf architecture
# added where dpkg lacks it.
export UID_IS=1000
: > "$LOG"
if out=$("$src/scripts/install-deps" 2>&1); then fail "nothing installed, yet it passed: $out"; fi
grep -q "missing packages: .*cmake.*libpng-dev" <<<"$out" || fail "the missing packages are not named: $out"
grep -qx "install-deps: run: sudo apt-get update && sudo apt-get build-dep --no-install-recommends -P nocheck $src" \
  <<<"$out" || fail "no sudo line with apt-get update where the lists are missing: $out"
[ ! -s "$LOG" ] || fail "a user's run called apt-get: $(cat "$LOG")"
touch -d '2 days ago' "$work/lists/deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages.lz4"
out=$("$src/scripts/install-deps" --test 2>&1) || true
grep -qx "install-deps: run: sudo apt-get update && sudo apt-get build-dep --no-install-recommends $src" <<<"$out" ||
  fail "no apt-get update where the lists are old: $out"
touch "$work/lists/deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages.lz4"
out=$("$src/scripts/install-deps" --bench 2>&1) || true
grep -qx "install-deps: run: sudo apt-get build-dep --no-install-recommends -P nocheck,pkg.uisvr.bench $src" <<<"$out" ||
  fail "an apt-get update where the lists are new, or no sudo line: $out"
out=$(ARMHF= "$src/scripts/install-deps" --cross 2>&1) || true
grep -qx "install-deps: run: sudo dpkg --add-architecture armhf && sudo apt-get update && sudo apt-get build-dep -a armhf --no-install-recommends -P nocheck,cross $src" \
  <<<"$out" || fail "the armhf line: $out"
echo "install-deps: all cases passed"
