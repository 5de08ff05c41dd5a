# Debian packages for the setup scripts; sourced. The functions read and set the variables
# their comments name.

# Runs a command as root: through sudo unless we are root already.
as_root() {
  if [[ $(id -u) -ne 0 ]]; then sudo "$@"; else "$@"; fi
}

# Sets the array `missing` to the packages among the arguments that are not installed.
find_missing() {
  missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
}

# Installs the packages in `missing`.
install_missing() {
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
