# The order of the layers, from the bottom up:
#   netruntime <- netstream <- vararevidiz <- the engine's libraries
#   <- app/* <- the program
# inside the engine
#   enginehost <- engine <- engine_media <- engine_services <- engine_session
# and inside app/, whose folders follow them
#   shellbase (base/) <- appservices (services/) <- appsettings (settings/)
#   <- shell (shell/) <- the windows' libraries (windows/) <- program (program/)
# A library links libraries of its own layer and of the layers below it,
# never one above; a source file of a layer includes no header of a layer
# above it. A layer above reaches down; where a lower layer must call up at
# run time, it declares a table of callbacks that the layer above installs.

# The libraries of each layer, bottom first; the libraries of one layer are
# separated by commas.
set(VELMORA_LAYERS
  netruntime
  netstream
  vararevidiz
  enginehost
  engine
  engine_media
  engine_services
  engine_session
  shellbase
  appservices
  appsettings
  shell
  "windowslayout,windowsupdate,settingsprofile,windows"
  program)

# Stops the configuration when a library of VELMORA_LAYERS links, directly
# or through other libraries, a library of a higher layer, and names the
# chain of links that does it.
function(velmora_check_layers)
  set(rank 0)
  set(libraries "")
  foreach(layer ${VELMORA_LAYERS})
    string(REPLACE "," ";" members "${layer}")
    foreach(lib ${members})
      if(NOT TARGET ${lib})
        message(FATAL_ERROR "Layer check: ${lib} is not a library of this build")
      endif()
      set(rank_${lib} ${rank})
      list(APPEND libraries ${lib})
    endforeach()
    math(EXPR rank "${rank} + 1")
  endforeach()
  foreach(lib ${libraries})
    set(queue ${lib})
    set(seen ${lib})
    set(via_${lib} ${lib})
    while(queue)
      list(POP_FRONT queue current)
      get_target_property(direct ${current} LINK_LIBRARIES)
      get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
      foreach(dep IN LISTS direct interface)
        # A static library's private links reach its users as $<LINK_ONLY:...>.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
        if(NOT dep OR NOT TARGET ${dep} OR dep IN_LIST seen)
          continue()
        endif()
        list(APPEND seen ${dep})
        set(via_${dep} "${via_${current}} -> ${dep}")
        if(DEFINED rank_${dep} AND rank_${dep} GREATER rank_${lib})
          message(FATAL_ERROR "Layer check: ${lib} links ${dep}, a library of a higher layer "
                              "(${via_${dep}}); reach it through callbacks the higher layer installs, "
                              "or move what is shared down")
        endif()
        list(APPEND queue ${dep})
      endforeach()
    endwhile()
  endforeach()
endfunction()
