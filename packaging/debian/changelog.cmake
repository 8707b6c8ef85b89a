# Run by cpack once the package's files are staged: Debian wants a
# changelog.Debian.gz in every package's documentation directory. A release
# ships packaging/debian/changelog as it is; a build between releases puts an
# entry for its own version on top, so that the first line always names the
# version of the package it is in.
set(doc_dir "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/${CPACK_PACKAGE_NAME}")
set(version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
file(READ "${CPACK_ZARQUEL_CHANGELOG}" releases)
if(CPACK_ZARQUEL_IS_RELEASE)
  set(changelog "${releases}")
else()
  if(CPACK_ZARQUEL_BUILD_COMMIT)
    set(what "Build of commit ${CPACK_ZARQUEL_BUILD_COMMIT}")
  else()
    set(what "Build of sources of unknown commit")
  endif()
  string(REGEX MATCH "^[^ ]+ \\(([^)]+)\\)" _ "${releases}")
  set(last_release "${CMAKE_MATCH_1}")
  set(changelog "${CPACK_PACKAGE_NAME} (${version}) UNRELEASED; urgency=medium

  * ${what},
    after the release ${last_release}.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${CPACK_ZARQUEL_BUILD_DATE}

${releases}")
endif()
file(MAKE_DIRECTORY "${doc_dir}")
file(WRITE "${doc_dir}/changelog.Debian" "${changelog}")
execute_process(COMMAND gzip -9 -n -f "${doc_dir}/changelog.Debian" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not compress ${doc_dir}/changelog.Debian")
endif()
