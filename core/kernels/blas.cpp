#include "core/kernels/blas.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/kernels/cpu_features.h"
#include "core/kernels/thread_pool.h"

namespace qwen3_asr {

namespace {

constexpr int kCblasRowMajor = 101;
constexpr int kCblasColMajor = 102;
constexpr int kCblasNoTrans = 111;
constexpr int kCblasTrans = 112;

using Sgemm = void (*)(int order, int trans_a, int trans_b, int m, int n, int k, float alpha,
                       const float* a, int lda, const float* b, int ldb, float beta, float* c,
                       int ldc);
using Corename = char* (*)();

struct Library {
  Sgemm sgemm = nullptr;
  Corename corename = nullptr;
};

// Sets an environment variable for the duration of one scope and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, /*overwrite=*/1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), /*overwrite=*/1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// OpenBLAS (the scipy-openblas32 wheel, whose symbols carry a "scipy_" prefix) reads its core
// type and thread count from the environment once, while it loads. It is therefore loaded here,
// before main, with the core type chosen from the processor's features and one thread: this
// library spreads the work over its own pool, and OpenBLAS's thread server, which can hang under
// several concurrent callers, never starts. The environment is left as it was. Without the
// wheel, products fall back to the next CBLAS in the search order (Debian's serial OpenBLAS).
Library Load() {
  Library library;
  void* handle = nullptr;
  {
    const ScopedVariable core("OPENBLAS_CORETYPE", BlasCoreType(ProductKernelLevel()));
    const ScopedVariable threads("OPENBLAS_NUM_THREADS", "1");
    const ScopedVariable l2("OPENBLAS_L2_SIZE", nullptr);
    const ScopedVariable verbose("OPENBLAS_VERBOSE", nullptr);
    handle = dlopen(TAVU_OPENBLAS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  }
  if (handle) {
    library.sgemm = reinterpret_cast<Sgemm>(dlsym(handle, "scipy_cblas_sgemm"));
    library.corename = reinterpret_cast<Corename>(dlsym(handle, "scipy_openblas_get_corename"));
  }
  if (!library.sgemm || !library.corename) {
    library.sgemm = reinterpret_cast<Sgemm>(dlsym(RTLD_NEXT, "cblas_sgemm"));
    library.corename = reinterpret_cast<Corename>(dlsym(RTLD_NEXT, "openblas_get_corename"));
  }
  return library;
}

const Library& TheLibrary() {
  static const Library library = Load();
  return library;
}

__attribute__((constructor)) void LoadBeforeMain() { TheLibrary(); }

// Below this many multiply-adds a product runs on the caller alone (a few microseconds of work,
// about what waking the pool costs).
constexpr double kSerialMultiplyAdds = 2e6;
// Blocks are at least this many rows or columns of C, so each keeps OpenBLAS's kernels busy.
constexpr int kMinimumBlock = 32;

}  // namespace

void SerialSgemm(const SgemmArguments& p) {
  const Sgemm sgemm = TheLibrary().sgemm;
  if (!sgemm) throw std::runtime_error("no CBLAS sgemm was found");
  sgemm(kCblasRowMajor, p.trans_a ? kCblasTrans : kCblasNoTrans,
        p.trans_b ? kCblasTrans : kCblasNoTrans, p.m, p.n, p.k, p.alpha, p.a, p.lda, p.b, p.ldb,
        p.beta, p.c, p.ldc);
}

void ParallelSgemm(const SgemmArguments& p) {
  const double multiply_adds = static_cast<double>(p.m) * p.n * p.k;
  const bool by_rows = p.m >= p.n;
  const int extent = by_rows ? p.m : p.n;
  const int blocks = static_cast<int>(std::min<double>(
      {static_cast<double>(ParallelThreads()), multiply_adds / kSerialMultiplyAdds,
       static_cast<double>(extent / kMinimumBlock)}));
  if (blocks <= 1) {
    SerialSgemm(p);
    return;
  }
  // Block sizes rounded to whole cache lines of C.
  const int step = (extent / blocks + 15) / 16 * 16;
  const int count = (extent + step - 1) / step;
  ParallelFor(count, [&](std::int64_t block) {
    const int begin = static_cast<int>(block) * step;
    const int size = std::min(step, extent - begin);
    SgemmArguments part = p;
    if (by_rows) {
      part.m = size;
      part.a = p.trans_a ? p.a + begin : p.a + static_cast<std::int64_t>(begin) * p.lda;
      part.c = p.c + static_cast<std::int64_t>(begin) * p.ldc;
    } else {
      part.n = size;
      part.b = p.trans_b ? p.b + static_cast<std::int64_t>(begin) * p.ldb : p.b + begin;
      part.c = p.c + begin;
    }
    SerialSgemm(part);
  });
}

namespace {
std::atomic<std::int64_t> total_multiply_adds{0};
std::atomic<std::int64_t> total_row_weight_bytes{0};
}  // namespace

void CountProduct(std::int64_t multiply_adds, std::int64_t row_weight_bytes) {
  total_multiply_adds.fetch_add(multiply_adds, std::memory_order_relaxed);
  if (row_weight_bytes) total_row_weight_bytes.fetch_add(row_weight_bytes, std::memory_order_relaxed);
}

ProductTotals ReadProductTotals() {
  return {total_multiply_adds.load(std::memory_order_relaxed),
          total_row_weight_bytes.load(std::memory_order_relaxed)};
}

std::string BlasCoreName() {
  const Corename corename = TheLibrary().corename;
  const char* name = corename ? corename() : nullptr;
  return name ? name : "";
}

}  // namespace qwen3_asr

// The CBLAS entry point that MLX's float32 products call. Programs list this library before
// every other BLAS, so the dynamic linker binds MLX's calls here. Column-major calls are turned
// into the row-major product of the transposes.
extern "C" __attribute__((visibility("default"))) void cblas_sgemm(
    int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float* a,
    int lda, const float* b, int ldb, float beta, float* c, int ldc) {
  qwen3_asr::SgemmArguments p;
  if (order == qwen3_asr::kCblasColMajor) {
    p = {trans_b != qwen3_asr::kCblasNoTrans, trans_a != qwen3_asr::kCblasNoTrans, n, m, k,
         alpha, b, ldb, a, lda, beta, c, ldc};
  } else {
    p = {trans_a != qwen3_asr::kCblasNoTrans, trans_b != qwen3_asr::kCblasNoTrans, m, n, k,
         alpha, a, lda, b, ldb, beta, c, ldc};
  }
  qwen3_asr::CountProduct(static_cast<std::int64_t>(m) * n * k, 0);
  qwen3_asr::ParallelSgemm(p);
}
