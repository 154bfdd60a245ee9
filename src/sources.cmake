# The sources of the library velmorcore and the folders of its headers, for
# the main build and the fuzz build alike. The folders of src/ are layers,
# each calling only the ones listed before it: base (threads, vector lanes,
# text helpers), stages (the analysis stages), io (signal input, result
# files, clean exit), run (the pipeline and the run limits), and src itself
# (the command line). Every module source of them is in the library; only
# the program's entry point, src/main.cpp, is not. The headers are included
# by their own names ("pipeline.h"), so every folder is an include folder.
# Sets VELMOR_CORE_SOURCES and VELMOR_CORE_INCLUDES for the tree at root.
macro(velmor_core_sources root)
  set(VELMOR_CORE_SOURCES "")
  set(VELMOR_CORE_INCLUDES "")
  foreach(layer base stages io run)
    file(GLOB layer_sources CONFIGURE_DEPENDS ${root}/src/${layer}/*.cpp)
    list(APPEND VELMOR_CORE_SOURCES ${layer_sources})
    list(APPEND VELMOR_CORE_INCLUDES ${root}/src/${layer})
  endforeach()
  file(GLOB layer_sources CONFIGURE_DEPENDS ${root}/src/*.cpp)
  list(REMOVE_ITEM layer_sources ${root}/src/main.cpp)
  list(APPEND VELMOR_CORE_SOURCES ${layer_sources})
  list(APPEND VELMOR_CORE_INCLUDES ${root}/src)
endmacro()
