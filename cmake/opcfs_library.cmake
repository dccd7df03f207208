# SPDX-License-Identifier: Apache-2.0
# How every shared library of this project is linked and installed: the core
# (libopcfs) and each remote provider (libopcfs-<name>).

include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Itanium-mangled prefix of a nested name, "zorvan::storage" -> "6zorvan7storage".
function(_opcfs_mangled_namespace out namespace)
  string(REPLACE "::" ";" parts "${namespace}")
  set(mangled "")
  foreach(part IN LISTS parts)
    string(LENGTH "${part}" length)
    string(APPEND mangled "${length}${part}")
  endforeach()
  set(${out} "${mangled}" PARENT_SCOPE)
endfunction()

# opcfs_shared_library_link(<target> OBJECTS <object libraries>... NAMESPACES <ns>...)
#
# SONAME with the minor version while the major one is 0 (libX.so.0.1), so a
# breaking 0.2 never satisfies a program built against 0.1; lean start-up
# (-O1 and --as-needed at link time, every symbol bound at load time); and a
# version script that exports only the given public namespaces, so that no
# internal class and no template instantiation of the standard library or of
# Boost costs a dynamic symbol and a relocation in every process.
function(opcfs_shared_library_link target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "OBJECTS;NAMESPACES")
  # Fortified calls in the library's own code (with OPCFS_HARDENING). It needs
  # an optimised build and stays out of sanitizer builds, which check more.
  if(OPCFS_HARDENING AND NOT OPCFS_SANITIZE AND NOT OPCFS_TSAN AND NOT OPCFS_BUILD_FUZZERS)
    foreach(objects IN LISTS arg_OBJECTS)
      target_compile_options(${objects} PRIVATE
        $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
    endforeach()
  endif()
  if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(soversion "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
  else()
    set(soversion "${PROJECT_VERSION_MAJOR}")
  endif()
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${soversion}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)

  set(patterns "")
  foreach(namespace IN LISTS arg_NAMESPACES)
    _opcfs_mangled_namespace(m "${namespace}")
    # Functions and data, const members, typeinfo/name/vtable/VTT, guard
    # variables, and the thunks of classes with several bases.
    string(APPEND patterns
      "    _ZN${m}*;\n    _ZNK${m}*;\n    _ZT[ISVT]N${m}*;\n    _ZGVN${m}*;\n"
      "    _ZTh*_N${m}*;\n    _ZTv*_N${m}*;\n    _ZTc*_N${m}*;\n")
  endforeach()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  file(CONFIGURE OUTPUT "${script}" CONTENT "{\n  global:\n${patterns}  local:\n    *;\n};\n" @ONLY)
  target_link_options(${target} PRIVATE
    -Wl,-O1 -Wl,--as-needed "-Wl,--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
  # Every symbol resolved at link time; not for the fuzzing build, whose
  # coverage hooks come from the fuzzer executables.
  if(NOT OPCFS_BUILD_FUZZERS)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set(OPCFS_${target}_SOVERSION "${soversion}" PARENT_SCOPE)
endfunction()

# Writes <name>.pc at install time, so that its prefix is the one installed
# into (cmake --install --prefix, or /usr for the Debian packages) and the
# paths pkg-config prints are canonical: -I/usr/include and the system's -L
# are then dropped by pkg-config itself.
#   opcfs_install_pkgconfig(<name> DESCRIPTION <text> LIBS <-l...> [REQUIRES <pc>...]
#                           COMPONENT <install component>)
function(opcfs_install_pkgconfig name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESCRIPTION;COMPONENT" "LIBS;REQUIRES")
  list(JOIN arg_LIBS " " libs)
  list(JOIN arg_REQUIRES ", " requires)
  set(template "${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc.in")
  set(requires_line "")
  if(requires)
    set(requires_line "Requires: ${requires}\n")
  endif()
  # The prefix stays a placeholder until install time.
  set(OPCFS_PC_PREFIX "@OPCFS_PC_PREFIX@")
  file(CONFIGURE OUTPUT "${template}" @ONLY CONTENT
"prefix=@OPCFS_PC_PREFIX@
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: ${name}
Description: ${arg_DESCRIPTION}
Version: ${PROJECT_VERSION}
${requires_line}Libs: -L\${libdir} ${libs}
Cflags: -I\${includedir}
")
  install(CODE "
    set(OPCFS_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${template}\" \"${PROJECT_BINARY_DIR}/pkgconfig/install/${name}.pc\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
         TYPE FILE FILES \"${PROJECT_BINARY_DIR}/pkgconfig/install/${name}.pc\")"
    COMPONENT ${arg_COMPONENT})
endfunction()

# opcfs_add_provider_component(<name> TARGET <target> HEADERS <file>...
#     [PUBLIC_DEPENDENCIES <find_dependency arguments>]   (none for WebDAV)
#     [DEV_DEPENDS <Debian package>...] SUMMARY <one line> DESCRIPTION <paragraph>)
#
# Makes the shared library <target> of a remote provider (built by
# opcfs_add_library) the component <name> of the opcfs package, installed and
# packaged on its own:
#   - installs it (install component "<name>-runtime") and HEADERS into
#     include/zorvan/storage plus its export header, the CMake files and
#     opcfs-<name>.pc (install component "<name>-development");
#   - find_package(opcfs CONFIG REQUIRED COMPONENTS <name>) then gives the
#     target opcfs::<name> (set EXPORT_NAME <name> on the target), and
#     `pkg-config opcfs-<name>` its flags (Requires: opcfs);
#   - registers the Debian packages libopcfs-<name><SOVERSION> (with a
#     hyphen before SOVERSION when <name> ends in a digit: libopcfs-s3-0.1)
#     and libopcfs-<name>-dev (cmake/debian.cmake builds them).
# opcfs_add_provider builds the target (OUTPUT_NAME opcfs-<name>) and then
# calls this once, e.g. for S3:
#   opcfs_add_provider_component(s3 TARGET opcfs_s3
#     HEADERS ${PROJECT_SOURCE_DIR}/include/zorvan/storage/s3.hpp
#     SUMMARY "S3 provider for opcfs" DESCRIPTION "...")
# The core's own install rules leave out include/zorvan/storage/<name>*.
function(opcfs_add_provider_component name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TARGET;SUMMARY;DESCRIPTION"
                        "HEADERS;PUBLIC_DEPENDENCIES;DEV_DEPENDS")
  # The names -l, the pkg-config file, the Debian packages and
  # find_package's target all follow from <name>.
  get_target_property(output_name ${arg_TARGET} OUTPUT_NAME)
  get_target_property(export_name ${arg_TARGET} EXPORT_NAME)
  if(NOT output_name STREQUAL "opcfs-${name}" OR NOT export_name STREQUAL "${name}")
    message(FATAL_ERROR "provider ${name}: ${arg_TARGET} needs OUTPUT_NAME opcfs-${name} and "
                        "EXPORT_NAME ${name} (has ${output_name}, ${export_name})")
  endif()
  set(soversion "${OPCFS_${arg_TARGET}_SOVERSION}")
  set_property(GLOBAL APPEND PROPERTY OPCFS_PROVIDER_COMPONENTS ${name})
  if(NOT OPCFS_INSTALL)
    return()
  endif()

  set(runtime ${name}-runtime)
  set(development ${name}-development)
  set(cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/opcfs)
  install(TARGETS ${arg_TARGET} EXPORT opcfs-${name}-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${runtime}
            NAMELINK_COMPONENT ${development})
  install(FILES ${arg_HEADERS} ${PROJECT_BINARY_DIR}/include/zorvan/storage/${name}_export.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zorvan/storage COMPONENT ${development})
  install(EXPORT opcfs-${name}-targets NAMESPACE opcfs::
    DESTINATION ${cmakedir} COMPONENT ${development})

  # The component file opcfsConfig.cmake includes when <name> is asked for.
  set(dependencies "")
  if(arg_PUBLIC_DEPENDENCIES)
    list(JOIN arg_PUBLIC_DEPENDENCIES " " deps)
    set(dependencies "include(CMakeFindDependencyMacro)\nfind_dependency(${deps})\n")
  endif()
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/opcfs-${name}.cmake" CONTENT
"# SPDX-License-Identifier: Apache-2.0
# Component ${name} of opcfs: target opcfs::${name} (libopcfs-${name}).
${dependencies}include(\"\${CMAKE_CURRENT_LIST_DIR}/opcfs-${name}-targets.cmake\")
" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/opcfs-${name}.cmake"
    DESTINATION ${cmakedir} COMPONENT ${development})

  opcfs_install_pkgconfig(opcfs-${name} DESCRIPTION "${arg_SUMMARY}"
    LIBS -lopcfs-${name} REQUIRES opcfs COMPONENT ${development})

  if(COMMAND opcfs_debian_library)
    opcfs_debian_runtime_package(runtime_package opcfs-${name} ${soversion})
    opcfs_debian_library(
      RUNTIME_PACKAGE ${runtime_package} RUNTIME_COMPONENT ${runtime}
      DEV_PACKAGE libopcfs-${name}-dev DEV_COMPONENT ${development}
      DEV_DEPENDS "libopcfs-dev (= @DEB_VERSION@)" ${arg_DEV_DEPENDS}
      TARGET ${arg_TARGET} SUMMARY "${arg_SUMMARY}" DESCRIPTION "${arg_DESCRIPTION}")
  endif()
endfunction()

# opcfs_add_hidden_archive(<target>)
#
# A static archive of the calling folder's sources, position-independent and
# hidden, that the project's libraries link into themselves (the base, the
# providers' common code); never installed.
function(opcfs_add_hidden_archive target)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${target} STATIC ${sources})
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${target} PRIVATE opcfs_build_flags)
endfunction()

# opcfs_add_library(<target> SOURCES <file>... EXPORT_HEADER <file>
#     PRIVATE_HEADERS <folder> NAMESPACES <namespace>...
#     [ARCHIVES <project archives>...] [PUBLIC <libraries>...] [PRIVATE <libraries>...])
#
# Builds one library of the project, the core as each remote provider: one
# set of hidden, position-independent objects (<target>_objects) with the
# export header EXPORT_HEADER (macro <TARGET>_EXPORT), linked into
#   - the shared library <target> (opcfs_shared_library_link, exporting
#     NAMESPACES), which links PUBLIC publicly and ARCHIVES (the project's
#     own hidden archives, built into the library and never installed) and
#     PRIVATE privately;
#   - the archive <target>_internal that the tests link to reach internal
#     functions: the same objects, with PRIVATE_HEADERS on its include path
#     and every dependency public (opcfs in PUBLIC becomes opcfs_internal).
function(opcfs_add_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXPORT_HEADER;PRIVATE_HEADERS"
                        "SOURCES;NAMESPACES;ARCHIVES;PUBLIC;PRIVATE")
  set(objects ${target}_objects)
  add_library(${objects} OBJECT ${arg_SOURCES})
  set_target_properties(${objects} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${objects} PRIVATE ${target}_EXPORTS)
  target_include_directories(${objects}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
           $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    PRIVATE ${arg_PRIVATE_HEADERS})
  # The objects need the public libraries' headers only, not the core's
  # library itself.
  set(public_headers ${arg_PUBLIC})
  list(TRANSFORM public_headers REPLACE "^opcfs$" "Boost::headers")
  list(REMOVE_DUPLICATES public_headers)
  target_link_libraries(${objects}
    PUBLIC ${public_headers}
    PRIVATE ${arg_ARCHIVES} ${arg_PRIVATE} opcfs_build_flags)
  generate_export_header(${objects} BASE_NAME ${target} EXPORT_FILE_NAME ${arg_EXPORT_HEADER})

  add_library(${target} SHARED $<TARGET_OBJECTS:${objects}>)
  opcfs_shared_library_link(${target} OBJECTS ${objects} ${arg_ARCHIVES}
                            NAMESPACES ${arg_NAMESPACES})
  set(OPCFS_${target}_SOVERSION "${OPCFS_${target}_SOVERSION}" PARENT_SCOPE)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set(archives "")
  foreach(archive IN LISTS arg_ARCHIVES)
    list(APPEND archives $<BUILD_INTERFACE:${archive}>)
  endforeach()
  target_link_libraries(${target}
    PUBLIC ${arg_PUBLIC}
    PRIVATE ${archives} ${arg_PRIVATE} opcfs_build_flags)

  set(internal_public ${arg_PUBLIC})
  list(TRANSFORM internal_public REPLACE "^opcfs$" "opcfs_internal")
  add_library(${target}_internal STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${objects}>)
  target_include_directories(${target}_internal PUBLIC
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include ${arg_PRIVATE_HEADERS})
  # The project's archives first: a static link resolves left to right, and
  # they call into the libraries named after them (a provider's common
  # archive into the core's storage layer).
  target_link_libraries(${target}_internal PUBLIC
    ${arg_ARCHIVES} ${internal_public} ${arg_PRIVATE} opcfs_build_flags)
endfunction()

# opcfs_add_provider(<name> HEADER <file> [LINK <private libraries>...]
#     SUMMARY <one line> DESCRIPTION <paragraph>)
#
# Builds a remote provider from the sources of the calling folder with
# opcfs_add_library, as the core is built: the shared library opcfs_<name>
# (libopcfs-<name>, alias opcfs::<name>, made a component by
# opcfs_add_provider_component, export header
# zorvan/storage/<name>_export.hpp with OPCFS_<NAME>_EXPORT) and the archive
# opcfs_<name>_internal that the tests link beside the core's internal
# archive. Both link the providers' common archive, the base (src/base)
# archive and LINK, privately and hidden.
function(opcfs_add_provider name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "HEADER;SUMMARY;DESCRIPTION" "LINK")
  set(target opcfs_${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  opcfs_add_library(${target}
    SOURCES ${sources}
    EXPORT_HEADER ${PROJECT_BINARY_DIR}/include/zorvan/storage/${name}_export.hpp
    PRIVATE_HEADERS ${PROJECT_SOURCE_DIR}/providers
    NAMESPACES zorvan::storage::provider
    ARCHIVES opcfs_provider_common opcfs_base
    PUBLIC opcfs
    PRIVATE ${arg_LINK})
  add_library(opcfs::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME opcfs-${name} EXPORT_NAME ${name})
  opcfs_add_provider_component(${name} TARGET ${target}
    HEADERS ${arg_HEADER} SUMMARY "${arg_SUMMARY}" DESCRIPTION "${arg_DESCRIPTION}")
endfunction()
