// recapi.h - the exports of a speech recognizer adapter.
//
// A speech recognizer is a plug-in (".zba", kind 2) that the server binds
// when section `recog` key `dll` names it (RecAdapterLoad, server/plugins.h).
// It includes this header, which declares its exports, so a definition that
// strays from them does not compile; the server's binding table takes its
// pointer types from the same declarations.
//
// What the server relies on: RecInit nonzero when usable; RecGetHandle a
// handle or -1; RecTransferAudioData (handle, samples, count, AudioFormat);
// RecSetRule 0 on failure; RecSetParam parameter 5 the time-out; RecStart 0
// when it could not start; RecGetState 2 and 3 while recognising;
// RecGetUtterance index 0 the best text; RecAbort and RecCloseHandle end the
// use of a handle.
#pragma once

#include "common/adapterinfo.h"
#include "common/sysdefs.h"

ZUVA_EXPORT int RecInit(void);
ZUVA_EXPORT int RecClose(void);
ZUVA_EXPORT int RecGetFreeHandles(void);
ZUVA_EXPORT int RecGetHandle(void);
ZUVA_EXPORT int RecCloseHandle(int handle);
ZUVA_EXPORT int RecSetParam(int handle, int parameter, int value);
ZUVA_EXPORT int RecSetGrammar(int handle, const char* grammar);
ZUVA_EXPORT int RecSetRule(int handle, const char* rule);
ZUVA_EXPORT int RecAddRulePattern(int handle, const char* rule, const char* pattern, const char* value);
ZUVA_EXPORT int RecTransferAudioData(int handle, const void* samples, int count, int format);
ZUVA_EXPORT int RecAudiotype(int handle, int format);
ZUVA_EXPORT int RecStart(int handle);
ZUVA_EXPORT int RecAbort(int handle);
ZUVA_EXPORT int RecSetCallback(int handle, void* callback);
ZUVA_EXPORT int RecGetState(int handle);
ZUVA_EXPORT int RecGetNumResults(int handle);
ZUVA_EXPORT int RecGetResultConf(int handle, int index);
ZUVA_EXPORT const char* RecGetUtterance(int handle, int index);
ZUVA_EXPORT int RecGetKeyValue(int handle, int index, const char* key, char* value);
