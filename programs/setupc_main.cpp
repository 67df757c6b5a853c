// setupc: the virtual serial port pair's setup tool, run by FernlockSvc for
// its callers (service/com_pair.h).
#include "service/com_pair.h"

int main(int argc, char** argv) { return setupc_main(argc, argv); }
