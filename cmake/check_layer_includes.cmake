# cmake -DSOURCE_DIR=<tree> -P check_layer_includes.cmake
# Fails when a source file of a layer includes a header of a layer above it
# (see VelmoraLayers.cmake). Tests are left out: they may bring up the layers
# above to drive the one they test.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

# The layer of a path relative to the tree, or -1 outside the layers.
function(layer_of path out)
  set(rank -1)
  if(path MATCHES "^netstream/(runtime|platform)/")
    set(rank 0)
  elseif(path MATCHES "^netstream/")
    set(rank 1)
  elseif(path MATCHES "^vararevidiz/")
    set(rank 2)
  elseif(path MATCHES "^engine/")
    set(rank 3)
  elseif(path MATCHES "^app/shell/program/")
    set(rank 5)
  elseif(path MATCHES "^app/")
    set(rank 4)
  endif()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

# The folders the libraries put on the include path, bottom layer first.
set(roots netstream vararevidiz engine engine/host engine/services engine/negotiation engine/delivery engine/session app)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/netstream/*.h ${SOURCE_DIR}/netstream/*.cpp
     ${SOURCE_DIR}/vararevidiz/*.h ${SOURCE_DIR}/vararevidiz/*.cpp
     ${SOURCE_DIR}/engine/*.h ${SOURCE_DIR}/engine/*.cpp)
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
message(STATUS "Every include of netstream/, vararevidiz/ and engine/ stays in its layer or below")
