# cmake -DSOURCE_DIR=<tree> -P check_layer_includes.cmake
# Fails when a source file of a layer includes a header of a layer above it
# (see VelmoraLayers.cmake), the layers inside engine/ and app/ included.
# Tests and their programs are left out: they may bring up the layers above
# to drive the one they test.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

# The layer of a path relative to the tree, or -1 outside the layers. The
# folders follow the libraries (VelmoraLayers.cmake), from the bottom up.
function(layer_of path out)
  set(rank -1)
  if(path MATCHES "^netstream/(runtime|platform)/")
    set(rank 0)
  elseif(path MATCHES "^netstream/")
    set(rank 1)
  elseif(path MATCHES "^vararevidiz/")
    set(rank 2)
  elseif(path MATCHES "^engine/host/")
    set(rank 3)
  elseif(path MATCHES "^engine/[^/]+$")
    set(rank 4)
  elseif(path MATCHES "^engine/(negotiation|delivery)/")
    set(rank 5)
  elseif(path MATCHES "^engine/services/")
    set(rank 6)
  elseif(path MATCHES "^engine/session/")
    set(rank 7)
  elseif(path MATCHES "^app/base/")
    set(rank 8)
  elseif(path MATCHES "^app/services/")
    set(rank 9)
  elseif(path MATCHES "^app/settings/")
    set(rank 10)
  elseif(path MATCHES "^app/shell/")
    set(rank 11)
  elseif(path MATCHES "^app/windows/")
    set(rank 12)
  elseif(path MATCHES "^app/program/")
    set(rank 13)
  endif()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

# The folders the libraries put on the include path, bottom layer first.
set(roots netstream vararevidiz engine/host engine engine/negotiation engine/delivery engine/services
          engine/session app app/shell)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/netstream/*.h ${SOURCE_DIR}/netstream/*.cpp
     ${SOURCE_DIR}/vararevidiz/*.h ${SOURCE_DIR}/vararevidiz/*.cpp
     ${SOURCE_DIR}/engine/*.h ${SOURCE_DIR}/engine/*.cpp
     ${SOURCE_DIR}/app/*.h ${SOURCE_DIR}/app/*.cpp)
set(broken "")
foreach(source ${sources})
  if(source MATCHES "/tests/")
    continue()
  endif()
  layer_of(${source} own)
  get_filename_component(folder ${source} DIRECTORY)
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
    # The header as the compiler finds it from this file: beside it, or on
    # an include path of its own layer or one below.
    set(found_low FALSE)
    set(found_high "")
    foreach(root ${folder} ${roots})
      if(EXISTS ${SOURCE_DIR}/${root}/${header})
        file(RELATIVE_PATH resolved ${SOURCE_DIR} ${SOURCE_DIR}/${root}/${header})
        layer_of(${resolved} rank)
        if(rank LESS_EQUAL own)
          set(found_low TRUE)
          break()
        elseif(NOT found_high)
          set(found_high ${resolved})
        endif()
      endif()
    endforeach()
    if(NOT found_low AND found_high)
      list(APPEND broken "${source} includes ${found_high}")
    endif()
  endforeach()
endforeach()
if(broken)
  list(JOIN broken "\n  " text)
  message(FATAL_ERROR "Headers of a higher layer included below it:\n  ${text}")
endif()
message(STATUS "Every include of netstream/, vararevidiz/, engine/ and app/ stays in its layer or below")
