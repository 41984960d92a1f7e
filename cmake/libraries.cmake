# The library check (cmake/libraries_check.cmake) on this build's programs,
# as the ctest "libraries": vennic-node and vennic need only libraries that
# Debian 12 and 13 name the same, vennic-app (in a sanitizer build the fully
# static copy that cmd/app builds apart) needs none. scripts/package.sh runs
# the same check on the programs it packages.
function(vennic_libraries_check)
  get_property(static_app GLOBAL PROPERTY VENNIC_STATIC_APP)
  set(sanitized OFF)
  if(VENNIC_SANITIZE OR VENNIC_TSAN)
    set(sanitized ON)
  endif()
  add_test(NAME libraries
    COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF}
            "-DPROGRAMS=$<TARGET_FILE:vennic-node>;$<TARGET_FILE:vennic>"
            -DSTATIC=${static_app} -DSANITIZED=${sanitized}
            -P ${CMAKE_SOURCE_DIR}/cmake/libraries_check.cmake)

  # The check on a program that needs a library it must refuse, in both roles.
  add_executable(libraries_check_sample ${CMAKE_SOURCE_DIR}/cmake/libraries_sample.cc)
  target_link_libraries(libraries_check_sample PRIVATE yaml-cpp)
  add_test(NAME libraries_check_refuses
    COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF}
            -DPROGRAMS=$<TARGET_FILE:libraries_check_sample> -DSTATIC=$<TARGET_FILE:libraries_check_sample>
            -DSANITIZED=${sanitized}
            -P ${CMAKE_SOURCE_DIR}/cmake/libraries_check.cmake)
  set_tests_properties(libraries_check_refuses PROPERTIES PASS_REGULAR_EXPRESSION
    "libraries_check_sample needs libraries that Debian 12 and 13 name differently: libyaml-cpp\\.so\\.0\\.7\n.*libraries_check_sample must be fully static but needs [^\n]*libyaml-cpp\\.so\\.0\\.7.*libraries_check_sample must be fully static but names a program interpreter")
endfunction()
