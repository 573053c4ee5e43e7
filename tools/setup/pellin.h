// pellin.h - the exports of libpellin.so, the helper library a setup
// program loads to run the suite's install-time checks and actions.
//
// Conditions and executions share one signature: owner (the setup
// program's window, unused on Linux), a reserved argument, and three text
// arguments, any of which may be null; the result is 1 (yes, success) or 0.
// Message boxes go to the handler the host registers with
// SetupSetMessageHandler; without one the text goes to standard error and
// a Yes/No question is answered No unless a terminal on standard input
// answers yes. Texts are UTF-8. Loading the library switches the log of
// every program of the suite off while the setup program runs.
#pragma once

#include "common/sysdefs.h"

// Box kinds: the buttons plus one icon.
enum : int {
  PELLIN_BOX_OK = 0x00,
  PELLIN_BOX_YESNO = 0x04,
  PELLIN_ICON_ERROR = 0x10,
  PELLIN_ICON_QUESTION = 0x20,
  PELLIN_ICON_WARNING = 0x30,
  PELLIN_ICON_INFORMATION = 0x40,
};
// Answers of a box.
enum : int { PELLIN_ANSWER_OK = 1, PELLIN_ANSWER_YES = 6, PELLIN_ANSWER_NO = 7 };

using PellinMessageHandler = int (*)(const char* text, const char* caption, int kind);

extern "C" {
ZUVA_EXPORT int GetDllVersion(void);
// Copies the name into buffer (34 bytes) and returns it; null for a number
// without a condition or execution.
ZUVA_EXPORT char* GetConditionAlias(unsigned number, char* buffer);
ZUVA_EXPORT char* GetExecutionAlias(unsigned number, char* buffer);
ZUVA_EXPORT int GetCondition_0(void* owner, void* reserved, const char* a1, const char* a2, const char* a3);
ZUVA_EXPORT int GetCondition_2(void* owner, void* reserved, const char* a1, const char* a2, const char* a3);
ZUVA_EXPORT int SetExecution_0(void* owner, void* reserved, const char* a1, const char* a2, const char* a3);
ZUVA_EXPORT int SetExecution_1(void* owner, void* reserved, const char* a1, const char* a2, const char* a3);
ZUVA_EXPORT int SetExecution_3(void* owner, void* reserved, const char* a1, const char* a2, const char* a3);
ZUVA_EXPORT int SetExecution_4(void* owner, void* reserved, const char* a1, const char* a2, const char* a3);
ZUVA_EXPORT int SetExecution_5(void* owner, void* reserved, const char* a1, const char* a2, const char* a3);
ZUVA_EXPORT int SetExecution_6(void* owner, void* reserved, const char* a1, const char* a2, const char* a3);
ZUVA_EXPORT int SetExecution_7(void* owner, void* reserved, const char* a1, const char* a2, const char* a3);
// Ends every running program whose executable's file name is name
// (without case): SIGTERM, up to ms for it to end, then SIGKILL. 1 when at
// least one ended.
ZUVA_EXPORT int SetupKillProcess(const char* name, unsigned ms);
ZUVA_EXPORT void SetupSetMessageHandler(PellinMessageHandler handler);
}
