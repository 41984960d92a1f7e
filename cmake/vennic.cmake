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
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)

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
