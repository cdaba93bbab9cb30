# cmake -DWORK_DIR=<empty folder> -P test_check_layer_includes.cmake
# The include check (check_layer_includes.cmake) on small trees of its own:
# it names every include that runs up between the layers inside engine/ and
# app/ as well as between the subsystems, and passes includes that run down,
# includes within a layer and whatever tests include.
if(NOT WORK_DIR)
  message(FATAL_ERROR "WORK_DIR is not set")
endif()
set(check ${CMAKE_CURRENT_LIST_DIR}/../check_layer_includes.cmake)

# Writes the files of a tree: pairs of a path and the header it includes
# ("-" for none).
function(write_tree root)
  file(REMOVE_RECURSE ${root})
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs path header)
    if(header STREQUAL "-")
      file(WRITE ${root}/${path} "// ${path}\n")
    else()
      file(WRITE ${root}/${path} "// ${path}\n#include <vector>\n#include \"${header}\"\n")
    endif()
  endwhile()
endfunction()

function(run_check root result_var output_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -P ${check}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

# The headers every tree has, one in each layer.
set(headers
  netstream/runtime/low.h -
  netstream/net/net.h -
  vararevidiz/media.h -
  engine/host/host.h -
  engine/records.h -
  engine/delivery/delivery.h -
  engine/services/control.h -
  engine/session/session.h -
  app/base/base.h -
  app/base/platform/system.h -
  app/services/client.h -
  app/settings/store.h -
  app/shell/window/window_base.h -
  app/windows/front.h -
  app/program/program.h -)

# Every include runs down or stays in its layer; the tests reach up.
set(down
  engine/host/host.cpp runtime/low.h
  engine/records.cpp host.h
  engine/delivery/delivery.cpp records.h
  engine/services/control.cpp delivery.h
  engine/session/session.cpp control.h
  app/base/platform/system.cpp base/base.h
  app/base/base.cpp base/platform/system.h
  app/services/client.cpp session.h
  app/settings/store.cpp services/client.h
  app/shell/window/window_base.cpp settings/store.h
  app/windows/front.cpp window/window_base.h
  app/program/program.cpp windows/front.h
  engine/host/tests/test_host.cpp session.h
  app/base/tests/test_base.cpp program/program.h
  app/windows/tests/harness/harness.cpp program/program.h)
write_tree(${WORK_DIR}/down ${headers} ${down})
run_check(${WORK_DIR}/down result out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "A tree whose includes run down failed the check:\n${out}")
endif()

# One include up from each of these; each must be named, and nothing else.
set(up
  engine/host/host.cpp control.h
  engine/records.cpp delivery.h
  engine/delivery/delivery.cpp session.h
  app/base/base.cpp services/client.h
  app/base/platform/system.cpp window/window_base.h
  app/services/client.cpp settings/store.h
  app/shell/window/window_base.cpp windows/front.h
  app/windows/front.cpp program/program.h
  vararevidiz/media.cpp host.h)
set(expected
  "engine/host/host.cpp includes engine/services/control.h"
  "engine/records.cpp includes engine/delivery/delivery.h"
  "engine/delivery/delivery.cpp includes engine/session/session.h"
  "app/base/base.cpp includes app/services/client.h"
  "app/base/platform/system.cpp includes app/shell/window/window_base.h"
  "app/services/client.cpp includes app/settings/store.h"
  "app/shell/window/window_base.cpp includes app/windows/front.h"
  "app/windows/front.cpp includes app/program/program.h"
  "vararevidiz/media.cpp includes engine/host/host.h")
write_tree(${WORK_DIR}/up ${headers} ${up} engine/session/session.cpp records.h)
run_check(${WORK_DIR}/up result out)
if(result EQUAL 0)
  message(FATAL_ERROR "A tree with includes that run up passed the check:\n${out}")
endif()
string(REGEX MATCHALL "[a-z/_]+\\.cpp includes [a-z/_]+\\.h" named "${out}")
list(SORT named)
list(SORT expected)
if(NOT named STREQUAL expected)
  string(REPLACE ";" "\n  " named "${named}")
  string(REPLACE ";" "\n  " expected "${expected}")
  message(FATAL_ERROR "The check named\n  ${named}\nwhere it should name\n  ${expected}")
endif()
message(STATUS "The include check names each include that runs up and only those")
