// Switching the kernel's FUSE over io_uring on.
#include "tools/vaultinectl/kernel_ring.h"

#include <errno.h>

#include <cstring>
#include <iostream>

#ifdef VAULTINE_HAVE_FUSE
#include "platform/fuse/fuse_ring.h"
#endif

namespace vaultinectl {

void SwitchKernelRingOn() {
#ifdef VAULTINE_HAVE_FUSE
  if (vlt::fuse::KernelOffersRing()) return;
  const int e = vlt::fuse::EnableKernelRing();
  if (e == 0) {
    std::cout << "switched FUSE over io_uring on (the fuse module's enable_uring): hosts "
                 "started with VAULTINE_FUSE_TRANSPORT=uring serve their mounts through it\n";
  } else if (e != ENOENT) {
    std::cerr << "vaultinectl: cannot switch FUSE over io_uring on: " << std::strerror(e)
              << "; the volumes' mounts use /dev/fuse\n";
  }
#endif
}

}  // namespace vaultinectl
