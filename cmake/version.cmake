# The version and the commit a build names, in one generated header for
# base/version.cpp, and each Windows program's version resource and manifest.
#
# The version is the project's unless -DORBILET_VERSION=x.y.z gives another
# (semantic versioning: a pre-release after '-' and build data after '+' are
# taken). The commit is the checkout's HEAD, 12 hex digits, unless
# -DORBILET_COMMIT gives one; "unknown" outside a git checkout. A build of
# the same commit gives the same bytes: no date, no path, and no "-dirty"
# (the working tree changes without CMake being told, and the mark would
# name a state no one can check out again).

set(ORBILET_VERSION "" CACHE STRING "The version to build instead of the project's (x.y.z)")
set(ORBILET_COMMIT "" CACHE STRING "The commit to name instead of the checkout's HEAD")

if(ORBILET_VERSION)
  set(orbilet_version ${ORBILET_VERSION})
else()
  set(orbilet_version ${PROJECT_VERSION})
endif()
set(orbilet_number "(0|[1-9][0-9]*)")
set(orbilet_semver "^${orbilet_number}\\.${orbilet_number}\\.${orbilet_number}(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$")
if(NOT orbilet_version MATCHES "${orbilet_semver}")
  message(FATAL_ERROR "ORBILET_VERSION: a version x.y.z (with an optional -pre-release and +build), "
                      "not '${orbilet_version}'")
endif()
set(orbilet_version_major ${CMAKE_MATCH_1})
set(orbilet_version_minor ${CMAKE_MATCH_2})
set(orbilet_version_patch ${CMAKE_MATCH_3})
set(orbilet_prerelease ${CMAKE_MATCH_4})
# A Windows version resource holds each number in 16 bits.
foreach(orbilet_version_part ${orbilet_version_major} ${orbilet_version_minor} ${orbilet_version_patch})
  if(orbilet_version_part GREATER 65535)
    message(FATAL_ERROR "ORBILET_VERSION: numbers up to 65535 (a Windows version resource holds no more), "
                        "not '${orbilet_version}'")
  endif()
endforeach()

if(ORBILET_COMMIT)
  if(NOT ORBILET_COMMIT MATCHES "^[0-9A-Za-z._-]+$")
    message(FATAL_ERROR "ORBILET_COMMIT: letters, digits, '.', '_' and '-' only, not '${ORBILET_COMMIT}'")
  endif()
  set(orbilet_commit ${ORBILET_COMMIT})
else()
  set(orbilet_commit unknown)
  find_package(Git QUIET)
  if(GIT_FOUND)
    # Only a checkout of this project: a source tree unpacked inside some
    # other repository names no commit of that one.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE orbilet_git_failed
                    OUTPUT_VARIABLE orbilet_git_top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" orbilet_source_real)
    if(NOT orbilet_git_failed AND orbilet_git_top)
      file(REAL_PATH "${orbilet_git_top}" orbilet_git_top)
    endif()
    if(NOT orbilet_git_failed AND orbilet_git_top STREQUAL orbilet_source_real)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE orbilet_git_failed
                      OUTPUT_VARIABLE orbilet_git_head ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT orbilet_git_failed AND orbilet_git_head MATCHES "^[0-9a-f]+$")
        set(orbilet_commit ${orbilet_git_head})
      endif()
      # A commit, a checkout or a branch moved to another commit configures
      # again: HEAD, the branch's own file and the packed branches.
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --symbolic-full-name HEAD
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE orbilet_git_branch
                      ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      foreach(orbilet_git_name HEAD ${orbilet_git_branch} packed-refs)
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${orbilet_git_name}
                        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE orbilet_git_path
                        ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        # A file that does not exist would configure again at every build.
        if(orbilet_git_path AND EXISTS "${orbilet_git_path}")
          set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${orbilet_git_path}")
        endif()
      endforeach()
    endif()
  endif()
endif()

# The platform the programs are built for, as the start line names it.
if(WIN32)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(orbilet_platform "Windows x64")
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|ARM64|arm64)$")
    set(orbilet_platform "Windows arm64")
  else()
    set(orbilet_platform "Windows ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
else()
  set(orbilet_platform "${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")
endif()

message(STATUS "orbilet ${orbilet_version} (commit ${orbilet_commit}) for ${orbilet_platform}")

set(ORBILET_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
# Written only when its text changes: a new configure of the same commit
# compiles nothing again.
configure_file(${CMAKE_CURRENT_LIST_DIR}/orbilet_build.h.in ${ORBILET_GENERATED_DIR}/orbilet_build.h @ONLY)

if(WIN32)
  enable_language(RC)
endif()

# A Windows program's version resource (its version, product name, the
# given description, copyright and publisher, its file name) and its
# manifest; nothing elsewhere.
function(orbilet_program_resources target description)
  if(NOT WIN32)
    return()
  endif()
  set(rc_name ${target})
  set(rc_description ${description})
  set(rc_version ${orbilet_version})
  set(rc_commit ${orbilet_commit})
  set(rc_numbers "${orbilet_version_major},${orbilet_version_minor},${orbilet_version_patch},0")
  # VS_FF_PRERELEASE for a version with a pre-release part.
  if(orbilet_prerelease)
    set(rc_flags 0x2)
  else()
    set(rc_flags 0x0)
  endif()
  set(rc_manifest ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/orbilet.manifest)
  set(rc_file ${ORBILET_GENERATED_DIR}/${target}.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in ${rc_file} @ONLY)
  target_sources(${target} PRIVATE ${rc_file})
  # windres does not see the manifest as an input of its own.
  set_property(SOURCE ${rc_file} APPEND PROPERTY OBJECT_DEPENDS ${rc_manifest})
endfunction()
