# What a release holds, and how its packages are made (scripts/release.sh
# drives it): install() rules for the plug-in and its documents, the Debian
# package through CPack, and the archives (.zip for Windows, .tar.gz for
# Linux) through scripts/pack-archive.py, which writes sorted entries with
# fixed times and owners: CPack's own archive generators take the entries in
# the order the file system lists them.
#
# Every name below takes the version from project(): the archives, the
# package, and (checked by a test) docs/host-protocol.openrpc.json.

set(HNT_PACKAGE halvern-nextcloud-talk)
set(HNT_DOCS README.md LICENSE THIRD-PARTY-NOTICES.txt)
set(HNT_PROTOCOL_DOCS docs/host-integration.md docs/host-protocol.openrpc.json)
list(TRANSFORM HNT_DOCS PREPEND ${PROJECT_SOURCE_DIR}/)
list(TRANSFORM HNT_PROTOCOL_DOCS PREPEND ${PROJECT_SOURCE_DIR}/)
# Folders get the same mode whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # One folder: the .exe beside its documents.
  set(HNT_ARCHIVE ${HNT_PACKAGE}-${PROJECT_VERSION}-windows-x64)
  set(HNT_ARCHIVE_FORMAT zip)
  install(TARGETS halvern-nextcloud-talk RUNTIME DESTINATION .)
  install(FILES ${HNT_DOCS} DESTINATION .)
  install(FILES ${HNT_PROTOCOL_DOCS} DESTINATION docs)
else()
  # The layout of an installed Debian package, also inside the .tar.gz.
  set(HNT_ARCHIVE ${HNT_PACKAGE}-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  set(HNT_ARCHIVE_FORMAT tar.gz)
  set(HNT_DOC_DIR share/doc/${HNT_PACKAGE})
  install(TARGETS halvern-nextcloud-talk RUNTIME DESTINATION bin)
  install(FILES ${HNT_DOCS} DESTINATION ${HNT_DOC_DIR})
  install(FILES ${HNT_PROTOCOL_DOCS} DESTINATION ${HNT_DOC_DIR}/docs)
endif()

# The archive: what install() puts under a folder of the archive's name,
# with the binaries stripped. Builds the plug-in only.
set(HNT_ARCHIVE_STAGE ${CMAKE_BINARY_DIR}/archive-stage)
add_custom_target(release-archive
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${HNT_ARCHIVE_STAGE}
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${HNT_ARCHIVE_STAGE}/${HNT_ARCHIVE} --strip
  COMMAND ${HNT_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/pack-archive.py
          ${HNT_ARCHIVE_STAGE} ${CMAKE_BINARY_DIR}/${HNT_ARCHIVE}.${HNT_ARCHIVE_FORMAT}
  DEPENDS halvern-nextcloud-talk
  VERBATIM)

# The Debian package (Linux): cpack -G DEB in the build folder, after the
# plug-in is built. CMAKE_SKIP_INSTALL_ALL_DEPENDENCY keeps cpack from
# building the tests first; the release build sets it.
set(CPACK_PACKAGE_NAME ${HNT_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Halvern Nextcloud Talk")
set(HNT_PACKAGE_CONTACT "Halvern Nextcloud Talk maintainers <maintainers@halvern.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${HNT_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Nextcloud Talk plug-in for Halvern")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Links the desktop application Halvern to a Nextcloud account and creates\n"
  "public Nextcloud Talk conversations for it. Halvern starts it and speaks\n"
  "JSON-RPC 2.0 with it over standard input and output.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# libc, libstdc++, libgcc and libsodium from the binary's own links. libcurl
# is opened at run time (src/curlapi), so the linker records nothing for it:
# 7.85.0 brought CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR, the
# newest of what the plug-in uses.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

# THIRD-PARTY-NOTICES.txt names every component; on Windows also every file
# the linker took into the .exe (its map, written beside it).
if(WIN32)
  target_link_options(halvern-nextcloud-talk PRIVATE
    "-Wl,-Map=$<TARGET_FILE_DIR:halvern-nextcloud-talk>/halvern-nextcloud-talk.map")
  add_test(NAME third_party_notices
    COMMAND ${HNT_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/third-party-notices.py
            --check ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt
            --link-map $<TARGET_FILE_DIR:halvern-nextcloud-talk>/halvern-nextcloud-talk.map
            --build-dir ${CMAKE_BINARY_DIR} --deps ${HNT_WIN_DEPS})
else()
  add_test(NAME third_party_notices
    COMMAND ${HNT_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/third-party-notices.py
            --check ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt)
endif()
