# Debian's build flags, as a Debian package of this program would be built
# with: dpkg-buildflags with every hardening feature (DEB_BUILD_MAINT_OPTIONS
# hardening=+all) and large files (future=+lfs), for the architecture the
# build is for (a cross build's, cmake/cross/, or the host's).
#
# Debian 12's dpkg-buildflags predates three features that Debian 13's gives
# with hardening=+all and abi=+time64; they are added here for the same
# architectures: stack clash protection (amd64, arm64), control flow
# protection (CET on amd64, branch protection on arm64), and a 64-bit time_t
# on 32-bit targets (below, for every build).
#
# The build type, not dpkg-buildflags, chooses the optimisation and the debug
# information (RelWithDebInfo is Debian's -O2 -g). On by default, off for the
# sanitizer builds (their runtimes replace what _FORTIFY_SOURCE checks) and
# the Debug build (_FORTIFY_SOURCE needs an optimising build).

# Every 32-bit target: files past 2 GiB and times after 2038. Debian 12's
# armhf libraries keep a 32-bit time_t, and none of them takes a time_t or an
# off_t from this program (glibc has both forms of its calls).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()

if(ZARQUEL_SANITIZE STREQUAL "" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(zarquel_debian_flags_default ON)
else()
  set(zarquel_debian_flags_default OFF)
endif()
option(ZARQUEL_DEBIAN_BUILD_FLAGS "Build with Debian's hardening flags (dpkg-buildflags)"
  ${zarquel_debian_flags_default})
if(NOT ZARQUEL_DEBIAN_BUILD_FLAGS)
  return()
endif()

find_program(ZARQUEL_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
if(ZARQUEL_DEB_ARCHITECTURE)
  set(zarquel_flags_arch ${ZARQUEL_DEB_ARCHITECTURE})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE zarquel_flags_arch
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()

set(zarquel_debian_flags "")
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  # Run in the source directory: -ffile-prefix-map maps it to ".", so the
  # build's paths stay out of the program.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${zarquel_flags_arch}
      "DEB_BUILD_MAINT_OPTIONS=hardening=+all future=+lfs"
      --unset=DEB_CPPFLAGS_SET --unset=DEB_CXXFLAGS_SET --unset=DEB_LDFLAGS_SET
      ${ZARQUEL_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^(-g|-O[0-9s]?)$")
  set(zarquel_${kind} ${flags})
endforeach()

if(zarquel_flags_arch STREQUAL "amd64")
  list(APPEND zarquel_CXXFLAGS -fstack-clash-protection -fcf-protection)
elseif(zarquel_flags_arch STREQUAL "arm64")
  list(APPEND zarquel_CXXFLAGS -fstack-clash-protection -mbranch-protection=standard)
endif()

add_compile_options(${zarquel_CPPFLAGS} ${zarquel_CXXFLAGS})
add_link_options(${zarquel_LDFLAGS})
list(JOIN zarquel_CPPFLAGS " " zarquel_shown_cpp)
list(JOIN zarquel_CXXFLAGS " " zarquel_shown_cxx)
list(JOIN zarquel_LDFLAGS " " zarquel_shown_ld)
message(STATUS "Debian build flags for ${zarquel_flags_arch}: ${zarquel_shown_cpp} ${zarquel_shown_cxx}; "
  "linking ${zarquel_shown_ld}")
