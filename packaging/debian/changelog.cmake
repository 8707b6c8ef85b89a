# Run by cpack once the package's files are staged: Debian wants a
# changelog.Debian.gz in every package's documentation directory.
set(doc_dir "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/${CPACK_PACKAGE_NAME}")
set(version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
# SOURCE_DATE_EPOCH, when set, fixes the date for reproducible packages.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(MAKE_DIRECTORY "${doc_dir}")
file(WRITE "${doc_dir}/changelog.Debian"
"${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}, packaged by CPack from the project's sources.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}
")
execute_process(COMMAND gzip -9 -n -f "${doc_dir}/changelog.Debian" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not compress ${doc_dir}/changelog.Debian")
endif()
