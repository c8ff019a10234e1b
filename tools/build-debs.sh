#!/usr/bin/env bash
# Builds vorni's Debian packages (debian/) into a directory:
#   tools/build-debs.sh [DIR [JOBS]]     (DIR: build/deb)
# dpkg-buildpackage writes its results beside the source directory, so it
# runs in a copy of the checkout's files (those git tracks or would, as a
# fresh clone has them; without git, all but the build trees) and the
# packages, .changes and .buildinfo are moved to DIR. Install them with
# `apt-get install ./DIR/*.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/deb}
jobs=${2:-$(nproc)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/vorni"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z -co --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf - | tar -xf - -C "$work/vorni"
else
  # An unpacked tarball, or a checkout git will not read: all but build trees.
  tar --exclude=./build --exclude=./out --exclude='./obj-*' --exclude=./.git -cf - . | tar -xf - -C "$work/vorni"
fi
if ! (cd "$work/vorni" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
  timeout 2400 dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1); then
  tail -n 60 "$work/build.log"
  echo "build-debs: dpkg-buildpackage failed" >&2
  exit 1
fi
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out/"
ls "$out"
