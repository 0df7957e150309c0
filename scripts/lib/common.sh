# Shared by the scripts: the packages the project needs, and the build.
# shellcheck shell=bash

project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Installs the Debian packages that are missing, when run as root; otherwise prints the command.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing missing packages: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  else
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

build_packages=(cmake ninja-build g++ lld nlohmann-json3-dev libgtest-dev)
# What the tests need beside: the I/O fault sweep's libfiu, and the format check.
test_packages=(fiu-utils libfiu0 clang-format git)

# Parallel jobs for builds and test runs: the processors, at least 4; VELMORAY_JOBS=N on a machine
# shared with others.
jobs=${VELMORAY_JOBS:-$(( $(nproc) > 4 ? $(nproc) : 4 ))}

# build DIR [cmake options...] [-- targets...]: configures DIR with the options and builds the
# targets there, or everything.
build() {
  local directory=$1
  shift
  local options=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  cmake -S "$project_root" -B "$directory" -G Ninja "${options[@]}" >/dev/null
  ninja -C "$directory" -j "$jobs" "$@" >&2
}
