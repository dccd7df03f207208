# SPDX-License-Identifier: Apache-2.0
# Reading the package list that cmake/debian.cmake writes into a build
# (<build>/debian/packages.cmake): sourced by scripts/install-packages.sh and
# .ci/packages.sh, so that both read it by the same rules.

# The Debian version of the packages: manifest_version <packages.cmake>
manifest_version() {
  sed -n 's/^set(OPCFS_DEB_VERSION \[==\[\(.*\)\]==\])$/\1/p' "$1"
}

# The package that holds an install component ("runtime", "development",
# "<provider>-runtime", ...): manifest_package_of <packages.cmake> <component>
manifest_package_of() {
  sed -n "s/^set(OPCFS_DEB_\(.*\)_COMPONENT \[==\[$2\]==\])\$/\1/p" "$1"
}

# The providers the build packages, one a line: manifest_providers <packages.cmake>
manifest_providers() {
  sed -n 's/^set(OPCFS_DEB_.*_COMPONENT \[==\[\(.*\)-runtime\]==\])$/\1/p' "$1"
}
