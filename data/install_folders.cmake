# Folder modes of an install, run by the install rules (data/CMakeLists.txt)
# at install time. Every folder the install makes or puts a file in is 0755
# whatever the installer's umask: users run the programs from there, and the
# root service runs its helpers from libexec/fernlock, so no one else may
# write there. Folders above the prefix that were there before keep their
# mode; those the install makes get 0755 too.
cmake_policy(VERSION 3.25)
set(FL_DIR_MODE OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Makes dir and every missing folder above it, each 0755.
function(fl_make_dir dir)
  if(IS_DIRECTORY "${dir}")
    return()
  endif()
  get_filename_component(parent "${dir}" DIRECTORY)
  if(NOT parent STREQUAL dir)
    fl_make_dir("${parent}")
  endif()
  file(MAKE_DIRECTORY "${dir}")
  file(CHMOD "${dir}" DIRECTORY_PERMISSIONS ${FL_DIR_MODE})
endfunction()

# Sets to 0755 each top given (below DESTDIR) and every folder between it
# and a file installed so far.
function(fl_open_dirs)
  set(done "")
  set(tops "")
  foreach(top IN LISTS ARGN)
    string(REGEX REPLACE "(.)/+$" "\\1" top "${top}")  # a prefix given as /opt/X/
    list(APPEND tops "${top}")
  endforeach()
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    foreach(top IN LISTS tops)
      string(FIND "${file}" "${top}/" at)
      if(NOT at EQUAL 0)
        continue()
      endif()
      get_filename_component(dir "${file}" DIRECTORY)
      while(NOT dir IN_LIST done)
        list(APPEND done "${dir}")
        file(CHMOD "$ENV{DESTDIR}${dir}" DIRECTORY_PERMISSIONS ${FL_DIR_MODE})
        if(dir STREQUAL top)
          break()
        endif()
        get_filename_component(dir "${dir}" DIRECTORY)
      endwhile()
      break()
    endforeach()
  endforeach()
endfunction()
