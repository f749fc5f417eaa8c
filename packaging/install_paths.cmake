# Runs at install time. The service unit and the xinetd example name the program by its absolute
# path, which is known only now: `cmake --install --prefix P` may differ from the configured prefix.
# Expects QUENVARA_PACKAGING_SOURCE, QUENVARA_PACKAGING_BINARY, QUENVARA_BINDIR, QUENVARA_DOCDIR,
# QUENVARA_SBINDIR and QUENVARA_SYSCONFDIR (the last four as given to the build, relative to the
# prefix unless absolute).
if(NOT IS_ABSOLUTE "${QUENVARA_SYSCONFDIR}" AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # As GNUInstallDirs has it: the configuration of a system installation is in /etc.
  set(QUENVARA_SYSCONFDIR "/${QUENVARA_SYSCONFDIR}")
endif()
foreach(dir BINDIR DOCDIR SBINDIR SYSCONFDIR)
  if(IS_ABSOLUTE "${QUENVARA_${dir}}")
    set(full_${dir} "${QUENVARA_${dir}}")
  else()
    set(full_${dir} "${CMAKE_INSTALL_PREFIX}/${QUENVARA_${dir}}")
  endif()
endforeach()
set(QUENVARA_BINDIR "${full_BINDIR}")
# One directory per destination, so that two installs running at once do not fill each other's.
string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(filled "${QUENVARA_PACKAGING_BINARY}/filled/${destination}")
configure_file("${QUENVARA_PACKAGING_SOURCE}/systemd/quenvara.service.in"
               "${filled}/quenvara.service" @ONLY)
configure_file("${QUENVARA_PACKAGING_SOURCE}/xinetd.quenvara.in" "${filled}/xinetd.quenvara" @ONLY)
configure_file("${QUENVARA_PACKAGING_SOURCE}/systemd/quenvara-backup.service.in"
               "${filled}/quenvara-backup.service" @ONLY)
# file(INSTALL) honours DESTDIR and records the files in the install manifest.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${filled}/quenvara.service" "${filled}/quenvara-backup.service")
file(INSTALL DESTINATION "${full_DOCDIR}/examples" TYPE FILE FILES "${filled}/xinetd.quenvara")

# TLS: stunnel's settings and the certificate command name the configuration directory, and the
# TLS service names both.
set(QUENVARA_TLS_CONF "${full_SYSCONFDIR}/quenvara/stunnel.conf")
set(QUENVARA_TLS_DIR "${full_SYSCONFDIR}/quenvara/tls")
configure_file("${QUENVARA_PACKAGING_SOURCE}/systemd/quenvara-tls.service.in"
               "${filled}/quenvara-tls.service" @ONLY)
configure_file("${QUENVARA_PACKAGING_SOURCE}/tls/stunnel.conf.in" "${filled}/stunnel.conf" @ONLY)
configure_file("${QUENVARA_PACKAGING_SOURCE}/tls/quenvara-tls-cert.in" "${filled}/quenvara-tls-cert"
               @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${filled}/quenvara-tls.service")
file(INSTALL DESTINATION "${full_SYSCONFDIR}/quenvara" TYPE FILE FILES "${filled}/stunnel.conf")
file(INSTALL DESTINATION "${full_SBINDIR}" TYPE PROGRAM FILES "${filled}/quenvara-tls-cert")
