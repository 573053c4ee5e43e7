/* A CAPI library with nine of the ten functions (no capi20_get_profile):
   the adapter must refuse it as a whole. */
#define EXPORT __attribute__((visibility("default")))
EXPORT unsigned capi20_isinstalled(void) { return 0; }
EXPORT unsigned capi20_register(unsigned a, unsigned b, unsigned c, unsigned* appl) {
  (void)a, (void)b, (void)c, (void)appl;
  /* The result is non-zero and appl stays unwritten, so a caller has no application id to use
     afterwards. */
  return 0x1009;
}
EXPORT unsigned capi20_release(unsigned appl) { return (void)appl, 0; }
EXPORT unsigned capi20_put_message(unsigned appl, unsigned char* m) { return (void)appl, (void)m, 0x1101; }
EXPORT unsigned capi20_get_message(unsigned appl, unsigned char** m) { return (void)appl, (void)m, 0x1101; }
EXPORT unsigned capi20_waitformessage(unsigned appl, void* t) { return (void)appl, (void)t, 0x1101; }
/* Returns null and leaves the buffer b untouched, as the next two do. */
EXPORT unsigned char* capi20_get_manufacturer(unsigned c, unsigned char* b) { return (void)c, (void)b, (unsigned char*)0; }
EXPORT unsigned char* capi20_get_version(unsigned c, unsigned char* b) { return (void)c, (void)b, (unsigned char*)0; }
EXPORT unsigned char* capi20_get_serial_number(unsigned c, unsigned char* b) { return (void)c, (void)b, (unsigned char*)0; }
