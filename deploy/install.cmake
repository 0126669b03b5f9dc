# Installation in the Debian layout and the .deb built from it by CPack.
#
#   cmake --install BUILD --prefix /usr      binaries, configuration, unit, docs
#   cpack --config BUILD/CPackConfig.cmake   quillmap_VERSION_ARCH.deb (scripts/package.sh)
#
# The configuration and the systemd unit have fixed places (/etc/quillmap,
# /lib/systemd/system) whatever the prefix; the unit starts /usr/bin/quillmap, so
# install with the prefix /usr (the default here) for it to work as it is.

include(GNUInstallDirs)

set(QUILLMAP_CACHE_ROOT /var/cache/quillmap)

# The installed configuration is the example with its cache moved to the service's
# cache directory, so that the two never drift apart.
set(example_config ${CMAKE_SOURCE_DIR}/config.example.toml)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${example_config})
file(READ ${example_config} example_text)
string(REPLACE "cache_dir = \"./cache\"" "cache_dir = \"${QUILLMAP_CACHE_ROOT}\""
       installed_text "${example_text}")
if(installed_text STREQUAL example_text)
  message(FATAL_ERROR "config.example.toml has no line cache_dir = \"./cache\" to point at ${QUILLMAP_CACHE_ROOT}")
endif()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/deploy/config.toml CONTENT "${installed_text}")

# The changelog of a native package (usr/share/doc/quillmap/changelog.gz): its
# latest entry must be the project's version.
set(changelog ${CMAKE_SOURCE_DIR}/deploy/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
file(STRINGS ${changelog} changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^quillmap \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "deploy/debian/changelog begins with '${changelog_top}': its first entry "
                      "must be the project's version, ${PROJECT_VERSION}")
endif()
# The manual pages carry the date of the latest entry, not of the build.
file(STRINGS ${changelog} changelog_dates REGEX "^ -- .*>  ")
list(GET changelog_dates 0 changelog_date)
string(REGEX REPLACE "^ -- .*>  " "" changelog_date "${changelog_date}")
execute_process(COMMAND date -d "${changelog_date}" +%s OUTPUT_VARIABLE QUILLMAP_RELEASE_EPOCH
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/deploy)
execute_process(COMMAND gzip -9nc ${changelog} OUTPUT_FILE ${CMAKE_BINARY_DIR}/deploy/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)

install(TARGETS quillmap quillmap-seed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Stripped (cmake --install --strip, CPack) as dh_strip strips: without the
# compiler's notes either.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program quillmap quillmap-seed)
      execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment --remove-section=.note
                              \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")
# quillmap(8) and quillmap-seed(1), from the programs themselves (deploy/man).
install(CODE "
  set(QUILLMAP_MAN_PAGES quillmap=$<TARGET_FILE:quillmap>=8 quillmap-seed=$<TARGET_FILE:quillmap-seed>=1)
  set(QUILLMAP_MAN_SOURCE ${CMAKE_SOURCE_DIR}/deploy/man)
  set(QUILLMAP_MAN_WORK ${CMAKE_BINARY_DIR}/man)
  set(QUILLMAP_MAN_DIR ${CMAKE_INSTALL_MANDIR})
  set(QUILLMAP_MAN_DATE ${QUILLMAP_RELEASE_EPOCH})
  include(${CMAKE_SOURCE_DIR}/deploy/man/install-man-pages.cmake)")
# Upstream URLs often carry a provider's key: readable by root and, once the
# package's postinst gives it the group, by the service (0640 root:quillmap).
install(FILES ${CMAKE_BINARY_DIR}/deploy/config.toml DESTINATION /etc/quillmap
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/quillmap.service ${CMAKE_SOURCE_DIR}/deploy/quillmap.socket
        DESTINATION /lib/systemd/system)
# The README and the pages it links, so that its relative links work in the copy.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB doc_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.png)
install(FILES ${doc_pages} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${example_config} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# Debian's conventions: the copyright in the machine-readable format, the
# changelog gzipped without name or time (gzip -9n), and lintian's overrides,
# each with its reason.
install(FILES ${CMAKE_SOURCE_DIR}/deploy/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/deploy/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/deploy/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME quillmap)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quillmap developers <quillmap@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "caching HTTP proxy for raster map tiles")
set(CPACK_PACKAGE_DESCRIPTION
    "quillmap answers /tiles/{layer}/{z}/{x}/{y}.png from a local cache on disk,\n"
    "refreshes stale tiles from each layer's upstream tile server, serves the\n"
    "cached copy while the upstreams are down and evicts the least recently used\n"
    "tiles to keep each layer under its size limit. quillmap-seed warms the cache\n"
    "of a running service.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (dpkg-dev) adds the shared libraries the binaries link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The admin listener's status page serves Leaflet from libjs-leaflet.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libjs-leaflet")
# https upstreams are verified against /etc/ssl/certs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
