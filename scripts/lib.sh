# Shared by scripts/run and scripts/test: install what is missing, then build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libboost1.81-dev nlohmann-json3-dev libpcre2-dev
  libssl-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev libdw-dev libyaml-cpp-dev
  libsqlite3-dev libpq-dev)
# Building and checking the Debian package (scripts/package, tests/package):
# dpkg-shlibdeps, lintian, and systemd-analyze for the units.
PACKAGING_PACKAGES=(dpkg-dev file binutils lintian elfutils systemd)
# The sanitizer build is also the fuzz build: clang with libFuzzer's runtime.
SANITIZER_PACKAGES=(clang-14 libclang-rt-14-dev)

# Installs the Debian packages among "$@" that are not installed yet; apt runs only when needed.
ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
}

# configure DIR [cmake args...]: DIR is absolute or relative to the checkout.
configure() {
  local dir="$1"; shift
  [[ $dir = /* ]] || dir="$ROOT/$dir"
  local launcher=()
  # A compiler cache, when the machine has one, makes rebuilds of a checkout cheap.
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$ROOT" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
}

# configure_and_build DIR [cmake args...]
configure_and_build() {
  configure "$@"
  local dir="$1"
  [[ $dir = /* ]] || dir="$ROOT/$dir"
  cmake --build "$dir" -j "$JOBS"
}

# The AddressSanitizer + UndefinedBehaviorSanitizer build, with clang so that
# the same build also holds the libFuzzer targets (fuzz/).
SANITIZER_BUILD_ARGS=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14
  -DSKIFF_SANITIZE=ON -DSKIFF_FUZZ=ON -DSKIFF_BUILD_BENCH=OFF)
