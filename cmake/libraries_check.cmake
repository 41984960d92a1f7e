# The library check: the shared libraries that the programs need, read from
# their ELF headers with readelf.
#
#   cmake -DREADELF=readelf -DPROGRAMS="vennic-node;vennic" -DSTATIC=vennic-app
#         [-DSANITIZED=ON] -P libraries_check.cmake
#
# Each of PROGRAMS may need only libraries whose names are the same in
# Debian 12, where the package is built, and Debian 13, the node's host;
# everything else is linked in (cmake/vennic.cmake). STATIC must need
# nothing at all: no program interpreter, no shared library. SANITIZED also
# allows the sanitizers' runtimes, which only the test builds link.
cmake_minimum_required(VERSION 3.25)

set(allowed
  # glibc
  libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1 ld-linux-x86-64.so.2 ld-linux-aarch64.so.1
  # gcc's runtimes
  libstdc++.so.6 libgcc_s.so.1
  # OpenSSL 3: libssl3 in Debian 12, libssl3t64 (which provides libssl3) in Debian 13
  libssl.so.3 libcrypto.so.3
  libsqlite3.so.0
  # libarchive13 and libarchive13t64
  libarchive.so.13
  libacl.so.1
  libz.so.1
  # libspng0 in both; Debian ships no static archive of it
  libspng.so.0
)
if(SANITIZED)
  list(APPEND allowed libasan.so.8 libubsan.so.1 libtsan.so.2)
endif()

function(_needed program out)
  execute_process(COMMAND ${READELF} --dynamic --wide ${program}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot read ${program}: ${err}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" lines "${text}")
  set(names "")
  foreach(l IN LISTS lines)
    string(REGEX REPLACE ".*\\[([^]]*)\\]$" "\\1" name "${l}")
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

set(faults "")
foreach(p IN LISTS PROGRAMS)
  _needed(${p} names)
  set(bad "")
  foreach(n IN LISTS names)
    if(NOT n IN_LIST allowed)
      list(APPEND bad ${n})
    endif()
  endforeach()
  if(bad)
    string(REPLACE ";" ", " bad "${bad}")
    string(APPEND faults "${p} needs libraries that Debian 12 and 13 name differently: ${bad}\n")
  endif()
endforeach()
if(STATIC)
  _needed(${STATIC} names)
  execute_process(COMMAND ${READELF} --program-headers --wide ${STATIC}
    RESULT_VARIABLE rc OUTPUT_VARIABLE headers ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot read ${STATIC}: ${err}")
  endif()
  if(names)
    string(REPLACE ";" ", " names "${names}")
    string(APPEND faults "${STATIC} must be fully static but needs ${names}\n")
  endif()
  if(headers MATCHES "INTERP")
    string(APPEND faults "${STATIC} must be fully static but names a program interpreter\n")
  endif()
endif()
if(faults)
  # Unwrapped, one line a fault.
  message(NOTICE "${faults}")
  message(FATAL_ERROR "libraries: the programs must need only what Debian 12 and 13 both have")
endif()
message(STATUS "libraries: every program needs only what Debian 12 and 13 both have")
