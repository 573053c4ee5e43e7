// registry.h - the suite's registry: one `.reg`-style text file per hive.
//
// A store file holds keys ("[HIVE\Path\To\Key]") with their values ("@" the
// default value, "name"=...), names compared without regard to case. Every
// change reads the file, changes it in memory and commits it over the old
// one (a synced temporary file, rename, synced folder: common/files), all
// under an flock on "<store>.lock", so readers and a power cut see either
// the old or the new file, and two writers never lose each other's values. Key paths use '\' between keys; a null or empty
// value name is the key's default value.
//
// Results are 1 or 0; on 0 errno says why (ENOENT missing key or value,
// ERANGE buffer too small, else the system's code). Called by the Reg*
// functions of common/files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct RegStore {
  const char* path;  // the store file
  const char* hive;  // the hive name written in key headers
  mode_t mode;       // mode of a new store file
  gid_t group;       // its group when haveGroup
  bool haveGroup;
};

// Reads a value. Up to size bytes go to buffer; *needed gets the full size
// and *type its type (either may be null). A buffer too small fails with
// ERANGE after copying what fits.
int RegStoreQuery(const RegStore& store, const char* key, const char* name, void* buffer,
                  size_t size, uint32_t* type, size_t* needed);
int RegStoreSet(const RegStore& store, const char* key, const char* name, uint32_t type,
                const void* data, size_t size);
int RegStoreDeleteValue(const RegStore& store, const char* key, const char* name);
int RegStoreCreateKey(const RegStore& store, const char* key);
// Deletes the key and every key below it.
int RegStoreDeleteTree(const RegStore& store, const char* key);
// The index-th direct subkey of key (empty key: of the hive) in the order
// the keys were created.
int RegStoreEnumSubkey(const RegStore& store, const char* key, int index, char* out,
                       size_t size);
