# Extension modules: each is a shared library loaded with dlopen by the executable.
# Add one zv_extension() line per module; its sources are kept out of the core.
#
#   zv_extension(NAME SOURCES src... [LIBS lib...] [INCLUDES dir...] [EXPORTS symbol...]
#                [EXPORTS_FILE list] [DEPENDS target...])
#
# SOURCES are relative to Modules/ (or absolute, for generated files, whose generating
# targets are named in DEPENDS). Each module becomes a MODULE library (CMake target
# zvext_NAME) NAME.so without the "lib" prefix, written to <build>/Modules (where the
# uninstalled executable's search path looks) and installed to ZV_DYNLOAD_INSTALL_DIR under
# the install prefix. It is compiled with hidden visibility and linked with a version
# script that exports ZvInit_NAME alone, besides the symbols listed in EXPORTS and the names
# listed one a line in the file EXPORTS_FILE under Modules/ (for a module that is also a C
# library other code calls): the helpers a module carries (its own, static ones of the
# sources and inline or template code from headers) stay local to it, so loading modules
# with RTLD_GLOBAL can never make two of them bind to each other's copies.
#
# A module's script tests are tests/ext/NAME_<topic>.zv (never NAME.zv itself: the script
# directory comes first on the path, so the script would shadow the module), with the
# usual .out/.err/.status/.in files beside them, run by tests/lib/run_script.sh like every
# other script test, as are the scripts of a directory tests/NAME/ of the module's own;
# they carry the CTest labels "ext" and "ext/NAME", so `ctest -L ext/NAME` runs one
# module's tests.
# Scripts that check themselves use tests/lib/checks.zv (expect, error_of, raises, finish).
set(ZV_EXTENSION_SOURCES)
set(ZV_EXTENSIONS)

macro(zv_extension name)
  cmake_parse_arguments(ZVEXT "" "EXPORTS_FILE" "SOURCES;LIBS;INCLUDES;EXPORTS;DEPENDS" ${ARGN})
  if(NOT ZVEXT_SOURCES)
    message(FATAL_ERROR "zv_extension(${name}): no SOURCES")
  endif()
  if(ZVEXT_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zv_extension(${name}): unexpected arguments ${ZVEXT_UNPARSED_ARGUMENTS}")
  endif()
  if(${name} IN_LIST ZV_EXTENSIONS)
    message(FATAL_ERROR "zv_extension(${name}): module added twice")
  endif()
  set(_zvext_srcs)
  foreach(s IN LISTS ZVEXT_SOURCES)
    if(IS_ABSOLUTE ${s})
      list(APPEND _zvext_srcs ${s})
    else()
      list(APPEND _zvext_srcs ${CMAKE_SOURCE_DIR}/Modules/${s})
    endif()
  endforeach()
  list(APPEND ZV_EXTENSION_SOURCES ${_zvext_srcs})
  list(APPEND ZV_EXTENSIONS ${name})
  set(ZVEXT_${name}_SOURCES ${_zvext_srcs})
  set(ZVEXT_${name}_LIBS ${ZVEXT_LIBS})
  set(ZVEXT_${name}_INCLUDES ${ZVEXT_INCLUDES})
  set(ZVEXT_${name}_DEPENDS ${ZVEXT_DEPENDS})
  # Every exported name, the listed ones and those of the list file.
  set(ZVEXT_${name}_EXPORTS ${ZVEXT_EXPORTS})
  if(ZVEXT_EXPORTS_FILE)
    set(_zvext_list ${CMAKE_SOURCE_DIR}/Modules/${ZVEXT_EXPORTS_FILE})
    file(STRINGS ${_zvext_list} _zvext_names REGEX "^[A-Za-z_]")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zvext_list})
    list(APPEND ZVEXT_${name}_EXPORTS ${_zvext_names})
  endif()
endmacro()

# Builds one extension library: the rule zv_add_extensions() applies to every module,
# also used for the fixture modules of the tests (which are written to their own
# directory and not installed).
function(zv_extension_library name outdir)
  cmake_parse_arguments(ZVLIB "" "TARGET" "SOURCES;LIBS;INCLUDES;DEFINES;EXPORTS;DEPENDS" ${ARGN})
  # The target is zvext_NAME: a module may be named as the library it wraps (readline).
  # A test build of a module under its own name gives another TARGET, and may add DEFINES.
  set(t zvext_${name})
  if(ZVLIB_TARGET)
    set(t ${ZVLIB_TARGET})
  endif()
  add_library(${t} MODULE ${ZVLIB_SOURCES})
  target_include_directories(${t} PRIVATE
    ${CMAKE_SOURCE_DIR}/Include ${CMAKE_SOURCE_DIR}/Modules
    ${CMAKE_SOURCE_DIR}/Zelvan ${CMAKE_BINARY_DIR}/generated ${ZVLIB_INCLUDES})
  target_compile_options(${t} PRIVATE ${ZV_COMMON_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${ZV_CXX_FLAGS} -fvisibility-inlines-hidden>)
  target_compile_definitions(${t} PRIVATE ${ZV_DEFINES} ${ZVLIB_DEFINES})
  if(ZVLIB_LIBS)
    target_link_libraries(${t} PRIVATE ${ZVLIB_LIBS})
  endif()
  if(ZVLIB_DEPENDS)
    add_dependencies(${t} ${ZVLIB_DEPENDS})
  endif()
  # Only the init function (and the listed exports) leave the library.
  set(_vsdir ${CMAKE_BINARY_DIR}/generated/extensions)
  file(MAKE_DIRECTORY ${_vsdir})
  set(_vs ${_vsdir}/${name}.map)
  set(_globals "ZvInit_${name};")
  foreach(sym IN LISTS ZVLIB_EXPORTS)
    string(APPEND _globals " ${sym};")
  endforeach()
  file(CONFIGURE OUTPUT ${_vs} CONTENT "{\n  global: ${_globals}\n  local: *;\n};\n")
  target_link_options(${t} PRIVATE "LINKER:--version-script=${_vs}")
  set_property(TARGET ${t} APPEND PROPERTY LINK_DEPENDS ${_vs})
  set_target_properties(${t} PROPERTIES OUTPUT_NAME ${name} PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${outdir})
  add_dependencies(zelvan ${t})
endfunction()

function(zv_add_extensions)
  if(NOT DEFINED ZV_DYNLOAD_INSTALL_DIR)
    set(ZV_DYNLOAD_INSTALL_DIR lib/zelvan3.1/lib-dynload)
  endif()
  foreach(name IN LISTS ZV_EXTENSIONS)
    zv_extension_library(${name} ${CMAKE_BINARY_DIR}/Modules
      SOURCES ${ZVEXT_${name}_SOURCES} LIBS ${ZVEXT_${name}_LIBS} INCLUDES ${ZVEXT_${name}_INCLUDES}
      EXPORTS ${ZVEXT_${name}_EXPORTS} DEPENDS ${ZVEXT_${name}_DEPENDS})
    install(TARGETS zvext_${name} LIBRARY DESTINATION ${ZV_DYNLOAD_INSTALL_DIR})
  endforeach()
endfunction()

# Labels the script tests of extension module NAME: tests/ext/NAME_<topic>.zv (see above)
# and every script in a directory of its own, tests/NAME/*.zv. tests/CMakeLists.txt calls it
# for every script test; scripts of neither kind get no label.
function(zv_label_extension_test test script)
  get_filename_component(_base ${script} NAME_WE)
  get_filename_component(_dir ${script} DIRECTORY)
  get_filename_component(_dir ${_dir} NAME)
  foreach(name IN LISTS ZV_EXTENSIONS)
    if(_dir STREQUAL name OR (_dir STREQUAL "ext" AND _base MATCHES "^${name}_"))
      set_property(TEST ${test} APPEND PROPERTY LABELS ext ext/${name})
      return()
    endif()
  endforeach()
  if(_dir STREQUAL "ext")
    set_property(TEST ${test} APPEND PROPERTY LABELS ext)
  endif()
endfunction()

# One line per extension module, for example:
#   zv_extension(zlib SOURCES zlibmodule.cpp LIBS z)
zv_extension(_pickle SOURCES _pickle/module.cpp _pickle/pickler.cpp _pickle/unpickler.cpp)
zv_extension(_struct SOURCES _struct.cpp)
zv_extension(_delimrow SOURCES _delimrow.cpp)
zv_extension(zlib SOURCES zlibmodule.cpp LIBS z)
zv_extension(readline SOURCES readline.cpp LIBS readline ncurses)
zv_extension(array SOURCES arraymodule.cpp)
zv_extension(finalhooks SOURCES finalhooksmodule.cpp)
zv_extension(_scrivel SOURCES _scrivel.cpp)
zv_extension(handlectl SOURCES handlectlmodule.cpp)
zv_extension(ttymode SOURCES ttymodemodule.cpp)
zv_extension(groupdb SOURCES groupdbmodule.cpp)
zv_extension(shadowdb SOURCES shadowdbmodule.cpp)
zv_extension(resource SOURCES resourcemodule.cpp)
zv_extension(crypt SOURCES cryptmodule.cpp LIBS crypt)
zv_extension(logsink SOURCES logsinkmodule.cpp)
zv_extension(_hashstore SOURCES _hashstore.cpp LIBS gdbm_compat gdbm)
zv_extension(netdirectory SOURCES netdirectorymodule.cpp LIBS nsl tirpc INCLUDES /usr/include/tirpc)
zv_extension(_socket SOURCES socketmodule.cpp)
zv_extension(select SOURCES selectmodule.cpp)
zv_extension(seqforge SOURCES seqforge/module.cpp seqforge/grouping.cpp seqforge/combinatoric.cpp seqforge/building.cpp)
zv_extension(_collections SOURCES _collections/module.cpp _collections/deque.cpp _collections/defaultdict.cpp)
zv_extension(operator SOURCES operator.cpp)
zv_extension(_minpile SOURCES _minpile.cpp)
zv_extension(_bisect SOURCES _bisect.cpp)
zv_extension(math SOURCES mathmodule.cpp LIBS m)
zv_extension(zplane SOURCES zplanemodule.cpp LIBS m)
zv_extension(time SOURCES timemodule.cpp)
zv_extension(dayclock SOURCES dayclock/module.cpp dayclock/calendar.cpp dayclock/delta.cpp
  dayclock/date.cpp dayclock/strftime.cpp dayclock/tzinfo.cpp dayclock/timeofday.cpp
  dayclock/dayclock_type.cpp)
zv_extension(_random SOURCES _randommodule.cpp)
zv_extension(pcmkit SOURCES pcmkitmodule.cpp LIBS m)
zv_extension(_digest16 SOURCES _digest16.cpp)
zv_extension(_digest20 SOURCES _digest20.cpp)
zv_extension(_digest32 SOURCES _digest32.cpp)
zv_extension(_digest64 SOURCES _digest64.cpp)
zv_extension(octetext SOURCES octetext.cpp LIBS z)
zv_extension(bz2 SOURCES bz2module.cpp LIBS bz2)
zv_extension(_tracetally SOURCES _tracetally.cpp)
zv_extension(_apiprobe SOURCES _apiprobe.cpp)
zv_extension(charprops SOURCES charprops/module.cpp charprops/normalize.cpp charprops/names.cpp
  ${CMAKE_BINARY_DIR}/generated/charprops_db.cpp
  EXPORTS _ZvUnicode_Database_Records _ZvUnicode_CategoryNames _ZvUnicode_BidirectionalNames
          _ZvUnicode_EastAsianWidthNames
  DEPENDS zv_charprops_tables)
zv_extension(_forkhub SOURCES _forkhub/module.cpp _forkhub/connection.cpp _forkhub/semlock.cpp LIBS pthread)
zv_extension(filepages SOURCES filepagesmodule.cpp)
zv_extension(_curses SOURCES _curses.cpp LIBS ncurses)
zv_extension(_screendeck SOURCES _screendeck.cpp LIBS panel ncurses)
zv_extension(zvexpat SOURCES zvexpat.cpp LIBS expat)
zv_extension(_nodegrove SOURCES _nodegrove.cpp)
zv_extension(_nativecall_test SOURCES _nativecall/sample_library.c LIBS m EXPORTS_FILE _nativecall/sample_library.exports)
zv_extension(_nativecall SOURCES _nativecall/module.cpp _nativecall/cdata.cpp _nativecall/accessors.cpp
  _nativecall/simple.cpp _nativecall/structure.cpp _nativecall/sequence.cpp _nativecall/callproc.cpp
  _nativecall/funcptr.cpp _nativecall/callbacks.cpp LIBS ffi dl)
zv_extension(_glyphcore SOURCES glyphcodecs/engine.cpp glyphcodecs/streams.cpp)
zv_extension(_glyphmap_zh SOURCES glyphcodecs/_glyphmap_zh.cpp DEPENDS zv_glyphmap_tables)
zv_extension(_glyphmap_ko SOURCES glyphcodecs/_glyphmap_ko.cpp DEPENDS zv_glyphmap_tables)

zv_extension(parser SOURCES parser/module.cpp parser/validate.cpp)
# The validators name nonterminals through the generated grammar header and reach the
# nodes through the generated AST records.
cmake_language(DEFER CALL add_dependencies zvext_parser zv_grammar_tables zv_ast_records)
zv_extension(_glyphmap_ja SOURCES glyphcodecs/_glyphmap_ja.cpp DEPENDS zv_glyphmap_tables)
zv_extension(_glyphmap_esc SOURCES glyphcodecs/_glyphmap_esc.cpp)
zv_extension(_glyphmap_hant SOURCES glyphcodecs/_glyphmap_hant.cpp DEPENDS zv_glyphmap_tables)
zv_extension(_glyphmap_yue SOURCES glyphcodecs/_glyphmap_yue.cpp DEPENDS zv_glyphmap_tables)
