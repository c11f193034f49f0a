#pragma once

namespace qwen3_asr {

// The instruction sets the product kernels can use, from the processor's feature bits (and the
// operating system's consent to save the wider registers), never from its model name.
struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512dq = false;
  bool avx512vl = false;
};

// The features of the processor this process runs on; read once.
const CpuFeatures& HostCpuFeatures();

// The widest kernels a set of features allows: AVX-512 needs F, BW, DQ and VL; AVX2 needs FMA
// and F16C beside it.
enum class KernelLevel { kGeneric = 0, kAvx2 = 1, kAvx512 = 2 };
KernelLevel BestKernelLevel(const CpuFeatures& features);

// The kernel level of this process's products.
KernelLevel ProductKernelLevel();

// OpenBLAS's name for the core type whose kernels a level runs ("SkylakeX" for AVX-512,
// "Haswell" for AVX2), or nullptr for the generic level, where OpenBLAS chooses for itself.
const char* BlasCoreType(KernelLevel level);

}  // namespace qwen3_asr
