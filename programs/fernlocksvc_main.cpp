// FernlockSvc: the privileged service (service/service.h).
#include "service/service.h"

int main(int argc, char** argv) { return service_entry(argc, argv); }
