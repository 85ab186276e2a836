#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those still missing.
set -euo pipefail
pkgs=(
  g++ cmake ninja-build pkg-config
  zlib1g-dev libbz2-dev libreadline-dev libncurses-dev libexpat1-dev libffi-dev
  libgtest-dev libgmock-dev libbenchmark-dev libgmp-dev
  libcrypt-dev libgdbm-compat-dev libnsl-dev libtirpc-dev
  tmux zip bzip2
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
