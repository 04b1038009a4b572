#!/usr/bin/env bash
# Runs scripts/ensure-packages.sh with stub apt-get, dpkg-query, sudo and id on PATH (and nothing
# else of the system's but a few plain tools), as root and as another user, with the packages
# present and missing, and checks the commands it would run.
# usage: ensure_packages_test.sh PATH/TO/ensure-packages.sh
set -uo pipefail
script="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/EnsurePackages.XXXXXX")"
failures=0

# stubs/ holds the stubs and links to the plain tools the script uses; each stub logs its call.
make_stubs() { # with_sudo
  rm -rf "$work/bin" && mkdir -p "$work/bin"
  for tool in bash env grep cat; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
  cat >"$work/bin/id" <<'STUB'
#!/bin/bash
[ "$1" = "-u" ] && echo "$STUB_UID"
STUB
  cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/bash
pkg="${@: -1}"
for p in $STUB_INSTALLED; do [ "$p" = "$pkg" ] && { printf 'install ok installed'; exit 0; }; done
echo "dpkg-query: no packages found matching $pkg" >&2; exit 1
STUB
  cat >"$work/bin/apt-get" <<'STUB'
#!/bin/bash
echo "apt-get $* [DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} uid=$STUB_UID]" >>"$STUB_LOG"
[ "$1" = "install" ] && [ -n "${STUB_APT_FAILS:-}" ] && exit 100
exit 0
STUB
  if [ "$1" = yes ]; then
    cat >"$work/bin/sudo" <<'STUB'
#!/bin/bash
echo "sudo $*" >>"$STUB_LOG"
STUB_UID=0 exec "$@"
STUB
  fi
  chmod +x "$work/bin"/*
}

# case NAME UID SUDO INSTALLED EXPECTED_RC EXPECTED_LOG [EXPECTED_MESSAGE]
check() {
  local name="$1" uid="$2" sudo="$3" installed="$4" want_rc="$5" want_log="$6" want_msg="${7:-}"
  make_stubs "$sudo"
  : >"$work/log"
  local out rc
  out="$(PATH="$work/bin" STUB_UID="$uid" STUB_INSTALLED="$installed" STUB_LOG="$work/log" \
         STUB_APT_FAILS="${APT_FAILS:-}" bash "$script" "${KIND:-host}" 2>&1)"
  rc=$?
  local log; log="$(cat "$work/log")"
  local ok=1
  [ "$rc" = "$want_rc" ] || ok=0
  [ "$log" = "$want_log" ] || ok=0
  if [ -n "$want_msg" ] && [[ "$out" != *"$want_msg"* ]]; then ok=0; fi
  if [ $ok = 1 ]; then
    echo "ok   $name"
  else
    failures=$((failures + 1))
    echo "FAIL $name"
    echo "  exit $rc (want $want_rc)"
    echo "  commands:"; sed 's/^/    /' <<<"$log"
    echo "  wanted:"; sed 's/^/    /' <<<"$want_log"
    echo "  output:"; sed 's/^/    /' <<<"$out"
  fi
}

all="cmake ninja-build g++ libgtest-dev libgmock-dev libmbedtls-dev"
some="cmake ninja-build g++ libgtest-dev"
fe="[DEBIAN_FRONTEND=noninteractive"

check "root, nothing missing: no command" 0 no "$all" 0 ""
check "user, nothing missing: no command, no sudo needed" 1000 no "$all" 0 ""
check "root, two missing: apt-get itself" 0 no "$some" 0 \
"apt-get update -qq $fe uid=0]
apt-get install -y -qq --no-install-recommends libgmock-dev libmbedtls-dev $fe uid=0]" "libgmock-dev libmbedtls-dev"
check "user with sudo, two missing: through sudo" 1000 yes "$some" 0 \
"sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
apt-get update -qq $fe uid=0]
sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libgmock-dev libmbedtls-dev
apt-get install -y -qq --no-install-recommends libgmock-dev libmbedtls-dev $fe uid=0]" "through sudo"
check "user without sudo: says what and why, installs nothing" 1000 no "$some" 1 "" \
"needs root: this user is not root and sudo is not installed"
APT_FAILS=1 check "root, apt-get fails: the failure is reported" 0 no "$some" 1 \
"apt-get update -qq $fe uid=0]
apt-get install -y -qq --no-install-recommends libgmock-dev libmbedtls-dev $fe uid=0]" "are not installed"
KIND=ci check "ci set: the test tools, clang for fuzzing and the cross toolchain too" 0 no "$all" 0 \
"apt-get update -qq $fe uid=0]
apt-get install -y -qq --no-install-recommends tshark sigrok-cli clang libclang-rt-14-dev gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi $fe uid=0]"
KIND=fuzz check "fuzz set: clang and its fuzzing runtime beside the host set" 0 no "$all clang" 0 \
"apt-get update -qq $fe uid=0]
apt-get install -y -qq --no-install-recommends libclang-rt-14-dev $fe uid=0]"
KIND=bogus check "an unknown set is refused" 0 no "$all" 2 "" "usage:"

if [ $failures -eq 0 ]; then
  rm -rf "$work"
  exit 0
fi
echo "$failures case(s) failed; their stubs and logs are kept in $work"
exit 1
