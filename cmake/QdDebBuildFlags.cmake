# Debian's compiler and linker flags for the binaries that go into the
# packages (QD_DEB_BUILDFLAGS, which scripts/package.sh turns on): what
# dpkg-buildflags gives - stack protector, _FORTIFY_SOURCE, format checks,
# RELRO - as Debian builds its own packages.  DEB_BUILD_MAINT_OPTIONS in
# the environment changes them as it does for dpkg-buildflags.  They come
# before CMake's flags of the build type.  Developer builds keep CMake's
# own flags.
include_guard(GLOBAL)

find_program(QD_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT QD_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "QD_DEB_BUILDFLAGS needs dpkg-buildflags (Debian: dpkg-dev)")
endif()
foreach(flags CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  # Run in the source folder: dpkg-buildflags maps the current folder to
  # "." (-ffile-prefix-map), so no build path ends up in the binaries.
  execute_process(COMMAND ${QD_DPKG_BUILDFLAGS} --get ${flags}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE qd_deb_${flags} OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${flags} failed")
  endif()
endforeach()
string(APPEND CMAKE_C_FLAGS " ${qd_deb_CPPFLAGS} ${qd_deb_CFLAGS}")
string(APPEND CMAKE_CXX_FLAGS " ${qd_deb_CPPFLAGS} ${qd_deb_CXXFLAGS}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${qd_deb_LDFLAGS}")
endforeach()
message(STATUS "Debian build flags: ${qd_deb_CPPFLAGS} ${qd_deb_CXXFLAGS} ${qd_deb_LDFLAGS}")
