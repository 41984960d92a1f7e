find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# vennic_library(NAME SOURCES ... DEPS ...): one package's library.
function(vennic_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# vennic_test(NAME SOURCES ... DEPS ...): one gtest binary, registered as one ctest.
# Tests run from the source directory of the package so testdata/ is at hand.
function(vennic_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  else()
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# vennic_test_data(NAME): the test finds its package's testdata/ through
# VENNIC_TESTDATA, so the binary also works when run by hand from the build
# directory.
function(vennic_test_data name)
  target_compile_definitions(${name} PRIVATE VENNIC_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
endfunction()

# Third-party libraries, all from Debian packages. Packages link the imported targets below.
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(benchmark QUIET)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)

# How the programs link. The build machine is Debian 12, the node's host
# Debian 13: vennic-node and vennic may need only libraries whose names are
# the same in both (glibc, libstdc++, libgcc, OpenSSL 3, SQLite, libarchive,
# libacl, zlib, and spng: libspng0 in both, and Debian has no libspng.a), so
# yaml-cpp, ICU and re2 come from Debian's static archives and fmt is
# compiled in from its headers (fmt::fmt-header-only; Debian has no
# libfmt.a). Boost is headers only. vennic-app is mounted into
# containers whose images we do not choose: it is linked fully static
# (vennic_fully_static below), and OpenSSL's libcrypto with it.
# cmake/libraries.cmake checks what each program ends up needing.
function(_vennic_archive target file)
  find_library(VENNIC_ARCHIVE_${file} NAMES ${file} REQUIRED)
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${VENNIC_ARCHIVE_${file}})
  target_link_libraries(${target} INTERFACE ${ARGN})
endfunction()
_vennic_archive(vennic::yaml-cpp libyaml-cpp.a)
_vennic_archive(vennic::re2 libre2.a Threads::Threads)
_vennic_archive(vennic::icudata libicudata.a)
_vennic_archive(vennic::icu-uc libicuuc.a vennic::icudata ${CMAKE_DL_LIBS} Threads::Threads m)
_vennic_archive(vennic::crypto-static libcrypto.a ${CMAKE_DL_LIBS} Threads::Threads)
# libcrypto: Debian's shared one, but the archive in a program marked fully
# static (the property is read on the program being linked).
add_library(vennic::crypto INTERFACE IMPORTED)
target_include_directories(vennic::crypto INTERFACE ${OPENSSL_INCLUDE_DIR})
target_link_libraries(vennic::crypto INTERFACE
  "$<IF:$<BOOL:$<TARGET_PROPERTY:VENNIC_FULLY_STATIC>>,vennic::crypto-static,OpenSSL::Crypto>")

# vennic_fully_static(TARGET): the program needs nothing but the kernel. The
# sanitizers' runtimes are shared libraries only, so a sanitizer build links
# it as usual; it then builds a fully static copy apart (cmd/app).
function(vennic_fully_static target)
  if(NOT VENNIC_SANITIZE AND NOT VENNIC_TSAN)
    set_target_properties(${target} PROPERTIES VENNIC_FULLY_STATIC ON)
    target_link_options(${target} PRIVATE -static-pie)
  endif()
endfunction()

# VENNIC_REVISION and VENNIC_BUILT, when set, stamp the version text of the
# programs (base/version.cc): "<release> (<revision>, built <time>)".
set(VENNIC_REVISION "" CACHE STRING "source revision stamped into the version text")
set(VENNIC_BUILT "" CACHE STRING "build time stamped with the revision")

# vennic_go_program(TARGET DIR OUTPUT): a Go test peer built offline from
# Debian's Go sources (GOPATH=/usr/share/gocode, no modules) as an ALL target.
function(vennic_go_program target dir output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E env GOPATH=/usr/share/gocode GO111MODULE=off
            GOCACHE=${CMAKE_CURRENT_BINARY_DIR}/gocache GOFLAGS=
            ${VENNIC_GO} build -o ${output} .
    WORKING_DIRECTORY ${dir}
    DEPENDS ${dir}/main.go
    COMMENT "Building ${target}")
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
