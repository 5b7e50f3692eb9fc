// g++'s -fsanitize-coverage=trace-pc calls this hook for every basic block;
// libFuzzer only understands clang's guard and counter hooks, but it reads
// any counters placed in the __libfuzzer_extra_counters section. Hash the
// block's address into such a table so libFuzzer sees coverage.
#include <cstdint>

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used))
std::uint8_t ketctl_fuzz_counters[1 << 16];

__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined))
void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++ketctl_fuzz_counters[(pc ^ (pc >> 16)) & 0xffff];
}

// g++ also traces floating-point compares, which libFuzzer has no hook for.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
