# talvern_add_plugin(<target> <source>...)
#
# A plugin library lib<target>.so loaded by libtalvern: a MODULE library
# against the plugin interface headers, exporting nothing but what the
# sources mark with default visibility (VhCreateObject, VhDestroyObject).
# -fno-gnu-unique keeps inline statics from becoming unique symbols, which
# would pin the library in memory: unloading a plugin must really unmap it.
include_guard(GLOBAL)

function(talvern_add_plugin target)
  if(NOT ARGN)
    message(FATAL_ERROR "talvern_add_plugin(${target}): no sources given")
  endif()
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES
    PREFIX "lib"
    SUFFIX ".so"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-gnu-unique>
    $<$<COMPILE_LANG_AND_ID:C,GNU>:-fno-gnu-unique>)
  target_link_libraries(${target} PRIVATE talvern::plugin_api)
endfunction()
