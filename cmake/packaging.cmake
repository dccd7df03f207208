# Debian packages from the install rules' two components:
#   libopcfs<SOVERSION>  runtime:     the shared library with its SONAME
#   libopcfs-dev         development: headers, the .so link, the CMake package, opcfs.pc
# Build them with `cpack -G DEB` in a configured and built tree.
#
# Configure with -DCMAKE_INSTALL_PREFIX=/usr to get Debian's multiarch library
# folder (lib/x86_64-linux-gnu); the default prefix gives /usr/lib, which works
# as well because both the CMake package and opcfs.pc locate their prefix from
# where they are installed.

set(OPCFS_PACKAGE_MAINTAINER "opcfs maintainers <opcfs-maintainers@example.org>"
  CACHE STRING "Maintainer field of the Debian packages")

set(OPCFS_RUNTIME_PACKAGE "libopcfs${PROJECT_VERSION_MAJOR}")
set(OPCFS_DEV_PACKAGE "libopcfs-dev")

set(CPACK_PACKAGE_NAME opcfs)
set(CPACK_PACKAGE_VENDOR "opcfs")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${OPCFS_PACKAGE_MAINTAINER}")
set(CPACK_GENERATOR DEB)
# Release binaries; debug information is for the build tree.
set(CPACK_STRIP_FILES ON)

# Only the two library components: anything else installed by a subproject
# (tests, benchmarks) must never end up in a package.
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OPCFS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends on libc, libstdc++, Boost, ICU and uriparser come from
# dpkg-shlibdeps run over the shared library, so they match what it links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file lets packages built against ours get their Depends computed too.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${OPCFS_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${OPCFS_DEV_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)

# The public headers include Boost.System, Boost.DateTime and Boost.Filesystem
# (and Boost headers those pull in), and opcfs.pc and the CMake package link
# the three libraries. The runtime package at exactly this version comes from
# the component dependency below.
set(OPCFS_DEV_DEPENDS libboost-system-dev libboost-date-time-dev libboost-filesystem-dev)
# The CMake package looks for ICU too when its config asks for it; without the
# -dev package that lookup, and so find_package(opcfs), would fail.
file(READ "${PROJECT_SOURCE_DIR}/cmake/opcfsConfig.cmake.in" opcfs_config_text)
if(opcfs_config_text MATCHES "find_dependency\\(ICU")
  list(APPEND OPCFS_DEV_DEPENDS libicu-dev)
endif()
unset(opcfs_config_text)
list(JOIN OPCFS_DEV_DEPENDS ", " CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# CPack puts the package summary (the project's description) in front of
# each of these; an empty line becomes Debian's paragraph separator.
set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "opcfs shared library")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"opcfs is the file-system and utility layer of a library that reads and
writes Open Packaging Conventions packages: one operations interface over
native paths and storage IRIs, safe saving with a backup, byte streams,
temporary entries, text and time-stamp conversions.

This package holds the shared library.")
set(CPACK_COMPONENT_DEVELOPMENT_DISPLAY_NAME "opcfs development files")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"opcfs is the file-system and utility layer of a library that reads and
writes Open Packaging Conventions packages.

This package holds the C++17 headers, the link to the shared library, the
CMake package (find_package(opcfs), target opcfs::opcfs) and opcfs.pc for
pkg-config.")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)

# Source tarballs (`package_source`) from a tree that holds build folders.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/build-[^/]*/" "/\\\\.cache/")

include(CPack)
