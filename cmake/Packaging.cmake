# What `cmake --install` lays out besides the program, and the Debian package
# CPack makes of it (`cpack` in a build directory).
#
#   bin/zarquel, bin/zarquel-check
#   share/man/man1/zarquel.1.gz, share/man/man1/zarquel-check.1.gz, share/man/man5/zarquel.yaml.5.gz
#   share/doc/zarquel/README.md, share/doc/zarquel/copyright, share/doc/zarquel/docs/*.md (the pages the
#   README links), share/doc/zarquel/examples/config.example.yaml
#   share/zarquel/config.yaml   the starting configuration of the system service
#   libexec/zarquel/start-check  whether a unit would start as it is now
#   libexec/zarquel/instance-name-check, lib/systemd/system/zarquel-instance-name@.service
#                                        the refusal of an instance name too long for its user
#   lib/systemd/system/zarquel.service, lib/systemd/system/zarquel@.service
#                                        (/lib/systemd/system for the prefix /usr)
#   etc/logrotate.d/zarquel              (/etc/logrotate.d for the prefix /usr)

set(zarquel_root ${CMAKE_CURRENT_LIST_DIR}/..)

set(ZARQUEL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Directory of the systemd unit: absolute, or relative to the install prefix (to / for the prefix /usr)")

# --- manual pages, compressed as Debian wants them ----------------------------------------------------------

find_program(ZARQUEL_GZIP gzip)
foreach(page zarquel.1 zarquel-check.1 zarquel.yaml.5)
  string(REGEX MATCH "[0-9]$" section ${page})
  set(source ${zarquel_root}/docs/${page})
  if(ZARQUEL_GZIP)
    set(compressed ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
    # -n keeps the name and time out of the header, so rebuilt packages are identical.
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      COMMAND sh -c "\"$0\" -9 -n -c \"$1\" > \"$2\"" ${ZARQUEL_GZIP} ${source} ${compressed}
      DEPENDS ${source}
      VERBATIM)
    list(APPEND zarquel_man_pages ${compressed})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  else()
    install(FILES ${source} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()
if(zarquel_man_pages)
  add_custom_target(man_pages ALL DEPENDS ${zarquel_man_pages})
endif()

# --- documentation and configuration ------------------------------------------------------------------------

install(FILES ${zarquel_root}/README.md ${zarquel_root}/packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Beside the README as in the sources, so that its links to docs/NAME.md hold in the package too.
file(GLOB zarquel_doc_pages CONFIGURE_DEPENDS ${zarquel_root}/docs/*.md)
install(FILES ${zarquel_doc_pages} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# Whether a unit would start as it is now; the upgrade asks it before each
# restart. And the check of an instance's name, which zarquel@.service
# requires.
install(PROGRAMS ${zarquel_root}/packaging/start-check ${zarquel_root}/packaging/instance-name-check
  DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/zarquel)
install(FILES ${zarquel_root}/config.example.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The service's configuration starts as the example with the log in the
# service's log directory; the package copies it to /etc/zarquel/config.yaml
# once, when there is none yet.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zarquel_root}/config.example.yaml)
file(READ ${zarquel_root}/config.example.yaml zarquel_example)
string(REPLACE "\n  file: zarquel.log\n" "\n  file: /var/log/zarquel/zarquel.log\n" zarquel_service_config "${zarquel_example}")
if(zarquel_service_config STREQUAL zarquel_example)
  message(FATAL_ERROR "config.example.yaml no longer has the line '  file: zarquel.log' "
    "that the service's configuration replaces by its log path")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/config.yaml "${zarquel_service_config}")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/config.yaml DESTINATION ${CMAKE_INSTALL_DATADIR}/zarquel)

# --- the template unit --------------------------------------------------------------------------------------

# zarquel@.service is zarquel.service with the instance's name in the
# configuration's and the log directory's path, so both units keep one
# sandbox. Made when configuring; a line that is not found stops the build.
# Each pair below is split at "|": neither side may hold a semicolon.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zarquel_root}/packaging/zarquel.service)
file(READ ${zarquel_root}/packaging/zarquel.service zarquel_unit)
string(FIND "${zarquel_unit}" "\n[Unit]\n" zarquel_unit_start)
string(SUBSTRING "${zarquel_unit}" ${zarquel_unit_start} -1 zarquel_template)
set(zarquel_template "# Zarquel as a system service, one instance per configuration: zarquel@NAME
# keeps the records of /etc/zarquel/NAME.yaml, and logs to the journal and to
# /var/log/zarquel-NAME/, the directory that file's logging.file must name
# (/var/log/zarquel-NAME/zarquel.log). NAME is a plain name: letters, digits,
# \"-\" and \"_\", at most 23 of them.
#
#   systemctl enable --now zarquel@home.service
#
# Made from zarquel.service when the package is built: everything else,
# the sandbox above all, is that unit's, where each setting is explained.
${zarquel_template}")
foreach(pair
    "Description=Zarquel dynamic DNS client for Cloudflare\n|Description=Zarquel dynamic DNS client for Cloudflare (%i)\n"
    "Documentation=man:zarquel(1) man:zarquel.yaml(5)\n|Documentation=man:zarquel(1) man:zarquel.yaml(5) file:/lib/systemd/system/zarquel.service\n"
    "\nWants=network-online.target\n|\nWants=network-online.target\n# NAME has at most 23 characters (see User= below): a longer one is refused,\n# and this says so in the instance's journal.\nRequires=zarquel-instance-name@%i.service\nAfter=zarquel-instance-name@%i.service\n"
    "\nLoadCredential=config.yaml:/etc/zarquel/config.yaml\n|\nLoadCredential=config.yaml:/etc/zarquel/%i.yaml\n"
    "\nWorkingDirectory=/var/log/zarquel\n|\nWorkingDirectory=/var/log/zarquel-%i\n"
    "\nLogsDirectory=zarquel\n|\nLogsDirectory=zarquel-%i\n"
    "\nUser=zarquel\n|\n# Each instance a user of its own, zarquel-NAME (all would share one otherwise).\n# A user name has at most 31 characters, so NAME at most 23.\nUser=zarquel-%i\n"
    "when /etc/zarquel/config.yaml is\n|when /etc/zarquel/%i.yaml is\n"
    "# /var/log/zarquel, created|# /var/log/zarquel-%i, created")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(FIND "${zarquel_template}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "packaging/zarquel.service no longer holds '${from}', which zarquel@.service replaces")
  endif()
  string(REPLACE "${from}" "${to}" zarquel_template "${zarquel_template}")
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/zarquel@.service "${zarquel_template}")

# --- the systemd units and the log rotation ------------------------------------------------------------------

# Their directories are decided when installing, because only then is the
# prefix known for sure (cpack installs with its own). Debian keeps the units
# of packages in /lib/systemd/system, not below /usr, and the configuration
# of the prefix /usr in /etc: a relative directory is taken from / for the
# prefix /usr, and from the prefix otherwise.
set(ZARQUEL_LOGROTATE_DIR "etc/logrotate.d" CACHE STRING
  "Directory of the logrotate configuration: absolute, or relative to the install prefix (to / for the prefix /usr)")
install(CODE "set(zarquel_system_files
  [[${ZARQUEL_SYSTEMD_UNIT_DIR}]] [[${zarquel_root}/packaging/zarquel.service]] [[zarquel.service]]
  [[${ZARQUEL_SYSTEMD_UNIT_DIR}]] [[${CMAKE_CURRENT_BINARY_DIR}/packaging/zarquel@.service]] [[zarquel@.service]]
  [[${ZARQUEL_SYSTEMD_UNIT_DIR}]] [[${zarquel_root}/packaging/zarquel-instance-name@.service]] [[zarquel-instance-name@.service]]
  [[${ZARQUEL_LOGROTATE_DIR}]] [[${zarquel_root}/packaging/logrotate]] [[zarquel]])")
install(CODE [[
  while(zarquel_system_files)
    list(POP_FRONT zarquel_system_files dir file name)
    if(NOT IS_ABSOLUTE "${dir}")
      if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
        set(dir "/${dir}")
      else()
        set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
      endif()
    endif()
    file(INSTALL DESTINATION "${dir}" TYPE FILE RENAME "${name}" FILES "${file}")
  endwhile()
]])

# --- the Debian package -------------------------------------------------------------------------------------

# The maintainer is the one who signed the changelog's top entry: the address
# is written in one place, and the package's Maintainer field and the
# changelog never differ.
file(STRINGS ${zarquel_root}/packaging/debian/changelog zarquel_signatures REGEX "^ -- ")
list(GET zarquel_signatures 0 zarquel_signature)
if(NOT zarquel_signature MATCHES "^ -- ([^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>)  ")
  message(FATAL_ERROR "packaging/debian/changelog: the top entry's trailer names no maintainer "
    "'Name <address>': ${zarquel_signature}")
endif()
set(ZARQUEL_DEB_MAINTAINER "${CMAKE_MATCH_1}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarquel)
# The build's version (cmake/Version.cmake): a release, or a build between two.
set(CPACK_PACKAGE_VERSION ${ZARQUEL_BUILD_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dynamic DNS client keeping Cloudflare A records at this host's address")
set(CPACK_PACKAGE_CONTACT "${ZARQUEL_DEB_MAINTAINER}")
# The package's paths are absolute (/usr/bin, /lib/systemd/system): install
# into the staging directory through DESTDIR, with the prefix /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A cross build (cmake/cross/) names the target's architecture; otherwise CPack asks dpkg for the host's.
if(ZARQUEL_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ZARQUEL_DEB_ARCHITECTURE})
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZARQUEL_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZARQUEL_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Zarquel asks public address-echo services for this host's public IPv4
address at start and then every few minutes, and when it has changed,
patches the configured A records of one Cloudflare zone through the
Cloudflare API, optionally posts a webhook, and logs every event as one
JSON object per line. It runs as a sandboxed systemd service.")
# Libraries as dpkg-shlibdeps finds them; the trust store is read at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
# The package's /etc/logrotate.d/zarquel keeps the log file in bounds; a host
# without logrotate still runs the service, with a log that only grows.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
# conffiles: an administrator's changes to /etc/logrotate.d/zarquel survive
# upgrades, and purging removes the file.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${zarquel_root}/packaging/debian/conffiles
  ${zarquel_root}/packaging/debian/postinst
  ${zarquel_root}/packaging/debian/prerm
  ${zarquel_root}/packaging/debian/postrm)
# armhf: a preinst that refuses ARMv6 CPUs, which that build cannot run on.
if(ZARQUEL_DEB_ARCHITECTURE STREQUAL "armhf")
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${zarquel_root}/packaging/debian/armhf/preinst)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${zarquel_root}/packaging/debian/changelog.cmake)
set(CPACK_ZARQUEL_CHANGELOG ${zarquel_root}/packaging/debian/changelog)
set(CPACK_ZARQUEL_IS_RELEASE ${ZARQUEL_IS_RELEASE})
set(CPACK_ZARQUEL_BUILD_COMMIT "${ZARQUEL_BUILD_COMMIT}")
set(CPACK_ZARQUEL_BUILD_DATE "${ZARQUEL_BUILD_DATE}")

include(CPack)
