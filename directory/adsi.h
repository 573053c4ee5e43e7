// adsi.h - the directory mirror: user accounts of up to eight directory
// profiles ("ad00" .. "ad07"), kept in memory for the dialog runtime and
// published as one SQLite file per profile, whose changes go back to the
// directory.
//
// AdStart reads the profiles and starts one idle-priority worker per
// enabled profile; the worker reads the attribute schema, then every
// enabled normal user account (with all its attributes) every 15 minutes.
// Each read builds a new user table aside and swaps it in under the profile
// lock, so AdUserAttribute, AdFindUsers and AdProfileStatus read without a
// lock on dialog threads. The mirror file (private temporary folder, mode
// 0600) is rewritten in one transaction on the same file, so programs that
// keep it open see the new rows; tables "user" and "proplist" as the web
// pages expect them. When another program changes the file, the changed
// values of listed properties are written back to the directory 2 seconds
// later (and always before the next read).
//
// AdStop ends the workers; each removes its mirror file. Texts passed in
// and out are ANSI (ISO-8859-1) unless the name says otherwise; the W forms
// use UTF-16. Callers: the server thread (AdStart/AdStop), the dialog
// runtime (AdUserAttribute, AdFindUsers, AdProfileStatus), the web server
// (AdProfileDbPath).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : int { AD_PROFILES = 8 };

// One search result: SID text and "sAMAccountName", each NUL-terminated
// within its field.
struct AdFindResult {
  char sid[64];
  char name[20];
};
static_assert(sizeof(AdFindResult) == 84, "AdFindResult is the 84-byte item");

struct AdFindResultW {
  char16_t sid[64];
  char16_t name[20];
};
static_assert(sizeof(AdFindResultW) == 168, "AdFindResultW is 84 wide characters");

int AdStart();
int AdStop();
// -1 profile above 7, -2 not enabled, -3 worker not running, else the
// number of users in the table.
int AdProfileStatus(int profile);
int AdProfileDbPath(int profile, char* buffer, size_t size);
// "name" of the profile's section, else "AD-Profil #n", with " (inaktiv)"
// unless enabled; read from the profile, so also where no mirror runs.
int AdProfileDisplayName(int profile, char* buffer, size_t size);
// The value is copied into buffer (size in characters, cut to fit) when one
// is given; 1 when the user has the attribute.
int AdUserAttribute(int profile, const char* sid, const char* attribute, char* buffer,
                    size_t size);
int AdUserAttributeW(int profile, const char16_t* sid, const char16_t* attribute,
                     char16_t* buffer, size_t size);
// Users in table order that have the attribute (when one is given) with the
// value, ignoring case (when one is given); at most max items filled.
int AdFindUsers(int profile, AdFindResult* results, int max, const char* attribute,
                const char* value);
int AdFindUsersW(int profile, AdFindResultW* results, int max, const char16_t* attribute,
                 const char16_t* value);
// 1 when written; the value is split at ';' into the attribute's values
// (none clears it).
int AdSetAttribute(int profile, const char16_t* sid, const char16_t* attribute,
                   const char16_t* value);
int AdSetAttributeA(int profile, const char* sid, const char* attribute, const char* value);
int AdSetAttributeUtf8(int profile, const char* sid, const char* attribute, const char* value);

// The worker's steps, for the worker and for tests.
int AdReadSchema(int profile);
int AdReadUsers(int profile);
int AdWriteBackChanges(int profile);
// "LDAP://" or "LDAPS://", then "host:port/" or "host/".
void AdPathPrefix(int profile, char* buffer, size_t size);
// "defaultNamingContext" (which 0) or "schemaNamingContext" (which 1).
int AdNamingContext(int profile, char* buffer, size_t size, int which);
// The parts between separators; an empty text gives one empty part.
std::vector<std::u16string> AdSplit(const std::u16string& text, char16_t separator);

// Value texts by kind, as the mirror stores them (UTF-8), for tests.
struct DirAttribute;
std::string AdValueText(const DirAttribute& attribute, bool* cut);
