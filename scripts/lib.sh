# Shared by the scripts: installs the Debian packages a script needs when they are missing.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]} (run as root, or install them first)" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq </dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

# need_built DIR FILE...: stops the script unless DIR holds every FILE of a build.
need_built() {
  local dir=$1 file
  shift
  for file in "$@"; do
    [ -e "$dir/$file" ] || { echo "missing $dir/$file: build $dir first" >&2; exit 1; }
  done
}

build_packages=(cmake g++ make libasio-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
                clang libclang-rt-14-dev)
# The style checks in scripts/test (clang-tidy brings run-clang-tidy).
check_packages=(clang-format clang-tidy)
guest_packages=(iproute2 bind9-dnsutils curl qemu-system-x86 linux-image-amd64 busybox-static cpio)
