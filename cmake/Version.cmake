# The version of this build: the Debian package's version and what
# `zarquel-check -version` prints. The program's start record keeps the
# project's version (1.0.0) whatever the build.
#
# packaging/debian/changelog lists the package's releases; its top entry
# names the last release, or the next one while it is being prepared (its
# tag does not exist yet). A release is tagged debian/<version> (with "_"
# for "~").
#
# - A build of the commit tagged for the top entry is that release: 1.0.0-2.
# - Any other build lies between two releases and sorts between them, in
#   Debian's form for a build toward a coming release: the coming version
#   with "~git", the commit's time in UTC and its hash, for example
#   1.0.1~git20270103.181500.f44828c911-1. "~" sorts below the empty string,
#   so 1.0.1~git...-1 sorts below 1.0.1-1 and above 1.0.0-2, and a later
#   commit sorts later.
#   - Once the top entry's release is tagged, the coming release is the next
#     patch version (the last number raised: 1.0.0 -> 1.0.1), revision 1.
#     Any later release, 1.0.1-1 or 1.1.0-1, sorts above these builds.
#   - While the top entry's release is not tagged yet, the builds go toward
#     it: 1.0.1~git...-1 for an entry 1.0.1-1, and 1.0.1-2~git... (the
#     revision carries the suffix) for an entry 1.0.1-2, which only changes
#     the packaging of 1.0.1.
#   A release that only raises the revision after builds toward the next
#     patch version sorts below those builds: add its entry before building.
# - Sources without git: a tarball made by `git archive` carries its commit in
#   packaging/source-commit (export-subst, see .gitattributes) and builds as the
#   same version as its commit, taking the top entry's release as made unless
#   the tarball is of its tag. Sources without either build as
#   <next>~git<date>.<time>.unknown-1, stamped when configured (or at
#   SOURCE_DATE_EPOCH), so they never pass for a release.
#
# -DZARQUEL_BUILD_VERSION=... names the upstream version by hand; the
# Dockerfile, whose build sees no git, takes it as a build argument. Its
# revision is the top entry's when it names the top entry's upstream version,
# and 1 otherwise. `cmake -P cmake/Version.cmake` prints the upstream version
# these sources build as; with -DZARQUEL_PRINT_DEB_VERSION=ON, the package's.
#
# Sets ZARQUEL_BUILD_VERSION (upstream version), ZARQUEL_DEB_REVISION,
# ZARQUEL_DEB_VERSION (both joined), ZARQUEL_IS_RELEASE, ZARQUEL_BUILD_COMMIT
# (full hash, or empty) and ZARQUEL_BUILD_DATE (RFC 2822, for the changelog).

set(ZARQUEL_BUILD_VERSION "" CACHE STRING
  "Upstream version of this build (package, zarquel-check -version); empty: from packaging/debian/changelog and git")

set(zarquel_changelog ${CMAKE_CURRENT_LIST_DIR}/../packaging/debian/changelog)
# Files whose change changes the version: configure again then.
macro(zarquel_version_depends)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
  endif()
endmacro()
zarquel_version_depends(${zarquel_changelog})
file(READ ${zarquel_changelog} zarquel_top_entry LIMIT 200)
string(REGEX MATCH "^[^\n]*" zarquel_top_entry "${zarquel_top_entry}")
if(NOT zarquel_top_entry MATCHES "^zarquel \\(([0-9][A-Za-z0-9.+~]*)-([A-Za-z0-9.+~]+)\\) [A-Za-z-]+; ")
  message(FATAL_ERROR "packaging/debian/changelog does not start with an entry such as "
    "'zarquel (1.0.0-1) bookworm; urgency=medium': ${zarquel_top_entry}")
endif()
set(zarquel_release_upstream ${CMAKE_MATCH_1})
set(zarquel_release_revision ${CMAKE_MATCH_2})
set(zarquel_release_tag "debian/${zarquel_release_upstream}-${zarquel_release_revision}")
string(REPLACE "~" "_" zarquel_release_tag "${zarquel_release_tag}")

# What git, or the stamp of `git archive`, says about the sources: the commit,
# its time as seconds since 1970, whether the release's tag names it, and
# whether that tag exists at all.
set(zarquel_commit "")
set(zarquel_release_made ON)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify --quiet HEAD
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..
    OUTPUT_VARIABLE zarquel_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed)
    set(zarquel_commit "")
  endif()
endif()
if(zarquel_commit)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct HEAD
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..
    OUTPUT_VARIABLE zarquel_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${GIT_EXECUTABLE} tag --points-at HEAD --list ${zarquel_release_tag}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..
    OUTPUT_VARIABLE zarquel_tagged OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify --quiet "refs/tags/${zarquel_release_tag}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..
    OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE untagged)
  if(untagged)
    set(zarquel_release_made OFF)
  endif()
  # A commit, a checkout or a new tag changes what the version says: configure again then.
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir --git-common-dir
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..
    OUTPUT_VARIABLE zarquel_git_dirs OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" zarquel_git_dirs "${zarquel_git_dirs}")
  list(GET zarquel_git_dirs 0 zarquel_git_dir)
  list(GET zarquel_git_dirs 1 zarquel_git_common_dir)
  cmake_path(ABSOLUTE_PATH zarquel_git_common_dir BASE_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..)
  foreach(file ${zarquel_git_dir}/HEAD ${zarquel_git_dir}/logs/HEAD ${zarquel_git_common_dir}/packed-refs
               ${zarquel_git_common_dir}/refs/tags/debian)
    if(EXISTS ${file})
      zarquel_version_depends(${file})
    endif()
  endforeach()
else()
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../packaging/source-commit zarquel_stamp LIMIT_COUNT 1)
  if(zarquel_stamp MATCHES "^([0-9a-f]+) ([0-9]+) ?(.*)$")
    set(zarquel_commit ${CMAKE_MATCH_1})
    set(zarquel_commit_time ${CMAKE_MATCH_2})
    set(zarquel_tagged "")
    if(CMAKE_MATCH_3 MATCHES "(^|, )tag: ${zarquel_release_tag}(,|$)")
      set(zarquel_tagged ${zarquel_release_tag})
    endif()
  endif()
endif()

# Formats seconds since 1970 in UTC: string(TIMESTAMP) takes the time from
# SOURCE_DATE_EPOCH when that is set.
# An unset variable is put back unset: the compilers of later checks refuse
# an empty SOURCE_DATE_EPOCH.
function(zarquel_format_time out seconds format)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(saved "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${seconds})
  string(TIMESTAMP text "${format}" UTC)
  if(DEFINED saved)
    set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  else()
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The release a build between releases goes toward, and where its "~git..."
# suffix goes: on the upstream version, or on the revision of a release that
# keeps the upstream version.
if(zarquel_release_made)
  if(zarquel_release_upstream MATCHES "^(.*[^0-9])?([0-9]+)$")
    math(EXPR zarquel_last "${CMAKE_MATCH_2} + 1")
    set(zarquel_next_upstream "${CMAKE_MATCH_1}${zarquel_last}")
  else()
    set(zarquel_next_upstream "${zarquel_release_upstream}.1")
  endif()
  set(zarquel_next_revision 1)
else()
  set(zarquel_next_upstream ${zarquel_release_upstream})
  set(zarquel_next_revision ${zarquel_release_revision})
endif()
function(zarquel_snapshot suffix)
  if(zarquel_next_revision STREQUAL "1")
    set(zarquel_upstream "${zarquel_next_upstream}~git${suffix}" PARENT_SCOPE)
    set(ZARQUEL_DEB_REVISION 1 PARENT_SCOPE)
  else()
    set(zarquel_upstream "${zarquel_next_upstream}" PARENT_SCOPE)
    set(ZARQUEL_DEB_REVISION "${zarquel_next_revision}~git${suffix}" PARENT_SCOPE)
  endif()
endfunction()

set(ZARQUEL_IS_RELEASE OFF)
set(ZARQUEL_BUILD_COMMIT "${zarquel_commit}")
if(zarquel_commit)
  string(SUBSTRING ${zarquel_commit} 0 10 zarquel_short_commit)
  zarquel_format_time(zarquel_stamp_text ${zarquel_commit_time} "%Y%m%d.%H%M%S")
  zarquel_format_time(ZARQUEL_BUILD_DATE ${zarquel_commit_time} "%a, %d %b %Y %H:%M:%S +0000")
  if(zarquel_tagged)
    set(ZARQUEL_IS_RELEASE ON)
    set(zarquel_upstream ${zarquel_release_upstream})
    set(ZARQUEL_DEB_REVISION ${zarquel_release_revision})
  else()
    zarquel_snapshot("${zarquel_stamp_text}.${zarquel_short_commit}")
  endif()
else()
  string(TIMESTAMP zarquel_stamp_text "%Y%m%d.%H%M%S" UTC)
  string(TIMESTAMP ZARQUEL_BUILD_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  zarquel_snapshot("${zarquel_stamp_text}.unknown")
  message(STATUS "No git history and no archive stamp: building as ${zarquel_upstream}-${ZARQUEL_DEB_REVISION}")
endif()

if(NOT ZARQUEL_BUILD_VERSION STREQUAL "")
  if(NOT ZARQUEL_BUILD_VERSION MATCHES "^[0-9][A-Za-z0-9.+~]*$")
    message(FATAL_ERROR "ZARQUEL_BUILD_VERSION '${ZARQUEL_BUILD_VERSION}' is no Debian upstream version "
      "(a digit, then letters, digits and . + ~)")
  endif()
  set(ZARQUEL_IS_RELEASE OFF)
  set(zarquel_upstream ${ZARQUEL_BUILD_VERSION})
  if(ZARQUEL_BUILD_VERSION STREQUAL zarquel_release_upstream)
    set(ZARQUEL_DEB_REVISION ${zarquel_release_revision})
  else()
    set(ZARQUEL_DEB_REVISION 1)
  endif()
endif()
# From here on the name means the version in use, whether given or derived.
set(ZARQUEL_BUILD_VERSION ${zarquel_upstream})
set(ZARQUEL_DEB_VERSION "${ZARQUEL_BUILD_VERSION}-${ZARQUEL_DEB_REVISION}")
if(CMAKE_SCRIPT_MODE_FILE AND ZARQUEL_PRINT_DEB_VERSION)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${ZARQUEL_DEB_VERSION}")
elseif(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${ZARQUEL_BUILD_VERSION}")
else()
  message(STATUS "Build version: ${ZARQUEL_DEB_VERSION}")
endif()
