# Sourced by run-tests and run-main: the Debian 12 packages the build needs,
# and a function that installs the missing ones with apt-get (as root, or
# through sudo).
ZYL_PACKAGES=(build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  zlib1g-dev libssl-dev openssl libsqlite3-dev sqlite3 libffi-dev libxml2-dev
  libcurl4-openssl-dev libmicrohttpd-dev libsystemd-dev iproute2 procps
  libkrb5-dev krb5-kdc krb5-admin-server krb5-user python3
  qt6-base-dev lld)

# zyl_install_packages PACKAGE...
zyl_install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local as_root=()
  [ "$(id -u)" = 0 ] || as_root=(sudo)
  # env carries the setting through sudo, which drops the caller's environment:
  # the Kerberos packages would otherwise ask for a realm.
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
