# Common compile settings and the test helper shared by every target of the project.

function(zuv_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                                           -Wimplicit-fallthrough)
  # g++ 12 reports false -Wrestrict overlaps inside std::string at -O2 and above (fixed in g++ 13).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(ZUV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(ZUV_SANITIZE STREQUAL "asan")
  # Without the vptr check: WebKit, built without RTTI, calls the program's instrumented copies of
  # libstdc++'s templates (shared_ptr's release in JavaScriptCore's VM destructor), and the check then
  # reports each of its objects as having an invalid vptr and ends the program.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZUV_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZUV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZUV_SANITIZE must be empty, asan or tsan")
endif()

# zuv_add_library(name SOURCES ... PUBLIC_LIBS ... PRIVATE_LIBS ...)
# A library with its public headers under include/.
function(zuv_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  zuv_target_defaults(${name})
endfunction()

# zuv_add_test(name SOURCES ... LIBS ... LABELS ...)
# One GoogleTest binary; every test it holds becomes a ctest test carrying the labels. A binary labelled
# gui runs (its test listing included) through tests/support/gui-run: its own session bus and X server.
function(zuv_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zuv-test-support GTest::gmock GTest::gtest_main)
  zuv_target_defaults(${name})
  # A gui test runs the program with its X server, session bus and WebKit's processes: it counts as two of
  # ctest's parallel jobs, so that two cores run one of them at a time.
  set(processors 1)
  if("gui" IN_LIST ARG_LABELS)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/gui-run)
    set(processors 2)
  endif()
  # A list inside PROPERTIES would be split into further property names: escape its separators.
  string(REPLACE ";" "\\;" labels "${ARG_LABELS}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${processors})
endfunction()
