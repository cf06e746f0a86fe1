// Prints the table of kernels, for check_isa_confinement.sh.
#include "sha256/kernel_table.h"

int main() {
    print_kernel_table(stdout);
    return 0;
}
