#!/usr/bin/env bash
# Installs what vorni needs on Debian 12 (run as root).
#   tools/install-deps.sh         building, running and testing on this
#                                 machine: the release and ci presets and
#                                 their tests, the Debian packages, the wheel
#   tools/install-deps.sh --all   also the other targets' toolchains and
#                                 emulators and the second compiler, for
#                                 everything .ci/run does (clang, MinGW-w64
#                                 and Wine, the ARM compilers and qemu,
#                                 emscripten and node, the benchmarks'
#                                 LV2 peers)
set -euo pipefail
all=no
case "${1:-}" in
  "") ;;
  --all) all=yes ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config binutils \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libmpfr-dev libgmp-dev \
  libcli11-dev libsndfile1-dev libebur128-dev nlohmann-json3-dev ffmpeg libtag1-dev libsoxr-dev \
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev \
  python3 python3-numpy python3-mpmath >/dev/null

# The tool's installed manual page is rendered by its test.
apt-get install -y -qq --no-install-recommends man-db >/dev/null

# The Python module: pybind11 over the C interface, built by CMake or by pip
# from the checkout (setuptools, offline), tested with pytest, and the
# README's example reads and writes files with soundfile.
apt-get install -y -qq --no-install-recommends \
  python3-dev pybind11-dev python3-pytest python3-soundfile \
  python3-venv python3-pip python3-setuptools python3-wheel >/dev/null

# The Debian packages (debian/, tools/deb-check.sh): debhelper with its
# Python add-on, dpkg's build tools and lintian.
apt-get install -y -qq --no-install-recommends \
  debhelper dh-python dpkg-dev lintian >/dev/null

# The plug-ins: their interfaces' headers, lilv for the bundle test, and the
# hosts their tests run them in (the LV2 tools and validator, sox,
# GStreamer's lv2 and ladspa elements, a headless PipeWire).
apt-get install -y -qq --no-install-recommends \
  lv2-dev ladspa-sdk liblilv-dev lilv-utils sordi sox \
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad \
  pipewire pipewire-bin libpipewire-0.3-modules wireplumber dbus >/dev/null

if [ "$all" = no ]; then
  exit 0
fi

# A second compiler (the ci-clang preset) and clang's libFuzzer and
# sanitizer runtimes (the fuzz preset).
apt-get install -y -qq --no-install-recommends clang-14 libclang-rt-14-dev llvm-14 >/dev/null

# The 32-bit Windows DLL: the MinGW-w64 cross compilers (the -posix ones,
# whose GCC has std::mutex) and 32-bit Wine to run its tests. Wine's 32-bit
# half comes from the i386 architecture.
dpkg --add-architecture i386
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686 googletest \
  wine32:i386 wine >/dev/null

# The speed peers bench/peers/run.sh -p times beside the library (Debian's
# LSP, Calf and x42 LV2 packs, hosted by ffmpeg), and the sink's glitch
# benchmark (bench/sink_glitches.py): stress-ng loads the other cores.
apt-get install -y -qq --no-install-recommends lsp-plugins-lv2 calf-plugins x42-plugins stress-ng >/dev/null

# The ARM Linux builds: Debian's cross compilers for 64-bit ARM and ARMv7
# hard float, and qemu-user to run their tests with the cross sysroots
# (and .ci/run's x86-64 dispatch check, under a CPU model without AVX2).
apt-get install -y -qq --no-install-recommends \
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user >/dev/null

# The WebAssembly build: Debian's emscripten, node to run its tests and npm
# to pack the package folder and install it into a throwaway project. A
# node from another repository brings its own npm, which Debian's conflicts
# with.
apt-get install -y -qq --no-install-recommends emscripten nodejs >/dev/null
if ! command -v npm >/dev/null; then
  apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
# The page's browser test: Debian's Chromium, headless, driven by Selenium
# through ChromeDriver (no browser is downloaded).
apt-get install -y -qq --no-install-recommends chromium chromium-driver python3-selenium >/dev/null
