// dmtp_status.h - the German texts of the DMTP status codes, shared by the
// server, the GUI and every dialog module that shows a job's status.
#pragma once

// The German text of a DmtpResult (ISO-8859-1, a constant string);
// "Unbekannt" for codes without one.
const char* DmtpStatusTextDe(int code);
