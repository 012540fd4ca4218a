// qivVlt64: the filter host. See host.h.
#include "driver/host/host.h"

int main(int argc, char** argv) {
  return vlt::host::RunHost(argc, argv);
}
