#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests or CI need and that are missing, without
# questions: as root directly, as another user through sudo.
# usage: scripts/ensure-packages.sh host|test|fuzz|ci
#   host: compilers, CMake, GoogleTest, mbedTLS (the stack model's cryptography)
#   test: host, and the tools that check the simulator's outputs (tshark, sigrok-cli)
#   fuzz: host, and clang with its libFuzzer and sanitizer runtimes (scripts/fuzz)
#   ci:   test, fuzz, and the Cortex-M3 cross toolchain
set -euo pipefail

host=(cmake ninja-build g++ libgtest-dev libgmock-dev libmbedtls-dev)
test_tools=(tshark sigrok-cli)
fuzz_tools=(clang libclang-rt-14-dev)
cross=(gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi)

kind="${1:-host}"
case "$kind" in
  host) wanted=("${host[@]}") ;;
  test) wanted=("${host[@]}" "${test_tools[@]}") ;;
  fuzz) wanted=("${host[@]}" "${fuzz_tools[@]}") ;;
  ci) wanted=("${host[@]}" "${test_tools[@]}" "${fuzz_tools[@]}" "${cross[@]}") ;;
  *) echo "usage: $0 host|test|fuzz|ci" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

say() { echo "ensure-packages: $*" >&2; }

# Root runs apt-get itself; anybody else goes through sudo, which may ask for a password.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    say "the '$kind' set needs these Debian packages, which are not installed: ${missing[*]}"
    say "installing them needs root: this user is not root and sudo is not installed."
    say "as root, run: apt-get install ${missing[*]}"
    exit 1
  fi
  as_root=(sudo)
fi

say "installing for the '$kind' set: ${missing[*]}${as_root:+ (through sudo)}"
run() {
  if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive "$@"; then
    say "'$*' failed; the packages ${missing[*]} are not installed."
    exit 1
  fi
}
run apt-get update -qq
run apt-get install -y -qq --no-install-recommends "${missing[@]}"
