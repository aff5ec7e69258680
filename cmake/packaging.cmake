# The Debian package: `cpack -G DEB` in the build directory (or the
# `package` target) makes csm-platform_VERSION_ARCH.deb from what
# `cmake --install` puts in place, under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME csm-platform)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "csm-platform developers <csm-platform@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "legacy-boot platform driver and the csmplat tool that runs and checks it")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "csmplat runs the platform half of a legacy-BIOS compatibility module on a\nsimulated board, shows the MP table, $PIR routing table and the rest of what\nthe board gets, and validates them as operating systems would; it also\ninspects memory dumps of real machines. The driver image csm-platform.efi\nis installed under /usr/share/csm-platform.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries' package versions come from dpkg-shlibdeps, not by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
