# Sourced by the scripts that build with clang (scripts/sanitize.sh, scripts/fuzz.sh):
# install_clang_packages installs clang and the compiler runtime that holds libFuzzer and the
# sanitizers (only recommended by clang in Debian 12, so named here) when they are missing.
install_clang_packages() {
  local missing=() package
  for package in clang libclang-rt-14-dev; do
    [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)" = "install ok installed" ] || missing+=("$package")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  printf '\n--- Debian packages: installing %s\n' "${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "root rights are needed to install ${missing[*]}" >&2; return 1; }
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
}
