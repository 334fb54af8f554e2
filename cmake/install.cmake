# Install rules: the tool, its manual page, and the four library layers with
# their headers, a CMake package and a pkg-config file.
#
#   cmake --install BUILD [--prefix DIR]
#
# Layout under the prefix (GNUInstallDirs):
#   bin/reelsift
#   libexec/reelsift/reelsift-scan-worker        (started by `reelsift scan`)
#   share/man/man1/reelsift.1
#   lib/libreelsift_{base,ffmpeg,stream,scan,catalog}.a      (.so when BUILD_SHARED_LIBS)
#   include/reelsift/{base,ffmpeg,stream,scan,catalog}/*.h    (the public headers only, below)
#   lib/cmake/reelsift/reelsift{Config,ConfigVersion,Targets*}.cmake
#   lib/pkgconfig/reelsift.pc
#
# Consumers:
#   find_package(reelsift CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE reelsift::stream)
# or
#   c++ -std=c++20 app.cc $(pkg-config --cflags --libs reelsift)
#
# Components: "Runtime" (the tool, its worker program and its manual page) and "Development"
# (libraries, headers, CMake package, pkg-config file).
#
# This file is included from the top-level CMakeLists.txt, so it runs in that
# directory's scope, after the targets exist.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_reelsift_layers reelsift_base reelsift_ffmpeg reelsift_stream reelsift_scan reelsift_catalog)
set(REELSIFT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/reelsift"
    CACHE STRING "Where the CMake package files go, relative to the prefix")
mark_as_advanced(REELSIFT_INSTALL_CMAKEDIR)

# Names that consumers see: reelsift::base, reelsift::ffmpeg, reelsift::stream,
# reelsift::scan.
# The same names work inside this build too (for add_subdirectory or
# FetchContent users).
foreach(_target IN LISTS _reelsift_layers)
  string(REPLACE "reelsift_" "" _short "${_target}")
  set_target_properties(${_target} PROPERTIES EXPORT_NAME ${_short})
  if(NOT TARGET reelsift::${_short})
    add_library(reelsift::${_short} ALIAS ${_target})
  endif()
endforeach()

# With shared layers (BUILD_SHARED_LIBS) the installed tool must find them in
# the library directory, and each layer the ones below it (a run path does not
# carry over from the program to its libraries).
get_target_property(_reelsift_type reelsift_base TYPE)
if(_reelsift_type STREQUAL "SHARED_LIBRARY" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH _reelsift_bin_to_lib
       "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(reelsift PROPERTIES INSTALL_RPATH "$ORIGIN/${_reelsift_bin_to_lib}")
  file(RELATIVE_PATH _reelsift_libexec_to_lib
       "/${CMAKE_INSTALL_LIBEXECDIR}/reelsift" "/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(reelsift-scan-worker PROPERTIES
    INSTALL_RPATH "$ORIGIN/${_reelsift_libexec_to_lib}")
  set_target_properties(${_reelsift_layers} PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

# --- Runtime: the tool and its manual page -----------------------------------

install(TARGETS reelsift
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
install(TARGETS reelsift-scan-worker
  RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/reelsift COMPONENT Runtime)

install(FILES "${PROJECT_SOURCE_DIR}/docs/reelsift.1"
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)

# --- Development: libraries, headers, packages --------------------------------

install(TARGETS ${_reelsift_layers}
  EXPORT reelsiftTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
          NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The headers a library user includes, and those they include; they keep
# their in-tree paths: #include "reelsift/stream/reader.h". The others stay
# in the tree: reelsift/base/out_of_memory.h (how the layers end on
# allocation failure), reelsift/ffmpeg/version_compat.h (global macros, and
# FFmpeg's own headers), reelsift/stream/pipe_reader.h (the reader's
# byte-source bridge) and reelsift/scan/json_writer.h (the record's text).
# scripts/check-install.sh checks that every installed header compiles on its own against the installed prefix.
set(_reelsift_public_headers_base byte_source.h descriptor.h error.h file.h result.h system_error.h)
set(_reelsift_public_headers_ffmpeg
  codec_context.h errors.h format_context.h io_context.h packet.h stream.h)
set(_reelsift_public_headers_stream
  decode_check.h first_frame.h frame_facts.h header_facts.h integrity.h media_info.h names.h
  options.h probe.h reader.h)
# The scan engine's entry point and the inputs it takes.
set(_reelsift_public_headers_scan engine.h frame.h inputs.h limits.h name_list.h protocol.h record.h)
# The catalog's scan; SQLite stays inside it.
set(_reelsift_public_headers_catalog catalog.h)
foreach(_layer base ffmpeg stream scan catalog)
  list(TRANSFORM _reelsift_public_headers_${_layer}
    PREPEND "${PROJECT_SOURCE_DIR}/reelsift/${_layer}/" OUTPUT_VARIABLE _headers)
  install(FILES ${_headers}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/reelsift/${_layer}
    COMPONENT Development)
  unset(_reelsift_public_headers_${_layer})
endforeach()

install(EXPORT reelsiftTargets
  NAMESPACE reelsift::
  DESTINATION ${REELSIFT_INSTALL_CMAKEDIR}
  COMPONENT Development)

configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/reelsiftConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/cmake/reelsiftConfig.cmake"
  INSTALL_DESTINATION ${REELSIFT_INSTALL_CMAKEDIR})

# 0.x: a new minor version may break the interface.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/cmake/reelsiftConfigVersion.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)

install(FILES
  "${PROJECT_BINARY_DIR}/cmake/reelsiftConfig.cmake"
  "${PROJECT_BINARY_DIR}/cmake/reelsiftConfigVersion.cmake"
  DESTINATION ${REELSIFT_INSTALL_CMAKEDIR}
  COMPONENT Development)

# pkg-config file. Its paths must name the prefix actually installed into,
# which `cmake --install --prefix DIR` chooses only at install time, so the
# file is written by the install script itself and then installed like any
# other file (so DESTDIR and the install manifest work as usual).
set(_reelsift_pc_out "${PROJECT_BINARY_DIR}/pkgconfig/reelsift.pc")
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/cmake/reelsift-pc.cmake" @ONLY CONTENT [==[
# Generated by cmake/install.cmake; runs at install time.
# A relative --prefix is taken from the working directory, as the install does.
get_filename_component(PC_PREFIX "${CMAKE_INSTALL_PREFIX}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
set(PC_LIBDIR [[@CMAKE_INSTALL_LIBDIR@]])
set(PC_INCLUDEDIR [[@CMAKE_INSTALL_INCLUDEDIR@]])
set(PC_VERSION [[@PROJECT_VERSION@]])
foreach(_dir PC_LIBDIR PC_INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${${_dir}}")
    set(${_dir} "\${prefix}/${${_dir}}")
  endif()
endforeach()
configure_file([[@CMAKE_CURRENT_LIST_DIR@/reelsift.pc.in]] [[@_reelsift_pc_out@]] @ONLY)
]==])
install(SCRIPT "${PROJECT_BINARY_DIR}/cmake/reelsift-pc.cmake" COMPONENT Development)
install(FILES "${_reelsift_pc_out}"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)

unset(_reelsift_layers)
unset(_target)
unset(_short)
unset(_layer)
unset(_headers)
unset(_reelsift_type)
unset(_reelsift_bin_to_lib)
unset(_reelsift_libexec_to_lib)
unset(_reelsift_pc_out)
