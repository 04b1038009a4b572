#!/usr/bin/env bash
# Installs the Debian packages that are missing, without questions.
# usage: scripts/ensure-packages.sh host|test|ci
set -euo pipefail

host=(cmake ninja-build g++ libgtest-dev libgmock-dev)
test_tools=(tshark sigrok-cli)
cross=(gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi)

case "${1:-host}" in
  host) wanted=("${host[@]}") ;;
  test) wanted=("${host[@]}" "${test_tools[@]}") ;;
  ci) wanted=("${host[@]}" "${test_tools[@]}" "${cross[@]}") ;;
  *) echo "usage: $0 host|test|ci" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
    echo "missing packages and no root rights: ${missing[*]}" >&2; exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo -E apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
