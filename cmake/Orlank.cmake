# orlank_library(<pkg> SOURCES ... [DEPS ...])
#   One static library per package, named orlank_<pkg> (slashes become underscores).
#   Headers are included as "pkg/unit.h" from src/.
function(orlank_library pkg)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "/" "_" name "${pkg}")
  add_library(orlank_${name} STATIC ${A_SOURCES})
  target_include_directories(orlank_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(orlank_${name} PUBLIC ${A_DEPS})
endfunction()

# orlank_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#   One GoogleTest binary per package, registered with CTest case by case.
function(orlank_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${A_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${name};${A_LABELS}" TIMEOUT 300)
endfunction()

# orlank_add_package(<folder>)
#   Adds a folder of the build graph; a folder that is missing stops the configure
#   step with a message naming it, so a lost package never builds silently without it.
function(orlank_add_package dir)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    message(FATAL_ERROR "package folder ${dir} is listed in the build but ${dir}/CMakeLists.txt does not exist")
  endif()
  add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
endfunction()
