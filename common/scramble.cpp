// scramble.cpp - the secret scrambler and the installation's key file.
//
// The stream is not textbook CFB-8: before every byte the register is
// replaced by its enciphered value, the key-stream byte is the lowest byte
// of its right half, and the register is shifted left by 8 and fed the
// plain byte. Stored secrets depend on exactly this, so it stays literal.
#include "common/scramble.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/files.h"
#include "common/log.h"

namespace {
#include "common/scramble_tables.inc"
}  // namespace

uint32_t ScrambleRound(const ScrambleContext* ctx, uint32_t half) {
  uint32_t a = ctx->s[0][(half >> 24) & 0xFF];
  uint32_t b = ctx->s[1][(half >> 16) & 0xFF];
  uint32_t c = ctx->s[2][(half >> 8) & 0xFF];
  uint32_t d = ctx->s[3][half & 0xFF];
  return ((a + b) ^ c) + d;
}

void ScrambleBlock(const ScrambleContext* ctx, uint32_t* left, uint32_t* right) {
  uint32_t l = *left, r = *right;
  for (int i = 0; i < 16; ++i) {
    l ^= ctx->p[i];
    r ^= ScrambleRound(ctx, l);
    uint32_t t = l;
    l = r;
    r = t;
  }
  uint32_t t = l;  // undo the last swap
  l = r;
  r = t;
  r ^= ctx->p[16];
  l ^= ctx->p[17];
  *left = l;
  *right = r;
}

void ScrambleSetKey(ScrambleContext* ctx, const uint8_t* key, size_t keyLength) {
  memcpy(ctx->p, kInitP, sizeof ctx->p);
  memcpy(ctx->s, kInitS, sizeof ctx->s);
  size_t k = 0;
  for (int i = 0; i < 18; ++i) {
    uint32_t w = 0;
    for (int j = 0; j < 4; ++j) {
      w = (w << 8) | (keyLength ? key[k] : 0);
      if (keyLength) k = (k + 1) % keyLength;
    }
    ctx->p[i] ^= w;
  }
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    ScrambleBlock(ctx, &l, &r);
    ctx->p[i] = l;
    ctx->p[i + 1] = r;
  }
  for (int box = 0; box < 4; ++box) {
    for (int i = 0; i < 256; i += 2) {
      ScrambleBlock(ctx, &l, &r);
      ctx->s[box][i] = l;
      ctx->s[box][i + 1] = r;
    }
  }
}

void ScrambleBuffer(const uint8_t* key, size_t keyLength, uint64_t start, uint8_t* data,
                    size_t length, int decipher) {
  auto* ctx = new ScrambleContext;  // 4 KiB: kept off the caller's stack
  ScrambleSetKey(ctx, key, keyLength);
  uint32_t l = static_cast<uint32_t>(start >> 32), r = static_cast<uint32_t>(start);
  for (size_t i = 0; i < length; ++i) {
    ScrambleBlock(ctx, &l, &r);
    uint8_t in = data[i];
    uint8_t out = in ^ static_cast<uint8_t>(r);
    data[i] = out;
    uint8_t plain = decipher ? out : in;
    l = (l << 8) | (r >> 24);
    r = (r << 8) | plain;
  }
  memset(ctx, 0, sizeof *ctx);
  delete ctx;
}

int ScrambleKeyFilePath(char* out, size_t size) {
  char folder[ZUVA_MAX_PATH];
  if (!SysCommonAppDataFolder(folder, sizeof folder)) return 0;
  int n = snprintf(out, size, "%szuva.key", folder);
  return n > 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

namespace {

struct InstallationKey {
  std::mutex m;
  bool loaded = false;
  bool reported = false;
  uint8_t key[SCRAMBLE_KEY_SIZE];
  uint64_t start = 0;
};

InstallationKey& Key() {
  static InstallationKey k;
  return k;
}

bool LoadKey(InstallationKey& k) {
  if (k.loaded) return true;
  char path[ZUVA_MAX_PATH];
  if (!ScrambleKeyFilePath(path, sizeof path)) return false;
  // The folder belongs to the service account: a link or a FIFO in the
  // key's place is refused (and logged), never followed or waited on.
  int fd = FileOpenNoLink(path, O_RDONLY, 0);
  uint8_t buf[SCRAMBLE_KEY_FILE_SIZE + 1];
  ssize_t n = -1;
  if (fd >= 0) {
    n = read(fd, buf, sizeof buf);
    close(fd);
  }
  if (n != static_cast<ssize_t>(SCRAMBLE_KEY_FILE_SIZE)) {
    if (!k.reported) {
      k.reported = true;
      LogWrite("error: key file %s missing or damaged: secrets cannot be read or stored", path);
    }
    memset(buf, 0, sizeof buf);
    return false;
  }
  memcpy(k.key, buf, SCRAMBLE_KEY_SIZE);
  k.start = 0;
  for (size_t i = SCRAMBLE_KEY_SIZE; i < SCRAMBLE_KEY_FILE_SIZE; ++i) k.start = (k.start << 8) | buf[i];
  memset(buf, 0, sizeof buf);
  k.loaded = true;
  return true;
}

}  // namespace

int ScrambleSecret(uint8_t* data, size_t length, int decipher) {
  InstallationKey& k = Key();
  std::lock_guard<std::mutex> g(k.m);
  if (!LoadKey(k)) return 0;
  if (length == 0) return 1;
  ScrambleBuffer(k.key, SCRAMBLE_KEY_SIZE, k.start, data, length, decipher);
  return 1;
}

namespace {

int CreateKeyFile(const char* path, const gid_t* group) {
  uint8_t buf[SCRAMBLE_KEY_FILE_SIZE];
  if (getrandom(buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) return 0;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  if (!group) {
    SysSecureFd(fd, 0640);
  } else if (fchown(fd, static_cast<uid_t>(-1), *group) != 0 || fchmod(fd, 0640) != 0) {
    int err = errno;
    close(fd);
    unlink(path);
    errno = err;
    return 0;
  }
  bool ok = write(fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf);
  memset(buf, 0, sizeof buf);
  ok = close(fd) == 0 && ok;
  if (!ok) unlink(path);
  return ok ? 1 : 0;
}

}  // namespace

int ScrambleCreateKeyFile(const char* path) { return CreateKeyFile(path, nullptr); }

int ScrambleCreateKeyFileGroup(const char* path, gid_t group) { return CreateKeyFile(path, &group); }
