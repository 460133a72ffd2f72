# The Debian package (`cpack -G DEB` in the build directory, or scripts/package.sh).
#
# Everything installs below /usr/quovantix/halvane, except the man pages and the
# package's documentation under /usr/share. The unit file is not shipped: it is
# written by `ordanix install`, for the path the program finds itself at.
set(ORDANIX_PKG_ROOT "quovantix/halvane")  # below CPACK_PACKAGING_INSTALL_PREFIX
set(ORDANIX_PKG_PREFIX "/usr")
set(_pkg_src ${CMAKE_SOURCE_DIR}/packaging)
set(_pkg_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_pkg_out})

# The example configuration, written from the key list by a program of its own.
# The same program writes vokt.toml(5).
add_executable(vokt_example ${CMAKE_SOURCE_DIR}/tools/vokt_example.cpp ${CMAKE_SOURCE_DIR}/tools/vokt_man.cpp)
target_link_libraries(vokt_example PRIVATE ordanix_config fmt::fmt)
set_target_properties(vokt_example PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
add_custom_command(OUTPUT ${_pkg_out}/vokt.toml ${_pkg_out}/vokt.toml.5
  COMMAND vokt_example ${_pkg_out}/vokt.toml ${_pkg_out}/vokt.toml.5
  DEPENDS vokt_example
  COMMENT "Writing the example vokt.toml and vokt.toml(5) from the key list")
add_custom_command(OUTPUT ${_pkg_out}/vokt.toml.5.gz
  COMMAND gzip -9 -n -c ${_pkg_out}/vokt.toml.5 > ${_pkg_out}/vokt.toml.5.gz
  DEPENDS ${_pkg_out}/vokt.toml.5
  VERBATIM)

# Man pages and the Debian changelog, compressed as Debian wants them: best
# compression, no name or time stamp in the header (reproducible).
set(_gz_outputs)
foreach(page ordanix.8 ordanix-passwd.8 ordanix-api.7 dbknob.1 changelog.Debian)
  add_custom_command(OUTPUT ${_pkg_out}/${page}.gz
    COMMAND gzip -9 -n -c ${_pkg_src}/${page} > ${_pkg_out}/${page}.gz
    DEPENDS ${_pkg_src}/${page}
    VERBATIM)
  list(APPEND _gz_outputs ${_pkg_out}/${page}.gz)
endforeach()
add_custom_target(ordanix_package_files ALL DEPENDS ${_pkg_out}/vokt.toml ${_pkg_out}/vokt.toml.5.gz ${_gz_outputs})

install(TARGETS ordanix ordanix-passwd dbknob RUNTIME DESTINATION ${ORDANIX_PKG_ROOT}/bin)
install(TARGETS ordanix_daemon LIBRARY DESTINATION ${ORDANIX_PKG_ROOT}/lib)
# Not world-readable: the operator puts the installation secrets into it.
install(FILES ${_pkg_out}/vokt.toml DESTINATION ${ORDANIX_PKG_ROOT}/etc
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
# Empty directories the daemon writes into (its log files are private).
install(FILES ${_pkg_src}/ordanix-alerts.yml DESTINATION ${ORDANIX_PKG_ROOT}/etc PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY DESTINATION ${ORDANIX_PKG_ROOT}/logs)
install(DIRECTORY DESTINATION ${ORDANIX_PKG_ROOT}/archivedir)
install(FILES ${_pkg_out}/ordanix.8.gz ${_pkg_out}/ordanix-passwd.8.gz DESTINATION share/man/man8)
install(FILES ${_pkg_out}/ordanix-api.7.gz DESTINATION share/man/man7)
install(FILES ${_pkg_out}/vokt.toml.5.gz DESTINATION share/man/man5)
install(FILES ${_pkg_out}/dbknob.1.gz DESTINATION share/man/man1)
install(FILES ${_pkg_src}/copyright ${_pkg_out}/changelog.Debian.gz DESTINATION share/doc/ordanix)
# The tree's conffile lies below /usr by design; the override says why.
install(FILES ${_pkg_src}/lintian-overrides DESTINATION share/lintian/overrides RENAME ordanix)

# An upgrade keeps the operator's edits of the configuration.
file(WRITE ${_pkg_out}/conffiles "${ORDANIX_PKG_PREFIX}/${ORDANIX_PKG_ROOT}/etc/vokt.toml\n")

# The programs on PATH: relative links into the directories of their man sections.
# The daemon resolves its own path, so its unit and defaults still name the tree.
set(_pkg_links ${_pkg_out}/links)
file(MAKE_DIRECTORY ${_pkg_links}/sbin ${_pkg_links}/bin)
foreach(link "sbin/ordanix" "bin/dbknob")
  get_filename_component(_prog ${link} NAME)
  file(CREATE_LINK ../${ORDANIX_PKG_ROOT}/bin/${_prog} ${_pkg_links}/${link} SYMBOLIC)
endforeach()
install(FILES ${_pkg_links}/sbin/ordanix DESTINATION sbin)
install(FILES ${_pkg_links}/bin/dbknob DESTINATION bin)

# Maintainer scripts: reload systemd, stop before removal, restart after an
# upgrade, and on purge remove the unit `ordanix install` wrote and the logs.
set(_pkg_scripts)
foreach(script postinst prerm postrm)
  list(APPEND _pkg_scripts ${_pkg_src}/maintainer/${script})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ordanix)
set(CPACK_PACKAGE_VENDOR "ordanix developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control-centre daemon of the web management console")
set(CPACK_PACKAGE_DESCRIPTION
  "ordanix runs beside the PHP web management console of a data-protection\n"
  "platform. It drives the console's periodic PHP jobs for every tenant, keeps\n"
  "node and rule states current in the console's database, pushes a health\n"
  "summary to Prometheus Pushgateways, exports metrics and serves a small REST\n"
  "API. The package also holds dbknob, which recommends PostgreSQL settings and\n"
  "writes them into postgresql.conf.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${ORDANIX_PKG_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(ORDANIX_PACKAGE_MAINTAINER "ordanix developers <ordanix@example.org>" CACHE STRING
  "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORDANIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps must not look for our private body among the system's libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_pkg_out}/conffiles ${_pkg_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
