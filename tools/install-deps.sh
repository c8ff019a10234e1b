#!/usr/bin/env bash
# Installs what building and testing vorni needs on Debian 12 (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config binutils \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libmpfr-dev libgmp-dev \
  libcli11-dev libsndfile1-dev libebur128-dev nlohmann-json3-dev ffmpeg \
  python3 python3-numpy python3-mpmath \
  clang-14 libclang-rt-14-dev llvm-14 >/dev/null
