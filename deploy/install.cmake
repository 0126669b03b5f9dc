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

install(TARGETS quillmap quillmap-seed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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
