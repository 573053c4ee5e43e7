// faxversion.h - the version the fax writers put into their output.
//
// PDF, TIFF and PNG files name the program that wrote them. Each program
// or plug-in links its own copy of the fax library, so each sets its own
// version once at start (the server 3.0.27.34, the fax-sending module and
// the upload tool 3.0.26.34); the default is the suite's version.
#pragma once

#include <cstddef>

void FaxSetVersion(int major, int minor, int release, int build);
// "ZUVADM %d.%d.%d-%d": the TIFF and PNG software text.
void FaxSoftwareText(char* out, size_t size);
// "ZUVA Dialog Manager %d.%d.%d.%d": the PDF producer.
void FaxProducerText(char* out, size_t size);
