# install.cmake - what `cmake --install` puts where (GNUInstallDirs): the tool,
# both libraries and the header, the pkg-config file, the CMake package
# (find_package(vlx CONFIG) gives vlx::vlx, the shared library, and
# vlx::vlx_static) and the man page (the Python package's rules are in
# python/CMakeLists.txt); then CPack's Debian package of it all.
install(TARGETS ${VLX_INSTALL_TARGETS} quillfen EXPORT vlxTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libvlx)

# pkg-config: the prefix as seen from the .pc file's own directory.
set(VLX_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH VLX_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VLX_PC_PREFIX "${VLX_PC_PREFIX}")
set(VLX_PC_LIBS_PRIVATE "-lstdc++ -lm")
foreach(lib ${OpenMP_CXX_LIB_NAMES})
  string(APPEND VLX_PC_LIBS_PRIVATE " -l${lib}")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/libvlx.pc.in ${PROJECT_BINARY_DIR}/libvlx.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/libvlx.pc DESTINATION ${VLX_PKGCONFIG_DIR})

# CMake package.
include(CMakePackageConfigHelpers)
set(VLX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vlx)
install(EXPORT vlxTargets NAMESPACE vlx:: DESTINATION ${VLX_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vlxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vlxConfig.cmake INSTALL_DESTINATION ${VLX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vlxConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vlxConfig.cmake ${PROJECT_BINARY_DIR}/vlxConfigVersion.cmake
  DESTINATION ${VLX_CMAKE_DIR})

# Man page.
install(FILES ${PROJECT_SOURCE_DIR}/doc/quillfen.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian package: `cpack -G DEB` in the build directory.
set(CPACK_PACKAGE_NAME quillfen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "QUILLFEN maintainers")
set(VLX_PACKAGE_MAINTAINER "QUILLFEN maintainers <maintainers@quillfen.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${VLX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VLX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "block-sorting compressor with a search mode, and its codec library")
set(CPACK_PACKAGE_DESCRIPTION [[
quillfen cuts a file into large blocks, removes long repeats (LZP), sorts
each block with the Burrows-Wheeler Transform or a Sort Transform of order 3
to 5 and codes it with an adaptive binary range coder, many blocks at once
on all cores, into self-checking vlx archives.  Its search mode restores a
list of archives into memory, counts exact patterns and logs the lines that
patterns with wildcards match.
.
The package also holds the codec library libvlx, shared and static, with
its headers, pkg-config file and CMake package, and, when it was built, the
Python package quillfen (compress, decompress, open, search, and
quillfen.dask.search on a Dask cluster).]])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The Python package quillfen, when built (python/CMakeLists.txt), needs the
# interpreter it was built for; quillfen.dask needs Dask's distributed.
if(VLX_DEBIAN_RECOMMENDS)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ${VLX_DEBIAN_RECOMMENDS})
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS ${VLX_DEBIAN_SUGGESTS})
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
