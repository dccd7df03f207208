# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages that cmake/debian.cmake registered, from a built
# tree's install rules. Run by the `deb` target:
#   cmake -DBUILD_DIR=<build> -DOUT_DIR=<folder> -P cmake/debian_build.cmake
# Needs dpkg-dev (dpkg-shlibdeps, dpkg-architecture), binutils and gzip.

cmake_minimum_required(VERSION 3.25)
include("${BUILD_DIR}/debian/packages.cmake")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "deb: `${command}` failed (${status}):\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Description lines: paragraphs wrapped at 72 columns, " ." between them.
function(debian_description out text)
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\n\n" "\t" paragraphs "${text}")
  string(REPLACE "\n" " " paragraphs "${paragraphs}")
  string(REPLACE "\t" ";" paragraphs "${paragraphs}")
  set(result "")
  set(first ON)
  foreach(paragraph IN LISTS paragraphs)
    if(NOT first)
      string(APPEND result " .\n")
    endif()
    set(first OFF)
    string(REGEX REPLACE " +" ";" words "${paragraph}")
    set(line "")
    foreach(word IN LISTS words)
      string(LENGTH "${line} ${word}" length)
      if(line AND length GREATER 72)
        string(APPEND result " ${line}\n")
        set(line "${word}")
      elseif(line)
        set(line "${line} ${word}")
      else()
        set(line "${word}")
      endif()
    endforeach()
    if(line)
      string(APPEND result " ${line}\n")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(gzip_to source destination)
  execute_process(COMMAND gzip -9 -n -c "${source}" OUTPUT_FILE "${destination}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "deb: gzip ${source} failed")
  endif()
endfunction()

# Every folder 0755, every file 0644: nothing in these packages is executable,
# shared libraries included.
function(normalize_modes root)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${root}/*")
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK "${entry}")
      continue()
    elseif(IS_DIRECTORY "${entry}")
      file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
           GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
  file(CHMOD "${root}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

# md5sums of every file outside DEBIAN, and Installed-Size in KiB.
function(write_md5sums root size_out)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
  list(SORT files)
  set(sums "")
  set(bytes 0)
  foreach(f IN LISTS files)
    if(f MATCHES "^DEBIAN/")
      continue()
    endif()
    if(IS_SYMLINK "${root}/${f}")
      math(EXPR bytes "${bytes} + 1024")
      continue()
    endif()
    file(MD5 "${root}/${f}" sum)
    string(APPEND sums "${sum}  ${f}\n")
    file(SIZE "${root}/${f}" size)
    math(EXPR bytes "${bytes} + (${size} + 1023) / 1024 * 1024")
  endforeach()
  file(WRITE "${root}/DEBIAN/md5sums" "${sums}")
  math(EXPR kib "${bytes} / 1024")
  set(${size_out} ${kib} PARENT_SCOPE)
endfunction()

function(build_deb root file)
  normalize_modes("${root}")
  run(dpkg-deb --root-owner-group -Zxz --build "${root}" "${file}")
  get_filename_component(name "${file}" NAME)
  message(STATUS "deb: ${name}")
endfunction()

run(dpkg-architecture -qDEB_HOST_ARCH)
string(STRIP "${run_output}" arch)
run(dpkg-architecture -qDEB_HOST_MULTIARCH)
string(STRIP "${run_output}" multiarch)
if(NOT OPCFS_DEB_INSTALL_PREFIX STREQUAL "/usr")
  message(WARNING "deb: CMAKE_INSTALL_PREFIX is ${OPCFS_DEB_INSTALL_PREFIX}; Debian packages install "
                  "under /usr (configure with -DCMAKE_INSTALL_PREFIX=/usr or the package preset)")
endif()

set(version "${OPCFS_DEB_VERSION}")
set(work "${BUILD_DIR}/debian/work")
file(REMOVE_RECURSE "${work}" "${OUT_DIR}")
file(MAKE_DIRECTORY "${work}/debian" "${OUT_DIR}")
# dpkg-shlibdeps runs from the folder that holds debian/control, as in a
# source package; it finds the shlibs of the packages built here under
# debian/<package>/DEBIAN.
file(WRITE "${work}/debian/control" "")

# The changelogs and the copyright file every package carries. Files shared
# by the packages of several architectures (Multi-Arch: same) must be equal,
# so the changelog's date is that of the last commit unless SOURCE_DATE_EPOCH
# says otherwise, and gzip stores no time.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${OPCFS_DEB_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
  endif()
endif()
string(TIMESTAMP OPCFS_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(OPCFS_PACKAGE_MAINTAINER "${OPCFS_DEB_MAINTAINER}")
set(PROJECT_VERSION "${OPCFS_DEB_UPSTREAM_VERSION}")
configure_file("${OPCFS_DEB_SOURCE_DIR}/cmake/debian/changelog.in" "${work}/changelog.Debian" @ONLY)
gzip_to("${work}/changelog.Debian" "${work}/changelog.Debian.gz")
gzip_to("${OPCFS_DEB_SOURCE_DIR}/CHANGELOG.md" "${work}/changelog.gz")

set(shlibs_dirs "")
foreach(package IN LISTS OPCFS_DEB_PACKAGES)
  set(root "${work}/debian/${package}")
  file(MAKE_DIRECTORY "${root}/DEBIAN")
  run(${CMAKE_COMMAND} -E env "DESTDIR=${root}"
      ${CMAKE_COMMAND} --install "${BUILD_DIR}" --component "${OPCFS_DEB_${package}_COMPONENT}"
      --prefix /usr)
  set(doc "${root}/usr/share/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")
  file(COPY_FILE "${OPCFS_DEB_SOURCE_DIR}/cmake/debian/copyright" "${doc}/copyright")
  file(COPY_FILE "${work}/changelog.Debian.gz" "${doc}/changelog.Debian.gz")
  file(COPY_FILE "${work}/changelog.gz" "${doc}/changelog.gz")
  # The one tag that does not apply to a package made outside the archive.
  file(WRITE "${root}/usr/share/lintian/overrides/${package}"
       "# Not uploaded to Debian: there is no ITP bug for the first changelog entry to close.\n"
       "${package}: initial-upload-closes-no-bugs\n")

  string(REPLACE "@DEB_VERSION@" "${version}" depends "${OPCFS_DEB_${package}_DEPENDS}")
  set(extra_control "")
  set(build_ids "")
  if(OPCFS_DEB_${package}_RUNTIME)
    file(GLOB libraries LIST_DIRECTORIES false "${root}/usr/lib/${multiarch}/lib*.so.*")
    set(objects "")
    set(shlibs "")
    set(dbg "${work}/debian/${package}-dbgsym")
    foreach(library IN LISTS libraries)
      if(IS_SYMLINK "${library}")
        continue()
      endif()
      list(APPEND objects "${library}")
      run(readelf -d "${library}")
      if(NOT run_output MATCHES "Library soname: \\[([^]]+)\\.so\\.([^]]+)\\]")
        message(FATAL_ERROR "deb: ${library} has no SONAME")
      endif()
      string(APPEND shlibs "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${package} (>= ${OPCFS_DEB_UPSTREAM_VERSION})\n")
      # Debug information goes to the -dbgsym package, found by build id.
      run(readelf -n "${library}")
      if(NOT run_output MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
        message(FATAL_ERROR "deb: ${library} has no build id")
      endif()
      set(debug_file "${dbg}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
      list(APPEND build_ids "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
      get_filename_component(debug_dir "${debug_file}" DIRECTORY)
      file(MAKE_DIRECTORY "${debug_dir}")
      run(objcopy --only-keep-debug --compress-debug-sections "${library}" "${debug_file}")
      run(strip --remove-section=.comment --remove-section=.note --strip-unneeded "${library}")
      run(objcopy "--add-gnu-debuglink=${debug_file}" "${library}")
    endforeach()
    if(NOT objects)
      message(FATAL_ERROR "deb: ${package} holds no shared library")
    endif()
    file(WRITE "${root}/DEBIAN/shlibs" "${shlibs}")
    # ldconfig runs once per dpkg run through its trigger, not from scripts.
    file(WRITE "${root}/DEBIAN/triggers" "activate-noawait ldconfig\n")

    set(search "")
    foreach(dir IN LISTS shlibs_dirs)
      list(APPEND search "-S${dir}")
    endforeach()
    set(exes "")
    foreach(object IN LISTS objects)
      list(APPEND exes "-e${object}")
    endforeach()
    execute_process(COMMAND dpkg-shlibdeps -O ${search} ${exes}
      WORKING_DIRECTORY "${work}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR NOT out MATCHES "shlibs:Depends=([^\n]*)")
      message(FATAL_ERROR "deb: dpkg-shlibdeps failed for ${package}:\n${out}${err}")
    endif()
    set(depends "${CMAKE_MATCH_1}")
    list(APPEND shlibs_dirs "${root}")
    set(shlibs_dirs "${shlibs_dirs}")
  endif()

  write_md5sums("${root}" installed_size)
  debian_description(description "${OPCFS_DEB_${package}_DESCRIPTION}")
  set(control "Package: ${package}\nSource: opcfs\nVersion: ${version}\nArchitecture: ${arch}\n")
  string(APPEND control "Multi-Arch: same\nMaintainer: ${OPCFS_DEB_MAINTAINER}\n")
  string(APPEND control "Installed-Size: ${installed_size}\n")
  if(depends)
    string(APPEND control "Depends: ${depends}\n")
  endif()
  string(APPEND control "Section: ${OPCFS_DEB_${package}_SECTION}\nPriority: optional\n")
  string(APPEND control "Description: ${OPCFS_DEB_${package}_SUMMARY}\n${description}")
  file(WRITE "${root}/DEBIAN/control" "${control}")
  build_deb("${root}" "${OUT_DIR}/${package}_${version}_${arch}.deb")

  if(build_ids)
    set(dbg "${work}/debian/${package}-dbgsym")
    file(MAKE_DIRECTORY "${dbg}/DEBIAN" "${dbg}/usr/share/doc")
    file(CREATE_LINK "${package}" "${dbg}/usr/share/doc/${package}-dbgsym" SYMBOLIC)
    write_md5sums("${dbg}" dbg_size)
    list(JOIN build_ids " " ids)
    file(WRITE "${dbg}/DEBIAN/control"
"Package: ${package}-dbgsym
Source: opcfs
Version: ${version}
Auto-Built-Package: debug-symbols
Architecture: ${arch}
Multi-Arch: same
Maintainer: ${OPCFS_DEB_MAINTAINER}
Installed-Size: ${dbg_size}
Depends: ${package} (= ${version})
Section: debug
Priority: optional
Description: debug symbols for ${package}
Build-Ids: ${ids}
")
    build_deb("${dbg}" "${OUT_DIR}/${package}-dbgsym_${version}_${arch}.ddeb")
  endif()
endforeach()
