# The layering check: a library's sources (and the headers of its own they
# reach) may include only headers of that library or of the libraries it
# links, directly or through their deps. A header belongs to the library that
# compiles the source of the same name beside it; a header with no source of
# its own belongs to every library with sources in its directory. Each
# library links only libraries of its own layer or of lower ones (the ranks
# are in cmake/layering_check.cmake), and only libraries whose headers its
# files include.
#
# vennic_layering() writes the manifest of every library once all packages
# are added, and checks it as part of the build (target vennic_layering) and
# as the ctest "layering". The check itself is cmake/layering_check.cmake;
# the ctest "layering_check_refuses" runs it on a small tree with an upward
# link, a link nothing needs and a node library linking the in-container tool.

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
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir})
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
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    string(APPEND manifest "${t}|${rel}|${abs}|${own}\n")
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
  set(sample ${CMAKE_SOURCE_DIR}/cmake/layering_sample)
  add_test(NAME layering_check_refuses
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${sample}/layering.manifest -DROOT=${sample} -P ${check})
  set_tests_properties(layering_check_refuses PROPERTIES PASS_REGULAR_EXPRESSION
    "^vennic_store \\(store\\) links vennic_node \\(node\\), a higher layer\nvennic_node \\(node\\) links vennic_appctl \\(apart\\): only the programs link the in-container tool\nvennic_node links vennic_homefs, whose headers none of its files include\n.*layering: 3 faults")
endfunction()
