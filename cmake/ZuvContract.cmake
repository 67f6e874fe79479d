# The facts the program shares with its page live in contract/*.json; the page's build imports the JSON, and
# this writes the same values as C++ headers, so that each of them is written once.

# The C++ name of a JSON key or word: "crash_reload_query" → kCrashReloadQuery, "1080" → k1080.
function(_zuv_contract_name text out)
  string(REPLACE "-" "_" text "${text}")
  string(REPLACE "_" ";" parts "${text}")
  set(name k)
  foreach(part IN LISTS parts)
    string(SUBSTRING "${part}" 0 1 first)
    string(SUBSTRING "${part}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    string(APPEND name "${first}${rest}")
  endforeach()
  string(MAKE_C_IDENTIFIER "${name}" name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# A C++ string literal of the text.
function(_zuv_contract_literal text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# The declarations of the members of one JSON object, appended to the variable `code`:
#   a text           → std::string_view kName
#   a number         → std::uint64_t kName (the contract's numbers are counts)
#   a list of words  → namespace name { a std::string_view per word }, and std::array kName of them in order
#   an object        → namespace name { its members, the same way }
# A member named "about" describes its object and is left out.
function(_zuv_contract_members json out)
  set(code "")
  string(JSON count LENGTH "${json}")
  if(count EQUAL 0)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON key MEMBER "${json}" ${index})
    if(key STREQUAL "about")
      continue()
    endif()
    string(JSON type TYPE "${json}" "${key}")
    string(JSON value GET "${json}" "${key}")
    _zuv_contract_name("${key}" name)
    string(MAKE_C_IDENTIFIER "${key}" space)
    if(type STREQUAL "STRING")
      _zuv_contract_literal("${value}" literal)
      string(APPEND code "inline constexpr std::string_view ${name} = ${literal};\n")
    elseif(type STREQUAL "NUMBER")
      string(APPEND code "inline constexpr std::uint64_t ${name} = ${value};\n")
    elseif(type STREQUAL "ARRAY")
      string(JSON words LENGTH "${value}")
      math(EXPR last_word "${words} - 1")
      set(names "")
      string(APPEND code "namespace ${space} {\n")
      foreach(at RANGE ${last_word})
        string(JSON word GET "${value}" ${at})
        _zuv_contract_name("${word}" word_name)
        _zuv_contract_literal("${word}" literal)
        string(APPEND code "inline constexpr std::string_view ${word_name} = ${literal};\n")
        list(APPEND names "${space}::${word_name}")
      endforeach()
      list(JOIN names ", " names)
      string(APPEND code "}  // namespace ${space}\n"
                         "inline constexpr std::array<std::string_view, ${words}> ${name}{${names}};\n")
    elseif(type STREQUAL "OBJECT")
      _zuv_contract_members("${value}" inner)
      string(APPEND code "namespace ${space} {\n${inner}}  // namespace ${space}\n")
    else()
      message(FATAL_ERROR "contract: `${key}` is a ${type}, which the header has no form for")
    endif()
  endforeach()
  set(${out} "${code}" PARENT_SCOPE)
endfunction()

# zuv_contract_headers(FOLDER FILES...): writes FOLDER/zuv/contract/NAME.hpp (namespace zuv_contract) with
# the members of each file NAME.json, and makes CMake run again when one of them changes. A header is
# rewritten only when it changes, so only the code that includes it builds again.
function(zuv_contract_headers folder)
  foreach(file IN LISTS ARGN)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} json)
    _zuv_contract_members("${json}" members)
    cmake_path(GET file FILENAME name)
    cmake_path(GET file STEM stem)
    set(header ${folder}/zuv/contract/${stem}.hpp)
    string(CONCAT text
      "#pragma once\n"
      "// Written by CMake from contract/${name}, which the page reads as well: change the JSON.\n\n"
      "#include <array>\n#include <cstdint>\n#include <string_view>\n\n"
      "namespace zuv_contract {\n\n${members}\n}  // namespace zuv_contract\n")
    file(WRITE ${header}.new "${text}")
    file(COPY_FILE ${header}.new ${header} ONLY_IF_DIFFERENT)
    file(REMOVE ${header}.new)
  endforeach()
endfunction()
