// logsnapshot.h - the log snapshot: one zip archive of what a support case
// needs (the GUI's "Logfile-Snapshot").
//
// SysCreateLogSnapshot packs, from the common data folder, the profile
// ("zuva.zbp", "zuva.zbp.old"), "Setup.log", the logs of its audio folder and
// the outgoing mails; from the suite folder of the log mode its profile
// (when it is another folder), the comment as "log/_comment.txt" and every
// file of its log folder (the crash files among them). The archive is
// created exclusively, mode 0600, in the private temporary folder as
// "ZUVABOX_Logfile_Snapshot_<date>_<time>_<tick>.zip"; files are read
// without following symbolic links. Caller: the GUI.
#pragma once

#include <cstddef>

// Packs the diagnostic snapshot; its path goes to out. 1, or 0 when the
// archive cannot be created.
int SysCreateLogSnapshot(char* out, size_t size, const char* comment);
