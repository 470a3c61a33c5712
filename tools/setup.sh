#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine and builds the
# target runtime (newlib + soft-float) into its cache. Idempotent: a second
# run checks and does nothing. Works as root or through sudo; otherwise it
# names what is missing and stops.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build make g++ python3 xz-utils
  googletest libgtest-dev
  libtomlplusplus-dev libcli11-dev nlohmann-json3-dev libre2-dev
  g++-mipsel-linux-gnu binutils-mipsel-linux-gnu
  newlib-source gcc-12-source
  qemu-user
  clang-format
  tmux picocom gdb-multiarch
  libcli11-dev libcpp-httplib-dev libjs-leaflet libjs-chart.js nlohmann-json3-dev
  chromium chromium-driver
  tshark sigrok-cli gtkwave
  clang libclang-rt-14-dev  # the fuzz targets (libFuzzer), which make test builds
  nettle-dev  # SHA-256 of the files a snapshot was made with
  libsqlite3-dev sqlite3 slurm-wlm munge parallel gnuplot-nox iproute2 util-linux
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  if [[ $(id -u) -eq 0 ]]; then
    SUDO=()
  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    SUDO=(sudo -n)
  else
    echo "setup: these Debian packages are missing: ${missing[*]}" >&2
    echo "setup: run as root, or install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether non-root users may capture: no, and no question.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | "${SUDO[@]}" debconf-set-selections
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

tools/build-runtime.sh >/dev/null
echo "setup: ready (runtime in $(tools/build-runtime.sh --dir))" >&2
