# Shared steps of scripts/run and scripts/test: install what is missing, configure, build.
# Sourced, not run.

VAULTINE_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libsqlite3-dev
  sqlite3 qt6-base-dev libfuse3-dev fuse3 libjpeg62-turbo-dev python3 xdg-utils
  autoconf automake make perl libglib2.0-bin trash-cli liburing-dev)

# What scripts/package needs besides: dpkg-shlibdeps finds the libraries the package depends on.
VAULTINE_PACKAGING_TOOLS=(dpkg-dev file fakeroot)

# vlt_install_packages [PACKAGE...]: installs the Debian packages of VAULTINE_PACKAGES and the
# ones given that are missing: one apt-get update, then one install.
vlt_install_packages() {
  local missing=()
  for p in "${VAULTINE_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
      echo "Missing packages and not root: run as root to install them." >&2
      return 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# vlt_build DIR [cmake options...]: configures (once) and builds everything into DIR.
vlt_build() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$VLT_SRC" -B "$dir" -G Ninja "$@"
  fi
  cmake --build "$dir" --parallel "$(nproc)"
}

VLT_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
