# Runs at install time: writes the launcher entry with the installed program's absolute path (the prefix of
# this install, which `cmake --install --prefix` may have changed). Written straight to its place, so
# installs into several prefixes at once share no file of the build tree. Set before: the template, the
# entry's name and folder, and the program's path below the prefix.
set(program "${CMAKE_INSTALL_PREFIX}/${ZUV_ENTRY_PROGRAM}")
# The Exec key's one argument, quoted as the desktop entry format asks: ", `, $ and \ escaped inside the
# quotes, then every \ doubled for the value itself, and % doubled for the field codes.
set(exec "${program}")
string(REPLACE "\\" "\\\\" exec "${exec}")
foreach(special "\"" "`" "$")
  string(REPLACE "${special}" "\\${special}" exec "${exec}")
endforeach()
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(ZUV_ENTRY_EXEC "\"${exec}\"")

file(READ "${ZUV_ENTRY_TEMPLATE}" template)
string(CONFIGURE "${template}" entry @ONLY)
set(file "${CMAKE_INSTALL_PREFIX}/${ZUV_ENTRY_DESTINATION}/${ZUV_ENTRY_NAME}")
message(STATUS "Installing: $ENV{DESTDIR}${file}")
file(WRITE "$ENV{DESTDIR}${file}" "${entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${file}")
