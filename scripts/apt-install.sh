# Sourced by the scripts that install what they need: `apt_install_missing PACKAGE...` installs
# those of the Debian packages named that are not installed yet (a name may carry an
# architecture, "libfoo:arm64"), through sudo unless run as root. Installs nothing, and needs no
# network, when all are there.

apt_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

apt_install_missing() {
  local missing=() package
  for package in "$@"; do
    apt_installed "$package" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  local foreign
  for foreign in $(printf '%s\n' "${missing[@]}" | sed -n 's/.*:\(.*\)/\1/p' | sort -u); do
    dpkg --print-foreign-architectures | grep -qx "$foreign" \
      || "${sudo[@]}" dpkg --add-architecture "$foreign"
  done
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends \
    "${missing[@]}"
}
