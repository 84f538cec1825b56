# What `cmake --install` puts where, and the Debian packages CPack makes
# from it.  Two components, one package each:
#
#   setup  device-setup: the program, its window module (in the package's
#          library folder), the manual page, the desktop entry and its
#          icon, bash completion, the Wireshark dissector of the setup
#          datagram, the script contract and the Ansible collection's
#          guide
#   sim    device-sim: the simulated devices and their manual page, a tool
#          for testing and training
#
#   cmake --install build --component setup --prefix /usr/local
#   scripts/package.sh      (the packages, built as Debian builds its own)
include_guard(GLOBAL)

# Manual pages and the changelog are installed compressed (gzip -9n: no
# name, no time stamp, so the same source gives the same bytes).
set(qd_pkg_dir ${CMAKE_BINARY_DIR}/package)
function(qd_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" gzip ${source} ${output}
    DEPENDS ${source} VERBATIM)
endfunction()
qd_gzip(${PROJECT_SOURCE_DIR}/device-setup.1 ${qd_pkg_dir}/device-setup.1.gz)
qd_gzip(${PROJECT_SOURCE_DIR}/tools/device-sim.1 ${qd_pkg_dir}/device-sim.1.gz)
qd_gzip(${PROJECT_SOURCE_DIR}/data/device-setup-wire.8
  ${qd_pkg_dir}/device-setup-wire.8.gz)
qd_gzip(${PROJECT_SOURCE_DIR}/cmake/debian/changelog
  ${qd_pkg_dir}/changelog.Debian.gz)
add_custom_target(qd_package_files ALL DEPENDS ${qd_pkg_dir}/device-setup.1.gz
  ${qd_pkg_dir}/device-sim.1.gz ${qd_pkg_dir}/device-setup-wire.8.gz
  ${qd_pkg_dir}/changelog.Debian.gz)

install(FILES ${qd_pkg_dir}/device-setup.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT setup)
install(FILES ${qd_pkg_dir}/device-sim.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
# The administrator's switch for the wire receive path of ordinary users
# (off until used; the package's postinst only keeps a choice made).
install(PROGRAMS ${PROJECT_SOURCE_DIR}/data/device-setup-wire
  DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT setup)
install(FILES ${qd_pkg_dir}/device-setup-wire.8.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT setup)
# The manual page sends script writers to the script contract, and the
# collection's guide is how a site host's administrator finds the
# collection: both are read where the package is installed.
install(FILES ${PROJECT_SOURCE_DIR}/docs/scripting.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/device-setup COMPONENT setup)
install(FILES
  ${PROJECT_SOURCE_DIR}/ansible/collections/ansible_collections/qd/device_setup/README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/device-setup
  RENAME ansible-collection.md COMPONENT setup)
# The Ansible collection where Ansible looks for collections without being
# told (its default collections path ends in /usr/share/ansible/collections):
# a play on the site host runs right after the package is installed.  What
# Ansible loads, and the collection's own guide; its tests and changelog
# sources stay in the checkout.
set(qd_collection ${PROJECT_SOURCE_DIR}/ansible/collections/ansible_collections/qd/device_setup)
install(DIRECTORY ${qd_collection}/plugins ${qd_collection}/meta
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/ansible/collections/ansible_collections/qd/device_setup
  COMPONENT setup
  FILES_MATCHING PATTERN "*.py" PATTERN "*.yml"
  PATTERN "__pycache__" EXCLUDE)
install(FILES ${qd_collection}/galaxy.yml ${qd_collection}/README.md
  ${qd_collection}/CHANGELOG.rst
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/ansible/collections/ansible_collections/qd/device_setup
  COMPONENT setup)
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

# The Wireshark dissector goes where Debian's Wireshark loads Lua plugins
# by itself (`tshark -G folders`, "Global Lua Plugins"): the multiarch
# library folder, whatever the build's own library folder is.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(qd_wireshark_default lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
else()
  set(qd_wireshark_default ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)
endif()
set(QD_WIRESHARK_PLUGIN_DIR ${qd_wireshark_default} CACHE STRING
  "Where the Wireshark dissector is installed, relative to the prefix")
install(FILES ${PROJECT_SOURCE_DIR}/data/device-setup.lua
  DESTINATION ${QD_WIRESHARK_PLUGIN_DIR} COMPONENT setup)

# Each package's copyright and changelog (one source, two packages), and
# its lintian overrides: only for tags that are no fault here, each with
# its reason in the file.
foreach(component_package setup:device-setup sim:device-sim)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
    ${qd_pkg_dir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/${package}.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME ${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME device-setup)
set(CPACK_PACKAGE_VENDOR "Device Setup developers")
set(CPACK_PACKAGE_CONTACT "Device Setup developers <device-setup@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian revision: the packaging changes without a new program version.
# cmake/debian/changelog's first entry names this version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog qd_changelog_top
  LIMIT_COUNT 1)
if(NOT qd_changelog_top MATCHES
    "^device-setup \\(${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}\\) ")
  message(WARNING "cmake/debian/changelog has no entry for the package version "
    "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE} at its top")
endif()
# Both packages come from one source, whose changelog they carry.
set(CPACK_DEBIAN_PACKAGE_SOURCE device-setup)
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
# setcap for device-setup-wire and the postinst; without it the switch
# says what to install.  bash-completion loads the completion the package
# installs; ansible-core runs the collection it carries.  Neither is
# needed by the program itself.
set(CPACK_DEBIAN_SETUP_PACKAGE_RECOMMENDS "libcap2-bin, bash-completion")
set(CPACK_DEBIAN_SETUP_PACKAGE_SUGGESTS "ansible-core | ansible")
# postinst: gives an upgraded program its capability again, only when the
# administrator opted in; postrm: a purge forgets that choice.
set(CPACK_DEBIAN_SETUP_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
  ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_SETUP_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
if(TARGET device-setup-gui)
  # The window was laid out for Helvetica's metrics; Liberation Sans has
  # them (fontconfig maps the name).  Nothing in the binaries says so.
  set(CPACK_DEBIAN_SETUP_PACKAGE_DEPENDS "fonts-liberation")
  # The window in Japanese or Chinese needs a face with their glyphs,
  # found through fontconfig (Noto Sans CJK JP or SC); without one those
  # texts show as boxes, every other language is drawn as before.
  string(APPEND CPACK_DEBIAN_SETUP_PACKAGE_RECOMMENDS ", fonts-noto-cjk")
endif()

set(CPACK_DEBIAN_SIM_PACKAGE_NAME device-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_SIM_DESCRIPTION "simulated remote management devices for Device Setup
Answers Device Setup's broadcast protocol as one or many devices, for
tests, demonstrations and training.")

include(CPack)
