// faxpages.h - a fax document for the tests that receive one: two pages
// with bars, as SFF.
#pragma once

#include <cstdlib>
#include <string>

#include "fax/bmppage.h"
#include "fax/sff.h"

namespace faxpages {

inline std::string TwoPageFax() {
  BmpPage pages[2];
  for (int i = 0; i < 2; i++) {
    BmpInitPage(&pages[i], 1728, 300, BMP_WHITE);
    for (int y = 20 + i * 10; y < 200; y += 9)
      for (int x = 100; x < 1600; ++x) BmpRow(&pages[i], y)[x] = BMP_BLACK;
  }
  size_t len = 0;
  uint8_t* sff = SffWrite(pages, 2, &len);
  std::string out(reinterpret_cast<char*>(sff), len);
  free(sff);
  BmpFree(&pages[0]);
  BmpFree(&pages[1]);
  return out;
}

}  // namespace faxpages
