/*
 * Reads the processor's feature bits once per process, maps them to the widest kernel level they
 * allow, and names the OpenBLAS core type for that level; ProductKernelLevel caches the level
 * chosen for the host's own features.
 */
#include "core/kernels/cpu_features.h"

namespace qwen3_asr {

const CpuFeatures& HostCpuFeatures() {
  // The lambda runs once, on the first call, and every later call returns the same object.
  static const CpuFeatures features = [] {
    // libgcc's answers include the XGETBV check that the kernel saves the AVX and AVX-512 state.
    __builtin_cpu_init();
    CpuFeatures f;
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    f.f16c = __builtin_cpu_supports("f16c");
    f.avx512f = __builtin_cpu_supports("avx512f");
    f.avx512bw = __builtin_cpu_supports("avx512bw");
    f.avx512dq = __builtin_cpu_supports("avx512dq");
    f.avx512vl = __builtin_cpu_supports("avx512vl");
    return f;
  }();
  return features;
}

KernelLevel BestKernelLevel(const CpuFeatures& f) {
  // kAvx512 also requires AVX2, FMA and F16C, not only the four AVX-512 subsets.
  const bool avx2 = f.avx2 && f.fma && f.f16c;
  if (avx2 && f.avx512f && f.avx512bw && f.avx512dq && f.avx512vl) return KernelLevel::kAvx512;
  if (avx2) return KernelLevel::kAvx2;
  return KernelLevel::kGeneric;
}

KernelLevel ProductKernelLevel() {
  static const KernelLevel level = BestKernelLevel(HostCpuFeatures());
  return level;
}

const char* BlasCoreType(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512:
      return "SkylakeX";
    case KernelLevel::kAvx2:
      return "Haswell";
    case KernelLevel::kGeneric:
      break;
  }
  return nullptr;
}

}  // namespace qwen3_asr
