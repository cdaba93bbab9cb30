# Precompiled outside headers. Under the sanitizers a test file that uses
# GTK spends a third of its compile parsing gtkmm's and GoogleTest's headers
# (gtkmm's widget header alone is 2.5 s), and every file of the tree parses
# the same standard headers again. Each set below is compiled once per kind
# of target and the other targets of that kind reuse it.
#
# Only headers from outside the tree go in: a precompiled header of our own
# would rebuild everything whenever one of them changed, and would hide a
# file that forgot to include it. Headers that define macros our sources
# test or redefine stay out: <gdk/gdkx.h> (X11's None, Bool, Status...).
# VELMORA_PRECOMPILE=OFF builds without them, which also shows a file that
# leans on a header it does not include itself.
# They are measured and checked with GCC; the clang build (make fuzz) compiles
# as before unless asked.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(precompile_default ON)
else()
  set(precompile_default OFF)
endif()
option(VELMORA_PRECOMPILE "Precompile the outside headers most files include" ${precompile_default})

# The standard headers that most files of every layer include.
set(VELMORA_PCH_std
  <algorithm> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <functional> <map> <memory> <mutex> <optional> <string> <thread> <utility> <vector>)
# gtkmm and what it stands on, as the windows and the shell include them.
set(VELMORA_PCH_gtk
  ${VELMORA_PCH_std}
  <glib.h> <gio/gio.h> <gdk/gdk.h> <gtk/gtk.h>
  <glibmm/error.h> <glibmm/main.h> <glibmm/markup.h> <glibmm/ustring.h>
  <gdkmm/pixbuf.h> <gdkmm/pixbufloader.h>
  <gtkmm/box.h> <gtkmm/builder.h> <gtkmm/button.h> <gtkmm/comboboxtext.h> <gtkmm/grid.h>
  <gtkmm/image.h> <gtkmm/label.h> <gtkmm/main.h> <gtkmm/overlay.h> <gtkmm/scrolledwindow.h>
  <gtkmm/separator.h> <gtkmm/settings.h> <gtkmm/stylecontext.h> <gtkmm/textview.h>
  <gtkmm/widget.h> <gtkmm/window.h>)
# The test programs: GoogleTest and the standard headers the tests add.
set(VELMORA_PCH_test_extra <gtest/gtest.h> <filesystem> <fstream> <set> <sstream>)
set(VELMORA_PCH_test ${VELMORA_PCH_std} ${VELMORA_PCH_test_extra})
set(VELMORA_PCH_gtktest ${VELMORA_PCH_gtk} ${VELMORA_PCH_test_extra})
# The sanitizer defaults compiled into many test programs include next to
# nothing: reading a precompiled header (about a second for the GTK tests'
# one) would cost each of them more than its whole compile.
set(VELMORA_PCH_SKIP
  ${PROJECT_SOURCE_DIR}/app/shell/tests/slow_unwind.cpp
  ${PROJECT_SOURCE_DIR}/vararevidiz/tests/lsan_suppressions.cpp
  ${PROJECT_SOURCE_DIR}/vararevidiz/tests/gst_tsan.cpp)

# ccache caches a compile that reads a precompiled header only when it is
# told that the header's macros and time macros need not be checked (it
# cannot see into the .gch); CMake passes the header with -include and its
# full path, which is the other thing ccache asks for. The sloppiness the
# user's configuration already has is kept.
if(VELMORA_PRECOMPILE)
  foreach(lang C CXX)
    set(launcher "${CMAKE_${lang}_COMPILER_LAUNCHER}")
    if(launcher MATCHES "(^|/)ccache$")
      execute_process(COMMAND ${launcher} --get-config sloppiness
                      OUTPUT_VARIABLE sloppiness OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE failed)
      if(NOT failed)
        string(REGEX REPLACE "(^|,) *(pch_defines|time_macros) *" "" sloppiness "${sloppiness}")
        string(JOIN "," sloppiness ${sloppiness} pch_defines time_macros)
        string(REGEX REPLACE "^," "" sloppiness "${sloppiness}")
        set(CMAKE_${lang}_COMPILER_LAUNCHER env "CCACHE_SLOPPINESS=${sloppiness}" ${launcher})
      endif()
    endif()
  endforeach()
endif()

# velmora_precompile(<target> <set>)
# Gives <target> the precompiled headers of <set> (std, gtk, test, gtktest).
# The first target of a set and a kind (library or program: their code
# differs in -fPIC and -fPIE, which a precompiled header must match) compiles
# them; the others reuse its header, so the targets of one set must share
# their compile options and any macro those headers read.
function(velmora_precompile target set)
  if(NOT VELMORA_PRECOMPILE)
    return()
  endif()
  if(NOT DEFINED VELMORA_PCH_${set})
    message(FATAL_ERROR "velmora_precompile: no header set ${set}")
  endif()
  set_source_files_properties(${VELMORA_PCH_SKIP} TARGET_DIRECTORY ${target}
                              PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(kind ${set}_program)
  else()
    set(kind ${set}_library)
  endif()
  get_property(host GLOBAL PROPERTY VELMORA_PCH_HOST_${kind})
  if(host)
    target_precompile_headers(${target} REUSE_FROM ${host})
  else()
    # C++ headers only: the shell also compiles generated C sources.
    set(headers ${VELMORA_PCH_${set}})
    list(TRANSFORM headers REPLACE ">$" "$<ANGLE-R>")
    list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
    list(TRANSFORM headers APPEND ">")
    target_precompile_headers(${target} PRIVATE ${headers})
    set_property(GLOBAL PROPERTY VELMORA_PCH_HOST_${kind} ${target})
  endif()
endfunction()
