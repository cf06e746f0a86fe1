// The core's clock while it runs, in GHz: a chain of dependent integer adds
// runs one add a cycle on every x86-64 core, so adds per second is cycles
// per second, turbo and all. Run it pinned beside a measurement, on the same
// core, to turn a rate into cycles.
//   core_clock [ADDS]   (default 2e9, about half a second)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
    const uint64_t adds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000000ull;
    uint64_t x = 0;
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (uint64_t i = 0; i < adds; i += 8)
        __asm__ volatile(
            "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
            "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
            : "+r"(x));
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double elapsed = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    std::printf("%.3f\n", double(x) / elapsed / 1e9);
    return 0;
}
