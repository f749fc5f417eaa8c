# Runs at install time. The service unit and the xinetd example name the program by its absolute
# path, which is known only now: `cmake --install --prefix P` may differ from the configured prefix.
# Expects QUENVARA_PACKAGING_SOURCE, QUENVARA_PACKAGING_BINARY, QUENVARA_BINDIR and QUENVARA_DOCDIR
# (the last two as given to the build, relative to the prefix unless absolute).
foreach(dir BINDIR DOCDIR)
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
# file(INSTALL) honours DESTDIR and records the files in the install manifest.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${filled}/quenvara.service")
file(INSTALL DESTINATION "${full_DOCDIR}/examples" TYPE FILE FILES "${filled}/xinetd.quenvara")
