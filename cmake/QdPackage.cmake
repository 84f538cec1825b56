# What `cmake --install` puts where, and the Debian packages CPack makes
# from it.  Two components, one package each:
#
#   setup  device-setup: the program, its window module (in the package's
#          library folder), the manual page, the desktop entry and its
#          icon, bash completion
#   sim    device-sim: the simulated devices, a tool for testing and
#          training
#
#   cmake --install build --component setup --prefix /usr/local
#   cpack --config build/CPackConfig.cmake -B build/packages
include_guard(GLOBAL)

install(FILES ${PROJECT_SOURCE_DIR}/device-setup.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT setup)
install(FILES ${PROJECT_SOURCE_DIR}/data/device-setup.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
  RENAME device-setup COMPONENT setup)
if(TARGET device-setup-gui)
  install(FILES ${PROJECT_SOURCE_DIR}/data/device-setup.desktop
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications COMPONENT setup)
  install(FILES ${PROJECT_SOURCE_DIR}/data/device-setup.svg
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps
    COMPONENT setup)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME device-setup)
set(CPACK_PACKAGE_VENDOR "Device Setup developers")
set(CPACK_PACKAGE_CONTACT "Device Setup developers <device-setup@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL setup sim)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Dependencies come from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_SETUP_PACKAGE_NAME device-setup)
set(CPACK_COMPONENT_SETUP_DESCRIPTION "first network configuration of remote management devices
Finds remote-management devices by a UDP broadcast and among the SCSI
generic nodes and queries or sets their IP configuration and super user
password, from the command line or in a small window.")
if(TARGET device-setup-gui)
  # The window was laid out for Helvetica's metrics; Liberation Sans has
  # them (fontconfig maps the name).  Nothing in the binaries says so.
  set(CPACK_DEBIAN_SETUP_PACKAGE_DEPENDS "fonts-liberation")
endif()

set(CPACK_DEBIAN_SIM_PACKAGE_NAME device-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_SIM_DESCRIPTION "simulated remote management devices for Device Setup
Answers Device Setup's broadcast protocol as one or many devices, for
tests, demonstrations and training.")

include(CPack)
