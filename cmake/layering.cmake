# The layering check: a library's sources (and the headers of its own they
# reach) may include only headers of that library or of the libraries it
# links, directly or through their deps. A header belongs to the library that
# compiles the source of the same name beside it; a header with no source of
# its own belongs to every library with sources in its directory.
#
# vennic_layering() writes the manifest of every library once all packages
# are added, and checks it as part of the build (target vennic_layering) and
# as the ctest "layering". The check itself is cmake/layering_check.cmake.

function(_vennic_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _vennic_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(vennic_layering)
  _vennic_collect_targets(${CMAKE_SOURCE_DIR} all)
  set(libs "")
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND libs ${t})
    endif()
  endforeach()
  set(manifest "")
  set(depends "")
  foreach(t IN LISTS libs)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    get_target_property(deps ${t} LINK_LIBRARIES)
    set(abs "")
    foreach(s IN LISTS srcs)
      if(NOT IS_ABSOLUTE ${s})
        set(s ${dir}/${s})
      endif()
      list(APPEND abs ${s})
    endforeach()
    list(APPEND depends ${abs})
    set(own "")
    foreach(d IN LISTS deps)
      if(d IN_LIST libs)
        list(APPEND own ${d})
      endif()
    endforeach()
    string(REPLACE ";" "," abs "${abs}")
    string(REPLACE ";" "," own "${own}")
    string(APPEND manifest "${t}|${abs}|${own}\n")
  endforeach()
  set(file ${CMAKE_BINARY_DIR}/layering.manifest)
  file(WRITE ${file} "${manifest}")
  set(check ${CMAKE_SOURCE_DIR}/cmake/layering_check.cmake)
  set(stamp ${CMAKE_BINARY_DIR}/layering.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${file} -DROOT=${CMAKE_SOURCE_DIR} -P ${check}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${file} ${check} ${depends}
    COMMENT "Checking that each library includes only what it links")
  add_custom_target(vennic_layering ALL DEPENDS ${stamp})
  add_test(NAME layering
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${file} -DROOT=${CMAKE_SOURCE_DIR} -P ${check})
endfunction()
