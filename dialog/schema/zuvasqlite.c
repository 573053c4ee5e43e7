/* zuvasqlite.c - a loadable SQLite extension with NOW(): the local time as
 * "YYYY-MM-DD HH:MM:SS", the text the SQLite ODBC driver reads as a
 * timestamp. The fax queue's statements use NOW() as PostgreSQL has it.
 *
 * The driver loads it through the data source's LoadExt= key, and isql and
 * the sqlite3 shell load it too, so it is built without sanitizers: a
 * program without their runtime could not load it otherwise. */
#include <sqlite3ext.h>
#include <time.h>

SQLITE_EXTENSION_INIT1

static void Now(sqlite3_context* context, int argc, sqlite3_value** argv) {
  (void)argc;
  (void)argv;
  time_t t = time(NULL);
  struct tm local;
  char text[32];
  if (!localtime_r(&t, &local) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local)) {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_text(context, text, -1, SQLITE_TRANSIENT);
}

/* The entry point SQLite derives from the file name libzuvasqlite.so. */
__attribute__((visibility("default"))) int sqlite3_zuvasqlite_init(sqlite3* db, char** error,
                                                                    const sqlite3_api_routines* api) {
  (void)error;
  SQLITE_EXTENSION_INIT2(api);
  /* Not deterministic: every statement reads the clock anew. */
  return sqlite3_create_function(db, "NOW", 0, SQLITE_UTF8, NULL, Now, NULL, NULL);
}
