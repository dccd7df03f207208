# SPDX-License-Identifier: Apache-2.0
# API reference: `cmake --build <dir> --target docs` runs Doxygen over the
# public headers, docs/ and the README's Guarantees and WebDAV sections
# (cmake/docs_pages.cmake), and writes HTML to <dir>/docs/html.

option(OPCFS_DOCS_WERROR
  "Fail the docs target on any Doxygen warning, undocumented public members included" OFF)

find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  if(OPCFS_DOCS_WERROR)
    # Reports every warning first and fails at the end, not at the first one.
    set(OPCFS_DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
  else()
    set(OPCFS_DOXYGEN_WARN_AS_ERROR NO)
  endif()
  set(OPCFS_DOCS_OUTPUT_DIR ${PROJECT_BINARY_DIR}/docs)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${OPCFS_DOCS_OUTPUT_DIR}/Doxyfile @ONLY)

  # Runs every time: a run that failed on warnings has still written its
  # pages, and an output-based rule would then call the next run up to date.
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${OPCFS_DOCS_OUTPUT_DIR}/html
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT_DIR=${OPCFS_DOCS_OUTPUT_DIR}/pages
            -P ${PROJECT_SOURCE_DIR}/cmake/docs_pages.cmake
    COMMAND Doxygen::doxygen ${OPCFS_DOCS_OUTPUT_DIR}/Doxyfile
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Building the API reference with Doxygen"
    VERBATIM)
else()
  # The target still exists, so asking for it says what is missing.
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E echo "docs: Doxygen was not found; install doxygen and re-run cmake"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  message(STATUS "Doxygen not found: the docs target only reports that")
endif()
