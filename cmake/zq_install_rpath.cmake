# SPDX-License-Identifier: MIT
# zq_install_rpath(OUT): the RUNPATH for installed programs.  None when the
# library directory is one the loader searches anyway (a system prefix,
# where distributions forbid one); otherwise the library directory relative
# to the programs', so an install under any prefix runs without
# LD_LIBRARY_PATH.  Decided by the prefix given when configuring.
function(zq_install_rpath out)
  set(system_dirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES})
  # Debian's multiarch directories, e.g. /usr/lib/x86_64-linux-gnu.
  if(CMAKE_LIBRARY_ARCHITECTURE)
    foreach(dir ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES})
      list(APPEND system_dirs "${dir}/${CMAKE_LIBRARY_ARCHITECTURE}")
    endforeach()
  endif()
  get_filename_component(libdir "${CMAKE_INSTALL_FULL_LIBDIR}" ABSOLUTE)
  if(libdir IN_LIST system_dirs)
    set(${out} "" PARENT_SCOPE)
  elseif(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(${out} "${libdir}" PARENT_SCOPE)
  else()
    file(RELATIVE_PATH bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${libdir}")
    set(${out} "$ORIGIN/${bin_to_lib}" PARENT_SCOPE)
  endif()
endfunction()
