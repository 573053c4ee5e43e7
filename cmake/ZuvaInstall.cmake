# Installation and the Debian package, included at the end of the top
# folder once every subsystem has made its targets.
#
# The installed program folder <prefix>/bin is laid out as the build tree's
# bin/: every program, plug-in (.zba, .zbd) and shared library of the suite
# beside each other, the account file in bin/sysusers.d and the unit
# template in bin/systemd. The server finds its plug-ins below its own
# folder and the programs find the suite's libraries through the rpath
# $ORIGIN, so the folder may lie anywhere. The schema of the modules'
# tables goes to <prefix>/share/schema, the polkit action to
# /usr/share/polkit-1/actions (see watch/CMakeLists.txt).
#
# What is built only for the tests, benchmarks and simulators stays out:
# targets of sim/, bench/, fuzz/, testsupport/ and of tests folders, test
# programs, plug-ins built outside bin/ and targets marked with
# zuva_build_only. Every other program, plug-in and shared library is
# installed, so a new one needs no edit here. The list of what stays out is
# written to <build>/install-build-only.txt for the install test, which
# holds every file of bin/ to one of the two.

set(_zuva_build_only_folders sim bench fuzz testsupport)

function(_zuva_all_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _zuva_all_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# TRUE when the target is part of what a site runs.
function(_zuva_installed target out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|MODULE_LIBRARY|SHARED_LIBRARY)$")
    return()
  endif()
  get_target_property(only ${target} ZUVA_BUILD_ONLY)
  get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
  if(only OR excluded)
    return()
  endif()
  foreach(prop RUNTIME_OUTPUT_DIRECTORY LIBRARY_OUTPUT_DIRECTORY)
    get_target_property(outdir ${target} ${prop})
    if(outdir AND NOT outdir STREQUAL ZUVA_BIN_DIR)
      return()
    endif()
  endforeach()
  get_target_property(srcdir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${srcdir})
  string(REGEX MATCH "^[^/]+" top "${rel}")
  if(top IN_LIST _zuva_build_only_folders OR "/${rel}/" MATCHES "/tests/")
    return()
  endif()
  # A target made in a layer folder from a tests folder's sources (a stub
  # plug-in of one test) is the test's.
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    if(IS_ABSOLUTE "${src}")
      file(RELATIVE_PATH src ${CMAKE_SOURCE_DIR} ${src})
    else()
      set(src "${rel}/${src}")
    endif()
    if("/${src}" MATCHES "/tests/")
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# The default prefix is /opt/zuvabox; a build tree configured before kept
# CMake's /usr/local in its cache, which is replaced once.
set(ZUVA_DEFAULT_PREFIX /opt/zuvabox)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR
   (NOT DEFINED CACHE{ZUVA_PREFIX_CHOSEN} AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
  set(CMAKE_INSTALL_PREFIX ${ZUVA_DEFAULT_PREFIX} CACHE PATH "Installation prefix" FORCE)
endif()
set(ZUVA_PREFIX_CHOSEN TRUE CACHE INTERNAL "the install prefix default was applied")

# The install test lives in a tests folder of its own.
if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/tests/CMakeLists.txt)
  add_subdirectory(${CMAKE_SOURCE_DIR}/cmake/tests ${CMAKE_BINARY_DIR}/cmake/tests)
endif()

_zuva_all_targets(${CMAKE_SOURCE_DIR} _zuva_targets)
set(_zuva_install_targets "")
set(_zuva_only_files "")
foreach(target IN LISTS _zuva_targets)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|MODULE_LIBRARY|SHARED_LIBRARY)$")
    continue()
  endif()
  _zuva_installed(${target} wanted)
  if(wanted)
    list(APPEND _zuva_install_targets ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  else()
    list(APPEND _zuva_only_files "$<TARGET_FILE_NAME:${target}>")
  endif()
endforeach()
install(TARGETS ${_zuva_install_targets}
        RUNTIME DESTINATION bin
        LIBRARY DESTINATION bin)
if(TARGET install_test)
  add_dependencies(install_test ${_zuva_install_targets})
endif()
list(JOIN _zuva_only_files "\n" _zuva_only_text)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/install-build-only.txt CONTENT "${_zuva_only_text}\n")

install(FILES ${CMAKE_SOURCE_DIR}/dialog/schema/sqlite.sql ${CMAKE_SOURCE_DIR}/dialog/schema/postgresql.sql
        DESTINATION share/schema)

# The Debian package: `cpack -G DEB` in the build tree, or `make package`.
# Depends: what dpkg-shlibdeps finds in the linked libraries, and what the
# suite loads or starts at run time, which no link shows: the CAPI library
# and the SQLite ODBC driver (both bound by name), the fax converters
# (ghostscript, the CUPS filters and client), php-cgi for the web servers'
# PHP pages, espeak-ng's voices, and systemd-sysusers for the account.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zuvabox)
set(CPACK_PACKAGE_VENDOR OSKAVEL)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "OSKAVEL <zuvabox@oskavel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "telephone dialog server: voice and fax box over CAPI 2.0")
# The package always installs into /opt/zuvabox, whatever this tree's prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX ${ZUVA_DEFAULT_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The suite's own libraries lie beside the programs, not in a package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${ZUVA_BIN_DIR})
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "systemd, libcapi20-3, unixodbc, libsqliteodbc, ghostscript, cups-client, cups-filters, php-cgi, espeak-ng-data")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, sqlite3")
set(_zuva_deb_scripts "")
foreach(script postinst prerm)
  set(ZUVA_PACKAGE_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/${script}.in ${CMAKE_BINARY_DIR}/debian/${script} @ONLY)
  file(CHMOD ${CMAKE_BINARY_DIR}/debian/${script}
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND _zuva_deb_scripts ${CMAKE_BINARY_DIR}/debian/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_zuva_deb_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
