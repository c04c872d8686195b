# Installs the Debian packages the build needs when they are missing.
# Sourced by run.sh and test.sh; works as root or through sudo.

zt_missing_packages() {
  local pkg missing=()
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  printf '%s\n' "${missing[@]}"
}

zt_ensure_packages() {
  local missing
  missing=$(zt_missing_packages "$@")
  [ -z "$missing" ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "These packages are missing and there is no sudo to install them:" $missing >&2
      return 1
    fi
  fi
  echo "Installing:" $missing
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  # shellcheck disable=SC2086
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends $missing
}

# Packages of a plain build of the programs.
ZT_BUILD_PACKAGES=(cmake g++ make ninja-build libncurses-dev libwxgtk3.2-dev)
# Packages the tests, the fuzz targets and the benchmarks need on top.
ZT_TEST_PACKAGES=(libgtest-dev libgmock-dev python3 clang libclang-rt-14-dev
                  libbenchmark-dev liblz4-dev zlib1g-dev tmux libxml2-utils
                  shellcheck desktop-file-utils
                  fdisk util-linux dosfstools mtools ntfs-3g file
                  xvfb xauth imagemagick xdotool x11-utils shared-mime-info)
