// tapcord: forwards Ethernet frames between a TAP adapter and one TCP peer.
#include "tapcord/tapcord.h"

int main(int argc, char** argv) { return tapcord_main(argc, argv); }
