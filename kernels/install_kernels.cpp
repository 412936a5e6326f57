#include "kernels/vector_kernels.h"

// No processor-specific versions are installed yet: every slot keeps its portable version and no
// x87 version is reported.
int installKernels() { return 0; }
