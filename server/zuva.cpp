// zuva.cpp - the server program. Everything it does is in server/control.h.
#include "server/control.h"

int main(int argc, char** argv) { return ServerMain(argc, argv); }
