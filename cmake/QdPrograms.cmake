# qd_add_programs(<prefix> [LIBS <targets...>] [LINK_OPTIONS <options...>]
#                 [INCLUDES <dirs...>])
#
# Every <prefix>_<name>.cpp in the calling directory becomes the program
# <prefix>_<name>, linked with the three libraries and LIBS: the benchmark
# and fuzz directories hold one program per file, and a new file needs no
# edit here.  A program that needs more sets, before the call,
# <prefix>_<name>_extra (more sources) and <prefix>_<name>_libs (more
# libraries, linked first).
include_guard(GLOBAL)

function(qd_add_programs prefix)
  cmake_parse_arguments(P "" "" "LIBS;LINK_OPTIONS;INCLUDES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/${prefix}_*.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src} ${${name}_extra})
    if(P_INCLUDES)
      target_include_directories(${name} PRIVATE ${P_INCLUDES})
    endif()
    target_link_libraries(${name} PRIVATE
      ${${name}_libs} qd_setup_proto qd_intl qd_base ${P_LIBS})
    if(P_LINK_OPTIONS)
      target_link_options(${name} PRIVATE ${P_LINK_OPTIONS})
    endif()
  endforeach()
endfunction()
