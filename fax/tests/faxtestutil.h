// faxtestutil.h - helpers shared by the fax tests: pages with patterns,
// comparisons, the program's log.
#pragma once

#include <string>

#include "fax/bmppage.h"

namespace faxtest {

// A white page with black pixels wherever pattern(x, y) is true.
template <class F>
BmpPage MakePage(int w, int h, F pattern) {
  BmpPage p;
  BmpInitPage(&p, w, h, BMP_WHITE);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (pattern(x, y)) BmpRow(&p, y)[x] = BMP_BLACK;
  return p;
}

// First differing pixel as "x,y", or "" when rows 0..rows-1 match.
std::string FirstDiff(const BmpPage& a, const BmpPage& b, int rows, uint32_t mask = 0x00FFFFFFu);
// The log of this test program.
std::string LogText();
std::string Tmp(const std::string& name);
// Runs a peer (checker) command line; its output, the exit code in *rc.
std::string Peer(const std::string& cmd, int* rc = nullptr);
// The value of a "Name:   value" line of a peer's report.
std::string Field(const std::string& report, const std::string& name);
size_t Count(const std::string& s, const std::string& what);

}  // namespace faxtest
