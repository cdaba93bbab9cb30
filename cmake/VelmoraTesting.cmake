# Test helpers shared by every subsystem.
find_package(GTest REQUIRED)
include(GoogleTest)

# How many test files one compiler run reads together in a grouped test
# program (see velmora_add_tests): GoogleTest's, GTK's and GStreamer's
# headers are parsed once a batch instead of once a file.
set(VELMORA_TEST_BATCH 8 CACHE STRING "Test files compiled together in one unit of a grouped test program")

# A line that sets process-wide state: a GoogleTest global environment, the
# sanitizers' defaults, the environment (XDG folders, GLib's and GStreamer's
# variables), the locale, the working folder, the file mask, message
# catalogues, GLib's log handler, GStreamer's start, signal handlers. A test
# file may do it in a test's own body, where it touches only that case's
# process; where it does it as the program starts cannot be told from the
# text, so such a file is taken to do it there.
set(VELMORA_PROCESS_WIDE_REGEX
    "AddGlobalTestEnvironment\\(|__(asan|lsan|ubsan|tsan)_default_(options|suppressions)|[^_a-zA-Z0-9](setenv|putenv|unsetenv|g_setenv|g_unsetenv|setlocale|chdir|umask|bindtextdomain|textdomain|g_log_set_[a-z_]+|gst_init|sigaction|signal)\\(")

# velmora_add_tests(<lib> <dir> [BUS] [LIBS extra...] [SOURCES extra...]
#                   [ENVIRONMENT NAME=value...] [APART name...]
#                   [PRECOMPILE set])
# Makes the GoogleTest programs of <dir>/test_*.cpp, linked with <lib>.
# PRECOMPILE names the precompiled outside headers of the programs
# (cmake/VelmoraPrecompile.cmake): test by default, gtktest for the GTK tests.
# A test file whose first line holds "// labels: a b" gets those ctest labels;
# "threaded" marks the tests that `make tsan` runs.
#
# The files of one folder that have the same labels make one program,
# tests_<folder>_<labels>, compiled in batches of VELMORA_TEST_BATCH files
# (CMake's unity build); ctest still runs each case in a process of its own.
# A file keeps a program of its own, <lib>_<name> as before, when
#  - it is named after APART: the calls that follow give that program its own
#    sources, definitions, libraries or dependencies;
#  - it may set process-wide state as the program starts
#    (VELMORA_PROCESS_WIDE_REGEX: a GoogleTest global environment, the
#    sanitizers' defaults, environment variables such as the XDG folders...),
#    which the other files' cases must not run under.
# A file that includes a test header doing the same (gst_fixture.h registers
# GStreamer's and the runtime's environment, settings_fixture.h sets the
# configuration folder) shares a program only with the files that reach the
# same such headers: tests_<folder>_<labels>_with_<header>.
# tools/check_test_odr.py (the test test_programs_odr) finds what files
# sharing a program define twice under one name.
# The test headers that set process-wide state as a program starts (see
# velmora_add_tests), each with the ones that include it: a name of
# test_setup_<header> lists the set-up headers a header reaches.
function(velmora_find_test_setup_headers)
  get_property(done GLOBAL PROPERTY VELMORA_TEST_SETUP_HEADERS SET)
  if(done)
    return()
  endif()
  file(GLOB_RECURSE headers ${PROJECT_SOURCE_DIR}/*/tests/*.h ${PROJECT_SOURCE_DIR}/*/*/tests/*.h
       ${PROJECT_SOURCE_DIR}/*/*/*/tests/*.h)
  list(FILTER headers EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/build")
  set(setup "")
  foreach(h ${headers})
    file(STRINGS ${h} found REGEX "${VELMORA_PROCESS_WIDE_REGEX}")
    if(found)
      get_filename_component(n ${h} NAME)
      list(APPEND setup ${n})
      set_property(GLOBAL PROPERTY test_setup_${n} ${n})
    endif()
  endforeach()
  # Headers that include a set-up header, until no more are found.
  set(grown TRUE)
  while(grown)
    set(grown FALSE)
    foreach(h ${headers})
      get_filename_component(n ${h} NAME)
      get_property(mine GLOBAL PROPERTY test_setup_${n})
      file(STRINGS ${h} includes REGEX "^#include \"")
      foreach(line ${includes})
        string(REGEX REPLACE "^#include \"([^\"]*/)?([^/\"]+)\".*" "\\2" inc "${line}")
        get_property(theirs GLOBAL PROPERTY test_setup_${inc})
        foreach(root ${theirs})
          if(NOT root IN_LIST mine)
            list(APPEND mine ${root})
            set(grown TRUE)
          endif()
        endforeach()
      endforeach()
      list(SORT mine)
      set_property(GLOBAL PROPERTY test_setup_${n} "${mine}")
    endforeach()
  endwhile()
  set_property(GLOBAL PROPERTY VELMORA_TEST_SETUP_HEADERS "${setup}")
endfunction()

function(velmora_add_tests lib dir)
  # BUS: every case runs in a session bus of its own (dbus-run-session);
  # otherwise the case's environment closes the session bus to GLib.
  # ENVIRONMENT: further NAME=value pairs for every case.
  cmake_parse_arguments(ARG "BUS" "PRECOMPILE" "LIBS;SOURCES;ENVIRONMENT;APART" ${ARGN})
  if(NOT ARG_PRECOMPILE)
    set(ARG_PRECOMPILE test)
  endif()
  velmora_find_test_setup_headers()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  get_filename_component(folder ${dir} ABSOLUTE)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${folder})
  string(REGEX REPLACE "/?tests$" "" folder "${folder}")
  string(REPLACE "/" "_" folder "${folder}")

  set(environment ${ARG_ENVIRONMENT})
  if(NOT ARG_BUS AND environment)
    list(APPEND environment "DBUS_SESSION_BUS_ADDRESS=disabled:")
  endif()

  set(programs "")
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    file(STRINGS ${src} first LIMIT_COUNT 1)
    set(labels "")
    if(first MATCHES "^// labels: (.*)$")
      string(REPLACE " " ";" labels "${CMAKE_MATCH_1}")
      list(REMOVE_ITEM labels "")
      list(SORT labels)
      list(REMOVE_DUPLICATES labels)
    endif()
    if(NOT labels)
      set(labels unlabelled)
    endif()
    file(STRINGS ${src} process_wide REGEX "${VELMORA_PROCESS_WIDE_REGEX}")
    # A set-up header registers its environment once per program, however
    # many of its files include it: such files share a program with the
    # files that reach the same set-up headers, never with others.
    set(setup "")
    file(STRINGS ${src} includes REGEX "^#include \"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([^\"]*/)?([^/\"]+)\".*" "\\2" inc "${line}")
      get_property(roots GLOBAL PROPERTY test_setup_${inc})
      list(APPEND setup ${roots})
    endforeach()
    list(REMOVE_DUPLICATES setup)
    list(SORT setup)
    if(name IN_LIST ARG_APART OR process_wide)
      set(target ${lib}_${name})
    else()
      string(REPLACE ";" "_" label_part "${labels}")
      set(target tests_${folder}_${label_part})
      foreach(root ${setup})
        string(REGEX REPLACE "\\.h$" "" root "${root}")
        string(APPEND target "_with_${root}")
      endforeach()
    endif()
    if(NOT target IN_LIST programs)
      list(APPEND programs ${target})
      set(${target}_labels "${labels}")
      set(${target}_sources "")
    endif()
    list(APPEND ${target}_sources ${src})
  endforeach()
  foreach(name ${ARG_APART})
    if(NOT ${lib}_${name} IN_LIST programs)
      message(FATAL_ERROR "velmora_add_tests: APART names ${name}, which has no ${dir}/${name}.cpp")
    endif()
  endforeach()

  foreach(target ${programs})
    set(labels "${${target}_labels}")
    add_executable(${target} ${${target}_sources} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${lib} ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    # Files beside the tests are found from the source tree itself: __FILE__
    # is relative to the build directory when ccache rewrites paths.
    target_compile_definitions(${target} PRIVATE VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    velmora_precompile(${target} ${ARG_PRECOMPILE})
    list(LENGTH ${target}_sources files)
    if(files GREATER 1)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMORA_TEST_BATCH})
      # The shared helpers (ARG_SOURCES) are compiled on their own, as in
      # every other program they are linked into.
      if(ARG_SOURCES)
        set_source_files_properties(${ARG_SOURCES} TARGET_DIRECTORY ${target}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
    # The objects of the program's files, for the check of names defined twice
    # (without the precompiled header that CMake counts among them).
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}.objects
         CONTENT "$<JOIN:$<FILTER:$<TARGET_OBJECTS:${target}>,EXCLUDE,\\.gch$>,\n>\n")
    set_property(GLOBAL APPEND PROPERTY VELMORA_TEST_OBJECT_LISTS ${CMAKE_CURRENT_BINARY_DIR}/${target}.objects)
    if(ARG_BUS)
      set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "dbus-run-session;--")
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
    # ctest starts the costliest cases first: the copies cases take turns
    # and last minutes each, so on a fresh build, with no times recorded,
    # their turns begin with the run instead of forming a tail after it; the
    # network cases (namespaces, peers) are the next slowest.
    if("copies" IN_LIST labels)
      string(APPEND extra " RESOURCE_LOCK copies COST 1000")
    elseif("network" IN_LIST labels)
      string(APPEND extra " COST 100")
    endif()
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${label_script}
      "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\"${extra})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  endforeach()
endfunction()

# velmora_test_timeout(<target> <seconds>)
# The cases of the test program <target>, made by velmora_add_tests, get
# <seconds> for a hang in place of its ten minutes.
function(velmora_test_timeout target seconds)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_timeout.cmake)
  file(WRITE ${script}
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES TIMEOUT ${seconds})\nendif()\n")
  # After the program's labels script, which sets the time-outs of labels.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# test_programs_odr: no two files of one test program define a class,
# function or object of one name at two places (tools/check_test_odr.py).
# Called once, after every velmora_add_tests.
function(velmora_check_test_programs)
  get_property(lists GLOBAL PROPERTY VELMORA_TEST_OBJECT_LISTS)
  find_program(VELMORA_NM NAMES nm REQUIRED)
  # The Debian python3, as for the tools' own tests.
  add_test(NAME test_programs_odr
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/check_test_odr.py --nm ${VELMORA_NM} ${lists})
  # nm finds the lines only of the objects that share a name with another
  # object of their program, and only of their external symbols: about 12 s
  # of processor time for the whole tree (46 s when it looked up every
  # symbol of every object); its deadline is for a hang.
  set_tests_properties(test_programs_odr PROPERTIES LABELS unlabelled TIMEOUT 1800)
endfunction()
