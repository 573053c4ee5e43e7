# Fax page images, SFF coding and the PDF, TIFF and PNG writers and readers:
# the static library zuvafax, linked by the server, the fax modules and the
# tools. Printing goes through platform/print.
find_package(Freetype REQUIRED)
pkg_check_modules(ZUVA_TIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(ZUVA_PNG REQUIRED IMPORTED_TARGET libpng)
find_package(ZLIB REQUIRED)

file(GLOB ZUVA_FAX_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(zuvafax STATIC ${ZUVA_FAX_SOURCES})
target_link_libraries(zuvafax PUBLIC zuvacommon PRIVATE Freetype::Freetype PkgConfig::ZUVA_TIFF
                      PkgConfig::ZUVA_PNG ZLIB::ZLIB)
target_link_libraries(zuvafax PUBLIC zuvaprint)
