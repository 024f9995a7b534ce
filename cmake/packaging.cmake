# Packages made by CPack from the install rules: a Debian package from the
# Linux build (cpack -G DEB), a ZIP from the Windows cross build
# (cpack -G ZIP).
set(CPACK_PACKAGE_NAME asftitle)
set(CPACK_PACKAGE_VENDOR "The asftitle developers")
set(CPACK_PACKAGE_CONTACT "The asftitle developers <dev@asftitle.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "replace the title stored in a Windows Media (ASF) file")
set(CPACK_PACKAGE_DESCRIPTION "asftitle prints the title stored in a Windows Media file (the ASF container
behind .wma, .wmv and .asf) and replaces it with a new one, reporting the
outcome through its exit status. With the file name alone it only prints the
title. The media is never touched: a title that fits is written in place,
otherwise a complete new file takes the old one's place in one step.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
endif()

# asftitle_<version>_<architecture>.deb, its Depends worked out by
# dpkg-shlibdeps from what the program really loads.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")

include(CPack)
