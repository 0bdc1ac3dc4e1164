# The Debian package: `cpack -G DEB` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr makes quendal_<version>_amd64.deb of both
# components (cmake/QuendalInstall.cmake), with the package's documents, the
# settings file as a conffile and the maintainer scripts of packaging/debian/.
set(QUENDAL_DEB_MAINTAINER "Quendal developers <quendal@quendal.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

# The documents Debian keeps with a package, compressed as it keeps them.
set(deb_stage ${CMAKE_BINARY_DIR}/debian-stage)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${deb_stage}/changelog @ONLY)
add_custom_command(OUTPUT ${deb_stage}/changelog.gz ${deb_stage}/quendal.1.gz
  COMMAND gzip -9nc ${deb_stage}/changelog > ${deb_stage}/changelog.gz
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/quendal.1 > ${deb_stage}/quendal.1.gz
  DEPENDS ${deb_stage}/changelog ${PROJECT_SOURCE_DIR}/packaging/quendal.1
  COMMENT "Compressing the package's changelog and manual page")
add_custom_target(quendal_package_docs ALL
  DEPENDS ${deb_stage}/changelog.gz ${deb_stage}/quendal.1.gz)
set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/quendal)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${deb_stage}/changelog.gz
        DESTINATION ${docdir} COMPONENT host)
install(FILES ${deb_stage}/quendal.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT host)

# The settings file under the prefix /usr (cmake/QuendalInstall.cmake puts
# it in /etc there) is a conffile: an upgrade keeps the administrator's edits.
file(WRITE ${deb_stage}/conffiles "/etc/quendal/quendal.toml\n")
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${script} ${deb_stage}/${script}
                 COPYONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                 GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quendal)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Quendal developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "soft-PLC run-time library, host toolkit and service")
# The synopsis line is the summary above; this is the text under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quendal.so runs one compiled control program (cycle thread, retained
values, debugger, log rings, Python blocks) for a host that loads it by
path.  The package holds the library with its C header, CMake and
pkg-config files; the Python host toolkit with the quendal command; and
the service quendal serve, which holds the PLC and serves it over Modbus
TCP, HTTP (operator page, API, metrics), MQTT and OPC UA (node-opcua on
Node.js, its modules in the package), with its settings in
/etc/quendal/quendal.toml and the systemd unit quendal.service.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUENDAL_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The library's own dependencies from dpkg-shlibdeps; the host's are the
# system interpreter and the Debian packages of the service's libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.11), python3-aiohttp, python3-pymodbus, python3-serial, python3-serial-asyncio, python3-paho-mqtt, python3-prometheus-client, python3-protobuf, nodejs (>= 20)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${deb_stage}/conffiles;${deb_stage}/postinst;${deb_stage}/prerm;${deb_stage}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Files outside the prefix (/etc, /lib/systemd/system) need the install to
# run with DESTDIR and the package's own prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_MONOLITHIC_INSTALL ON)
include(CPack)
