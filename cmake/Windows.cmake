# Dependencies and executable settings of the Windows cross build.
#
# Debian ships no Windows build of libcurl, OpenSSL, libsecret or minizip, so
# the Windows build uses the system's own facilities instead (WinHTTP for HTTP
# with TLS, BCrypt for hashing and random bytes, Credential Manager), MinGW's
# zlib, and Debian's header-only libraries: nlohmann/json, {fmt} (header-only
# mode), cpp-httplib's whole single header (fetched from Debian's source
# package by scripts/fetch-win-sources.sh) and GoogleTest built from
# /usr/src/googletest.

add_compile_definitions(
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
  FMT_HEADER_ONLY
  # gmtime_r and localtime_r from the MinGW runtime.
  _POSIX_THREAD_SAFE_FUNCTIONS)
# GCC 12 reports -Wrestrict inside libstdc++'s string code for this target
# where there is no overlap (GCC bug 105329); -O2 as the Linux builds use.
add_compile_options(-Wno-restrict)
string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
string(REPLACE "-O3" "-O2" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")
# One self-contained executable: no MinGW runtime DLLs beside it.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static -static-libgcc -static-libstdc++")

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)

# Header-only libraries from the build machine's /usr/include, exposed through
# a folder that holds only them (never /usr/include itself, whose glibc
# headers must not reach a Windows compile).
set(ORLANK_WIN_DEPS ${CMAKE_SOURCE_DIR}/build/win-deps/include)
set(_hdr ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${_hdr})
foreach(dir nlohmann fmt)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${_hdr}/${dir} SYMBOLIC)
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_hdr})
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_hdr})

if(NOT EXISTS ${ORLANK_WIN_DEPS}/httplib.h)
  message(FATAL_ERROR "${ORLANK_WIN_DEPS}/httplib.h is missing: run scripts/install-deps.sh "
                      "(it fetches cpp-httplib's source package)")
endif()
# The name the Linux build's pkg-config gives it, so package files name one target.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${ORLANK_WIN_DEPS}
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

if(ORLANK_BUILD_TESTS)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    target_compile_options(${t} PRIVATE -Wno-error)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
  # Under Wine, test discovery would start every binary once more at build
  # time; the list is read when CTest runs instead.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# Suites that run under Wine: the code that differs on Windows.
set(ORLANK_WINDOWS_TEST_SUITES platform sleep core_win http shell agent windows)

# orlank_windows_executable(<target>)
#   The Windows program: GUI subsystem, version resource from ORLANK_VERSION,
#   the icon and the application manifest (UTF-8 code page, long paths,
#   per-monitor DPI awareness, Windows 10/11).
function(orlank_windows_executable target)
  set(_ver "${ORLANK_VERSION}")
  if(_ver MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
    set(ORLANK_VERSION_COMMA "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  else()
    set(ORLANK_VERSION_COMMA "0,0,0,0")  # "dev"
  endif()
  set(_gen ${CMAKE_BINARY_DIR}/windows-resources)
  set(ORLANK_ICON_PATH ${_gen}/orlank.ico)
  set(ORLANK_MANIFEST_PATH ${CMAKE_SOURCE_DIR}/cmake/windows/app.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/app.rc.in ${_gen}/app.rc @ONLY)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(
    OUTPUT ${ORLANK_ICON_PATH}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/windows/make_icon.py ${ORLANK_ICON_PATH}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/windows/make_icon.py
    VERBATIM)
  set_source_files_properties(${_gen}/app.rc PROPERTIES
    OBJECT_DEPENDS "${ORLANK_ICON_PATH};${ORLANK_MANIFEST_PATH}")
  target_sources(${target} PRIVATE ${_gen}/app.rc)
  target_link_libraries(${target} PRIVATE shell32)
  target_link_options(${target} PRIVATE -mwindows)
endfunction()
