// imgprint.h - printing fax pages.
//
// ImgPrintPages prints pages on a named CUPS destination as one job titled
// with the document name: the pages become one PDF document whose sheets
// have the destination's default media, every page scaled by one factor
// taken from the first page's width (the aspect stays). Profile key main
// `printmode` 1 uses the whole sheet width, otherwise the printable width
// between the media's margins. Returns 1 when the job was accepted.
#pragma once

#include "fax/bmppage.h"

int ImgPrintPages(const BmpPage* pages, int count, const char* printer, const char* docName);
// ImgPrintPages with the print mode given instead of read from the profile.
int ImgPrintPagesMode(const BmpPage* pages, int count, const char* printer, const char* docName, int printMode);
// Reads "test.tif" and prints it on "Microsoft XPS Document Writer" as "test".
int ImgPrintTest();
