# Test helpers shared by every subsystem.
find_package(GTest REQUIRED)
include(GoogleTest)

# velmora_add_tests(<lib> <dir> [LABELS l...] [LIBS extra...])
# Makes one GoogleTest program per <dir>/test_*.cpp, linked with <lib>.
# A test file whose first line holds "// labels: a b" gets those ctest labels;
# "threaded" marks the tests that `make tsan` runs.
function(velmora_add_tests lib dir)
  # BUS: every case runs in a session bus of its own (dbus-run-session);
  # otherwise the case's environment closes the session bus to GLib.
  # ENVIRONMENT: further NAME=value pairs for every case.
  cmake_parse_arguments(ARG "BUS" "" "LIBS;SOURCES;ENVIRONMENT" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(target ${lib}_${name})
    add_executable(${target} ${src} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${lib} ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    # Files beside the tests are found from the source tree itself: __FILE__
    # is relative to the build directory when ccache rewrites paths.
    target_compile_definitions(${target} PRIVATE VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    file(STRINGS ${src} first LIMIT_COUNT 1)
    set(labels "")
    if(first MATCHES "^// labels: (.*)$")
      string(REPLACE " " ";" labels "${CMAKE_MATCH_1}")
    endif()
    if(NOT labels)
      set(labels unlabelled)
    endif()
    set(environment ${ARG_ENVIRONMENT})
    if(ARG_BUS)
      set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "dbus-run-session;--")
    elseif(environment)
      list(APPEND environment "DBUS_SESSION_BUS_ADDRESS=disabled:")
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_LIST ${target}_TESTS PROPERTIES TIMEOUT 600)
    # Labels and the environment are set by a script included after
    # discovery: a list passed through PROPERTIES is flattened, so only its
    # first item would stick.
    set(extra "")
    if(environment)
      string(APPEND extra " ENVIRONMENT \"${environment}\"")
    endif()
    # Tests labelled "long" (minutes, optimised builds only) get an hour.
    if("long" IN_LIST labels)
      string(APPEND extra " TIMEOUT 3600")
    # Tests labelled "copies" run whole copies of the program side by side,
    # each with its display, buses, core and encoders: one such test at a
    # time, with half an hour for a hang.
    elseif("copies" IN_LIST labels)
      string(APPEND extra " TIMEOUT 1800")
    endif()
    if("copies" IN_LIST labels)
      string(APPEND extra " RESOURCE_LOCK copies")
    endif()
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${label_script}
      "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\"${extra})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  endforeach()
endfunction()
