# Finds the FLTK 1.3 toolkit for the window module and its tests, and
# defines the imported target qd::fltk when the headers and the shared
# library are both there.
#
# Debian's FLTK CMake package is not used: it declares every FLTK program
# (fluid, fltk-options) as an imported target and fails the configure step
# when one of them is not installed, although the window needs only the
# library.  libfltk.so carries its own dependencies (X11, Xft, fontconfig),
# so the library and its headers are all a consumer links and includes.
#
# Sets QD_FLTK_FOUND.  Absent or broken FLTK is not an error: the caller
# builds without the window and says so.
include_guard(GLOBAL)

find_path(QD_FLTK_INCLUDE_DIR FL/Fl.H PATH_SUFFIXES fltk)
find_library(QD_FLTK_LIBRARY NAMES fltk)
set(QD_FLTK_FOUND FALSE)
if(QD_FLTK_INCLUDE_DIR AND QD_FLTK_LIBRARY)
  # A header without its library (or a library from another version) shows
  # only at link time; try both together now, so the configure step can
  # still leave the window out.
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_INCLUDES ${QD_FLTK_INCLUDE_DIR})
  set(CMAKE_REQUIRED_LIBRARIES ${QD_FLTK_LIBRARY})
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("
    #include <FL/Fl.H>
    #include <FL/Fl_Window.H>
    int main() { Fl_Window w(10, 10); return Fl::version() > 0 ? 0 : 1; }"
    QD_FLTK_LINKS)
  unset(CMAKE_REQUIRED_INCLUDES)
  unset(CMAKE_REQUIRED_LIBRARIES)
  unset(CMAKE_REQUIRED_QUIET)
  if(QD_FLTK_LINKS)
    set(QD_FLTK_FOUND TRUE)
    if(NOT TARGET qd::fltk)
      add_library(qd::fltk UNKNOWN IMPORTED GLOBAL)
      set_target_properties(qd::fltk PROPERTIES
        IMPORTED_LOCATION "${QD_FLTK_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${QD_FLTK_INCLUDE_DIR}")
    endif()
  endif()
endif()
