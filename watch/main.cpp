// main.cpp - the program zuvawatch (see watch.h).
#include "watch/watch.h"

int main(int argc, char** argv) { return WatchMain(argc, argv); }
