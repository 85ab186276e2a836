# Extension modules: each is a shared library loaded with dlopen by the executable.
# Add one zv_extension() line per module; its sources are kept out of the core.
set(ZV_EXTENSION_SOURCES)
set(ZV_EXTENSIONS)

# zv_extension(NAME SOURCES src... [LIBS lib...])
macro(zv_extension name)
  cmake_parse_arguments(ZVEXT "" "" "SOURCES;LIBS" ${ARGN})
  set(_srcs)
  foreach(s IN LISTS ZVEXT_SOURCES)
    list(APPEND _srcs ${CMAKE_SOURCE_DIR}/Modules/${s})
  endforeach()
  list(APPEND ZV_EXTENSION_SOURCES ${_srcs})
  list(APPEND ZV_EXTENSIONS ${name})
  set(ZVEXT_${name}_SOURCES ${_srcs})
  set(ZVEXT_${name}_LIBS ${ZVEXT_LIBS})
endmacro()

function(zv_add_extensions)
  foreach(name IN LISTS ZV_EXTENSIONS)
    add_library(${name} MODULE ${ZVEXT_${name}_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/Include ${CMAKE_SOURCE_DIR}/Modules)
    target_compile_options(${name} PRIVATE ${ZV_COMMON_FLAGS} $<$<COMPILE_LANGUAGE:CXX>:${ZV_CXX_FLAGS}>)
    target_compile_definitions(${name} PRIVATE ${ZV_DEFINES})
    if(ZVEXT_${name}_LIBS)
      target_link_libraries(${name} PRIVATE ${ZVEXT_${name}_LIBS})
    endif()
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/Modules)
    add_dependencies(zelvan ${name})
  endforeach()
endfunction()

# One line per extension module, for example:
#   zv_extension(zlib SOURCES zlibmodule.cpp LIBS z)
