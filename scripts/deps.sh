# Installs the Debian packages the build, the tests and the player need, when missing, and
# the settings both scripts share. Sourced by the other scripts.
TAVREL_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libgtest-dev
  libgmock-dev libbenchmark-dev libsdl2-dev libsndfile1-dev sox python3 tmux clang-format)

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

# How many jobs a build or a test run takes at once: TAVREL_JOBS, or one per core.
tavrel_jobs() {
  local jobs=${TAVREL_JOBS:-$(nproc)}
  if ! [[ $jobs =~ ^[1-9][0-9]{0,3}$ ]]; then
    echo "TAVREL_JOBS must be a number of jobs from 1 to 9999, not '$jobs'" >&2
    return 1
  fi
  echo "$jobs"
}

# TAVREL_AUDIO as the machine should read it when the program runs in another folder: a
# file named relative to FOLDER (where the user stands) made absolute; device, none and
# absolute paths as they are.
tavrel_absolute_audio() {  # AUDIO FOLDER
  case $1 in
    "" | device | none | /*) echo "$1" ;;
    *) echo "$2/$1" ;;
  esac
}
