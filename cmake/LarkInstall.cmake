# Installation of the library: headers, liblark.so.0 and liblark.a, the
# pkg-config file lark.pc and the CMake package (find_package(Lark CONFIG)
# giving Lark::lark, the shared library, and Lark::lark_static). The programs
# install themselves (apps/).
include(CMakePackageConfigHelpers)

install(DIRECTORY include/lark DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
set(LARK_INSTALLED_LIBRARIES lark)
if(TARGET lark_shared)
  list(APPEND LARK_INSTALLED_LIBRARIES lark_shared)
endif()
install(TARGETS ${LARK_INSTALLED_LIBRARIES} EXPORT LarkTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT LarkTargets NAMESPACE Lark:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Lark)

configure_package_config_file(cmake/LarkConfig.cmake.in ${PROJECT_BINARY_DIR}/LarkConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Lark)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/LarkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/LarkConfig.cmake ${PROJECT_BINARY_DIR}/LarkConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Lark)

# lark.pc: the same include root (<lark/...>) as the CMake package. The static
# library needs the C++ runtime when linked from C.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(LARK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(LARK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(LARK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(LARK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/lark.pc.in ${PROJECT_BINARY_DIR}/lark.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lark.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
