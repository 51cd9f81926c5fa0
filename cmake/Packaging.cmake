# Debian packages of the project, made with CPack (scripts/package): libdata-record1 holds the
# three shared libraries, libdata-record-dev what a host project builds with, drtool the tool
# with its manual pages and bash completion. Every package carries the project's version, the
# one `drtool --version` prints.

# On a system install the three libraries sit in the system's library folder, where the loader
# finds them without a search path of their own.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set_target_properties(Data_Record Ovix.Public.SQLiteTool Ovix.Public.CommonAPI PROPERTIES
    INSTALL_RPATH "")
endif()

set(DATA_RECORD_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
set(DATA_RECORD_RECORDINGS_STORE /var/lib/data-record CACHE STRING
  "Where the libdata-record1 package points the Record_Data folder beside the libraries")
set(DATA_RECORD_DEB_MAINTAINER "Data_Record maintainers <data-record@example.org>" CACHE STRING
  "The Maintainer field of the Debian packages")

# Each package's documentation folder: the copyright file, the changelog (of a native
# package: the version has no Debian revision), and its lintian
# overrides where it has any.
string(TIMESTAMP DATA_RECORD_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
configure_file(${DATA_RECORD_PACKAGING_DIR}/changelog.in ${packaging_out}/changelog @ONLY)
add_custom_command(OUTPUT ${packaging_out}/changelog.gz
  COMMAND gzip -9nc ${packaging_out}/changelog > ${packaging_out}/changelog.gz
  DEPENDS ${packaging_out}/changelog)
foreach(package libdata-record1 libdata-record-dev drtool)
  if(package STREQUAL "libdata-record1")
    set(component libraries)
  elseif(package STREQUAL "libdata-record-dev")
    set(component development)
  else()
    set(component drtool)
  endif()
  install(FILES ${DATA_RECORD_PACKAGING_DIR}/copyright ${packaging_out}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
    EXCLUDE_FROM_ALL)
  if(EXISTS ${DATA_RECORD_PACKAGING_DIR}/lintian/${package})
    install(FILES ${DATA_RECORD_PACKAGING_DIR}/lintian/${package}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component}
      EXCLUDE_FROM_ALL)
  endif()
endforeach()
add_custom_target(data_record_package_docs ALL DEPENDS ${packaging_out}/changelog.gz)

# The maintainer scripts of libdata-record1 make and remove the Record_Data link; its trigger
# has the loader's cache brought up to date.
foreach(script postinst postrm)
  configure_file(${DATA_RECORD_PACKAGING_DIR}/libdata-record1.${script}.in
    ${packaging_out}/libdata-record1/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${DATA_RECORD_PACKAGING_DIR}/libdata-record1.triggers
  ${packaging_out}/libdata-record1/triggers COPYONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME data-record)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${DATA_RECORD_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/debs)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL libraries development drtool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DATA_RECORD_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time dependencies come from dpkg-shlibdeps, from what each file links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The shlibs file of libdata-record1 (and with it the ldconfig trigger).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_DEBIAN_LIBRARIES_PACKAGE_NAME libdata-record1)
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_SECTION libs)
# The postinst makes the recordings' group with addgroup.
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_CONTROL_EXTRA
  ${packaging_out}/libdata-record1/postinst ${packaging_out}/libdata-record1/postrm
  ${packaging_out}/libdata-record1/triggers)
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_LIBRARIES_DESCRIPTION "network-traffic recorder of the training simulator
The simulator's applications load libData_Record.so and hand it every
message they send or receive; a save thread writes them into one SQLite 3
file per training, in the Record_Data folder beside the library. On this
system that folder is a link to ${DATA_RECORD_RECORDINGS_STORE}, writable by
the data-record group.

This package holds the recorder and its two companion libraries.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libdata-record-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS libraries)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "network-traffic recorder of the training simulator (development files)
The headers, the CMake package (find_package(Data_Record)) and the
pkg-config file (data_record) for building a host of the recorder.")

set(CPACK_DEBIAN_DRTOOL_PACKAGE_NAME drtool)
set(CPACK_DEBIAN_DRTOOL_PACKAGE_SECTION utils)
# drtool loads libclang when it makes a catalogue from headers, libpq when it opens an archive
# in PostgreSQL and libpcap when it writes a capture, rather than linking them, which dpkg-shlibdeps cannot see: the
# packages that hold the libraries are named here.
get_property(drtool_loaded_sonames GLOBAL PROPERTY DRTOOL_LOADED_SONAMES)
set(drtool_loaded_packages)
foreach(drtool_soname ${drtool_loaded_sonames})
  execute_process(COMMAND dpkg-query -S "*/${drtool_soname}" OUTPUT_VARIABLE drtool_owner
    ERROR_QUIET)
  string(REGEX MATCH "^[^:,]+" drtool_package "${drtool_owner}")
  if(NOT drtool_package)
    message(FATAL_ERROR "no Debian package holds ${drtool_soname} (dpkg-query -S)")
  endif()
  list(APPEND drtool_loaded_packages ${drtool_package})
endforeach()
if(drtool_loaded_packages)
  list(JOIN drtool_loaded_packages ", " CPACK_DEBIAN_DRTOOL_PACKAGE_DEPENDS)
endif()
# The completion it installs is loaded by bash-completion, which a minimal system lacks.
set(CPACK_DEBIAN_DRTOOL_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_DRTOOL_DESCRIPTION "reader of the training simulator's recordings
drtool lists, inspects, exports, replays and plots the SQLite files the
Data_Record recorder writes, checks and recovers damaged ones, and merges
the recordings of several hosts. It opens recordings read-only.")

include(CPack)
