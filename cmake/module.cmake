# The module's package (cpack -G DEB in build/module): the library at
# /iot/lib/libIotSvr.so, the launcher, a default settings file and an init
# script; Depends from dpkg-shlibdeps. The vendor's QMI, DSI and location
# libraries stay undefined in the library and come from the module's firmware
# (docs/module.md); target check_undefined fails on any other undefined name
# than those declared in cmake/vendor-symbols.txt and what libc, the C++
# runtime, Paho, OpenSSL and libzip provide.
install(TARGETS IotSvr LIBRARY DESTINATION /iot/lib COMPONENT module)
if(TARGET iotsvr)
  install(TARGETS iotsvr RUNTIME DESTINATION /iot/bin COMPONENT module)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/iot.ini.default DESTINATION /iot/conf COMPONENT module)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/iotsvr.init DESTINATION /etc/init.d RENAME iotsvr COMPONENT module)

add_custom_target(check_undefined ALL
  COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/check-undefined $<TARGET_FILE:IotSvr>
          ${PROJECT_SOURCE_DIR}/cmake/vendor-symbols.txt
  DEPENDS IotSvr VERBATIM)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME iotsvr)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "IotSvr developers <iotsvr@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Telematics service for connected e-bikes and scooters (module build)")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
# The vendor's libraries are not Debian's: dpkg-shlibdeps must not look for them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
include(CPack)
