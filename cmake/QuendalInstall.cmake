# What `cmake --install` puts where (GNUInstallDirs), in two components:
#   library  Quendal.so in <libdir>/quendal/ (hosts load it by path, as a
#            plug-in) with the debug rows file and the host's native
#            collector quendal_collector.so beside it, quendal.h, the CMake
#            package Quendal (target Quendal::Quendal) and quendal.pc;
#   host     the Python host package, the quendal command, the service's
#            settings (/etc/quendal/quendal.toml under the prefix /usr, else
#            <prefix>/etc/quendal/) and its systemd unit.
# Files that name the prefix are written when they are installed, so that
# `cmake --install BUILD --prefix P` gives files that name P.  The Debian
# package of both components is set up at the end (QuendalPackage.cmake).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUENDAL_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/quendal)
set(QUENDAL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quendal)
set(QUENDAL_INSTALL_PYTHONDIR lib/python3/dist-packages CACHE STRING
    "Where the host's Python package goes, under the prefix (Debian's system interpreter reads it there)")
set(QUENDAL_INSTALL_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Interpreter of the installed quendal command (the service needs Debian's python3-aiohttp and friends)")

# ---- library ------------------------------------------------------------------------

target_include_directories(Quendal INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS Quendal EXPORT QuendalTargets
        LIBRARY DESTINATION ${QUENDAL_INSTALL_PLUGINDIR} COMPONENT library)
install(FILES ${CMAKE_BINARY_DIR}/debug_rows.inc
        DESTINATION ${QUENDAL_INSTALL_PLUGINDIR} COMPONENT library)
install(FILES ${PROJECT_SOURCE_DIR}/include/quendal.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT library)
# The host's native snapshot collector (host/native) goes beside the library,
# where the toolkit looks for it first, with every install of the library
# (a venv's too); it is host code and exports nothing of the library's.
if(TARGET quendal_collector)
  install(TARGETS quendal_collector
          LIBRARY DESTINATION ${QUENDAL_INSTALL_PLUGINDIR} COMPONENT library)
endif()

install(EXPORT QuendalTargets NAMESPACE Quendal:: DESTINATION ${QUENDAL_INSTALL_CMAKEDIR}
        COMPONENT library)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuendalConfig.cmake.in
  ${CMAKE_BINARY_DIR}/QuendalConfig.cmake
  INSTALL_DESTINATION ${QUENDAL_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR QUENDAL_INSTALL_PLUGINDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QuendalConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QuendalConfig.cmake ${CMAKE_BINARY_DIR}/QuendalConfigVersion.cmake
        DESTINATION ${QUENDAL_INSTALL_CMAKEDIR} COMPONENT library)

# The directories of one install, known only when it runs (--prefix), as
# variables of the install script.
file(RELATIVE_PATH QUENDAL_BIN_TO_PYTHON /p/${CMAKE_INSTALL_BINDIR} /p/${QUENDAL_INSTALL_PYTHONDIR})
set(install_dirs "
  cmake_policy(VERSION 3.20)
  set(PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  # Under the prefix /usr the configuration is in /etc and the units are
  # where Debian 12 keeps the packages' units.
  if(PREFIX STREQUAL \"/usr\")
    set(SYSCONFDIR /etc)
    set(UNITDIR /lib/systemd/system)
  else()
    set(SYSCONFDIR \"\${PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
    set(UNITDIR \"\${PREFIX}/lib/systemd/system\")
  endif()
  set(REL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(REL_PLUGINDIR \"${QUENDAL_INSTALL_PLUGINDIR}\")
  set(REL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(LIBDIR \"\${PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
  set(PLUGINDIR \"\${PREFIX}/${QUENDAL_INSTALL_PLUGINDIR}\")
  set(INCLUDEDIR \"\${PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}\")
  set(BINDIR \"\${PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(STATEDIR /var/lib/quendal)
  set(PYTHON \"${QUENDAL_INSTALL_PYTHON}\")
  set(BIN_TO_PYTHON \"${QUENDAL_BIN_TO_PYTHON}\")
  set(VERSION \"${PROJECT_VERSION}\")
  string(MD5 install_key \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
")
foreach(component library host)
  install(CODE "${install_dirs}" COMPONENT ${component})
endforeach()

# A file made from a template as it is installed, with the variables above;
# DEST may name them too (@SYSCONFDIR@/quendal).
function(quendal_install_configured template dest component)
  cmake_parse_arguments(A "PROGRAM" "" "" ${ARGN})
  get_filename_component(name ${template} NAME_WE)
  get_filename_component(ext ${template} EXT)
  string(REGEX REPLACE "\\.in$" "" ext "${ext}")
  # Staged in a directory of this install's own (installs into two prefixes
  # from one build may run at once: cpack beside cmake --install).
  set(staged "${CMAKE_BINARY_DIR}/install-staged/\${install_key}/${name}${ext}")
  set(perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(A_PROGRAM)
    list(APPEND perms OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
  endif()
  string(REPLACE ";" " " perms "${perms}")
  install(CODE "
    configure_file(\"${template}\" \"${staged}\" @ONLY)
    string(CONFIGURE \"${dest}\" dest @ONLY)
    file(INSTALL DESTINATION \"\${dest}\" TYPE FILE PERMISSIONS ${perms} FILES \"${staged}\")
  " COMPONENT ${component})
endfunction()

quendal_install_configured(${PROJECT_SOURCE_DIR}/cmake/quendal.pc.in @LIBDIR@/pkgconfig library)

# ---- host -----------------------------------------------------------------------------

# The Python package as it is in the tree, with its version written in; of
# the web page's node_modules only the chart library's built files and its
# licence.
set(host_package ${PROJECT_SOURCE_DIR}/host/quendal)
install(DIRECTORY ${host_package} DESTINATION ${QUENDAL_INSTALL_PYTHONDIR} COMPONENT host
        PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE PATTERN node_modules EXCLUDE
        PATTERN package-lock.json EXCLUDE PATTERN .npmrc EXCLUDE)
set(uplot ${host_package}/service/http/web/node_modules/uplot)
install(DIRECTORY ${uplot}/dist DESTINATION ${QUENDAL_INSTALL_PYTHONDIR}/quendal/service/http/web/node_modules/uplot
        COMPONENT host OPTIONAL)
install(FILES ${uplot}/LICENSE ${uplot}/package.json
        DESTINATION ${QUENDAL_INSTALL_PYTHONDIR}/quendal/service/http/web/node_modules/uplot
        COMPONENT host OPTIONAL)
# The OPC UA front-end's Node modules (scripts/opcua-deps.sh), what Node
# runs of them: no TypeScript sources, declarations, source maps or
# documents, nor their command-line tools and stubs.
install(DIRECTORY ${host_package}/service/opcua/node/node_modules
        DESTINATION ${QUENDAL_INSTALL_PYTHONDIR}/quendal/service/opcua/node COMPONENT host OPTIONAL
        PATTERN "*.ts" EXCLUDE PATTERN "*.mts" EXCLUDE PATTERN "*.cts" EXCLUDE
        PATTERN "*.map" EXCLUDE PATTERN "*.md" EXCLUDE PATTERN "*.markdown" EXCLUDE
        PATTERN ".bin" EXCLUDE PATTERN "tsconfig*.json" EXCLUDE PATTERN ".npmignore" EXCLUDE
        PATTERN ".eslintrc*" EXCLUDE PATTERN ".prettierrc*" EXCLUDE PATTERN ".github" EXCLUDE
        PATTERN ".package-lock.json" EXCLUDE
        REGEX "/(hexy|semver|sshpk|node-opcua-address-space)/bin/" EXCLUDE
        REGEX "/multicast-dns/cli\\.js$" EXCLUDE
        REGEX "/node-opcua-pki/dist/bin/(pki|install_prerequisite)\\.js$" EXCLUDE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/_version.py.in ${CMAKE_BINARY_DIR}/_version.py @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/_version.py DESTINATION ${QUENDAL_INSTALL_PYTHONDIR}/quendal
        COMPONENT host)

# The command finds the package relative to itself, so that an install
# under any prefix, or a package's files unpacked anywhere, run as they lie.
quendal_install_configured(${PROJECT_SOURCE_DIR}/packaging/quendal.in @BINDIR@ host PROGRAM)
quendal_install_configured(${PROJECT_SOURCE_DIR}/packaging/quendal.toml.in @SYSCONFDIR@/quendal host)
quendal_install_configured(${PROJECT_SOURCE_DIR}/packaging/quendal.service.in @UNITDIR@ host)

# ---- the Debian package ---------------------------------------------------------------
include(${PROJECT_SOURCE_DIR}/cmake/QuendalPackage.cmake)
