# SPDX-License-Identifier: Apache-2.0
# Turns sections of README.md into pages of the API reference, so that both
# say the same: the Guarantees section and the WebDAV section, each followed
# by code from examples/.
#   cmake -DSOURCE_DIR=<repo> -DOUTPUT_DIR=<folder> -P cmake/docs_pages.cmake

file(READ "${SOURCE_DIR}/README.md" readme)

# The text from the line "## <heading>" up to the next "## " heading.
function(readme_section out heading)
  string(FIND "${readme}" "\n## ${heading}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "docs: README.md has no section '## ${heading}'")
  endif()
  string(LENGTH "\n## ${heading}\n" skip)
  math(EXPR start "${start} + ${skip}")
  string(SUBSTRING "${readme}" ${start} -1 rest)
  string(FIND "${rest}" "\n## " end)
  if(NOT end EQUAL -1)
    string(SUBSTRING "${rest}" 0 ${end} rest)
  endif()
  set(${out} "${rest}" PARENT_SCOPE)
endfunction()

function(write_page file title label heading tail)
  readme_section(body "${heading}")
  file(WRITE "${OUTPUT_DIR}/${file}" "# ${title} {#${label}}\n${body}\n${tail}")
endfunction()

write_page(guarantees.md "Guarantees of the safe save" guarantees "Guarantees"
"## Example

A save with a backup, from `examples/safe_save.cpp`:

\\snippet safe_save.cpp save with backup

Both reporting flavours of a failed save:

\\snippet safe_save.cpp two flavours
")
write_page(webdav.md "WebDAV shares" webdav "Saving a package onto a WebDAV share"
"## Example

From `examples/webdav_save.cpp`, which links `opcfs::webdav`: registering the
provider,

\\snippet webdav_save.cpp register

and saving onto the share:

\\snippet webdav_save.cpp save
")
