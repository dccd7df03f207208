# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh disable=SC2034
# The provider components of opcfs that the consumer and packaging checks
# cover (sourced by tests/consumer/run.sh and .ci/packages.sh). Each <name>
# is the CMake component and target opcfs::<name>, the pkg-config module
# opcfs-<name>, the Debian packages of libopcfs-<name> and libopcfs-<name>-dev,
# the header zorvan/storage/<name>.hpp, and has a consumer <name>_main.cpp
# here. Both scripts fail when a build's providers differ from this list.
OPCFS_PROVIDERS="webdav s3"
