# Installs the Debian packages the build, the tests and the player need, when missing.
# Sourced by the other scripts.
TAVREL_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libgtest-dev
  libgmock-dev libbenchmark-dev libsdl2-dev libsndfile1-dev libsoxr-dev sox python3 tmux clang-format)

tavrel_install_missing() {
  local missing=()
  local package
  for package in "${TAVREL_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
      echo "Run as root (or install them yourself): apt-get install ${missing[*]}" >&2
      return 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}
