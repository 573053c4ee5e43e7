// template_fuzz.cpp - the input rendered as a page template over a scratch
// SQLite data source in the fuzz root.
//
// The table the templates read is made again for every input, so what one
// input's statements did does not grow into the next. Request values with
// the characters that need escaping or checking are at hand as $v$, $n$
// and $q$; the engine must cope with any nesting, any statement length and
// any value without reading or writing outside its buffers.
#include <sys/stat.h>

#include <string>

#include "common/membuf.h"
#include "db/odbc.h"
#include "fuzz/fuzzsupport.h"
#include "net/template.h"

namespace {

int Connection() {
  static const int odbc = [] {
    const std::string dir = FuzzRoot() + "lib/ZUVABOX/odbc";
    mkdir((FuzzRoot() + "lib").c_str(), 0700);
    mkdir((FuzzRoot() + "lib/ZUVABOX").c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    const std::string inst =
        "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\nThreading=2\n";
    const std::string ini = "[fuzzlite]\nDriver=SQLite3\nDatabase=" + FuzzRoot() + "fuzz.db\n";
    FuzzWriteFile(dir + "/odbcinst.ini", reinterpret_cast<const uint8_t*>(inst.data()), inst.size());
    FuzzWriteFile(dir + "/odbc.ini", reinterpret_cast<const uint8_t*>(ini.data()), ini.size());
    FuzzCheck(OdbcInit() == 1);
    const int c = OdbcConnect("fuzzlite", nullptr, nullptr);
    FuzzCheck(c >= 0);
    return c;
  }();
  return odbc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int odbc = Connection();
  OdbcExecute(odbc, "DROP TABLE IF EXISTS t");
  OdbcExecute(odbc, "CREATE TABLE t (id INTEGER, name TEXT)");
  OdbcExecute(odbc, "INSERT INTO t VALUES (1, 'a'), (2, '<b>'), (3, NULL)");
  HttpVarTable vars;
  TplVarsInit(&vars);
  TplVarsSet(&vars, "v", "<'\"&\\>", 0);
  TplVarsSet(&vars, "n", "2", 0);
  TplVarsSet(&vars, "q", "1 OR 1=1", 0);
  MemBuf out;
  MemBufInit(&out);
  TplRenderText(reinterpret_cast<const char*>(data), size, odbc, &vars, &out);
  MemBufFree(&out);
  TplVarsFree(&vars);
  return 0;
}
