// zip.h - writing zip archives (log rotation, the diagnostic snapshot).
//
// ZipOpen opens an archive for writing through minizip: a new file, or with
// append an existing archive to which entries are added (a missing archive
// is then created). ZipAddFile adds one file as an entry named exactly as
// the name passed (a relative path keeps its folders), deflated at level 9,
// dated with the file's last write in local time, without extra fields or
// comment; entries of 4 GiB and more are written in zip64 form. ZipClose
// writes the central directory and frees the handle.
#pragma once

#include "common/sysdefs.h"

struct ZipArchive;

// The archive, or null when it cannot be opened or created.
ZipArchive* ZipOpen(const char* path, int append);
// 1 when the file was read whole and its entry written and closed; 0 when
// the file is missing, its date cannot be a DOS date, or reading or writing
// failed.
int ZipAddFile(ZipArchive* archive, const char* fileName);
// 1 when the archive was closed without error. The handle is freed either way.
int ZipClose(ZipArchive* archive);
// The DOS date (high 16 bits) and time (low 16 bits) of the file's last
// write in local time; 0 when the file is missing or its time lies outside
// the DOS range (1980 to 2107).
uint32_t ZipFileDate(const char* fileName);
