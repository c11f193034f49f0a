/*
 * Checks CohereModel::Encode: how many encoder frames a sample count yields, and that relative
 * positions for a piece longer than the stored table equal those read from a table long enough to
 * hold it.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <vector>

#include "models/cohere_stt/model.h"
#include "models/cohere_stt/positions.h"
#include "tests/support/cohere_dir.h"
#include "tests/support/model_dir.h"
#include "tests/support/temp_dir.h"

namespace cohere_stt {
namespace {

namespace mx = mlx::core;

// Seeded noise at scale 0.1, so each count gets the same samples on every run.
std::vector<float> Noise(int count, std::uint64_t seed) {
  return test_support::FloatValues(test_support::RandomArray({count}, seed, 0.1f));
}

// Worked: 16000 samples give 101 frames, then 51, 26 and 13; 1280 give 9, then 5, 3 and 2.
TEST(CohereModelEncode, SubsamplesTheFramesEightfold) {
  test_support::CohereFixture fixture;
  test_support::TempDir dir;
  test_support::WriteCohereDir(dir.path(), fixture);
  const CohereModel model(dir.path());
  // Samples -> encoder frames: F = samples / 160 + 1 frames, then ceil(F / 2) three times.
  // 20,479 samples fill the stored table (16 frames); 20,480 need one of their own.
  for (const auto& [count, frames] : std::vector<std::pair<int, int>>{
           {0, 1}, {1, 1}, {1279, 1}, {1280, 2}, {16000, 13}, {20479, 16}, {20480, 17}}) {
    SCOPED_TRACE(count);
    const mx::array out = model.Encode(Noise(count, count + 1));
    EXPECT_EQ(out.shape(), (mx::Shape{1, frames, fixture.hidden_size}));
    EXPECT_TRUE(mx::all(mx::isfinite(out)).item<bool>());
  }
}

// The two directories share every tensor and differ only in pos_emb_max_len, so any gap in output
// comes from the position table alone; 26 frames exceed the short table's 16 but fit in 64.
TEST(CohereModelEncode, LongPiecesDoNotDependOnTheStoredTable) {
  test_support::CohereFixture short_table;
  test_support::CohereFixture long_table = short_table;
  long_table.pos_emb_max_len = 64;
  const test_support::Tensors tensors = test_support::CohereTensors(short_table);
  test_support::TempDir dir;
  test_support::WriteCohereDir(dir.path() / "short", short_table, tensors);
  test_support::WriteCohereDir(dir.path() / "long", long_table, tensors);
  const CohereModel built(dir.path() / "short");
  const CohereModel stored(dir.path() / "long");
  const std::vector<float> samples = Noise(32000, 5);  // 26 encoder frames
  const mx::array a = built.Encode(samples);
  const mx::array b = stored.Encode(samples);
  ASSERT_EQ(a.shape(), (mx::Shape{1, 26, short_table.hidden_size}));
  EXPECT_TRUE(mx::allclose(a, b, /*rtol=*/0.0, /*atol=*/1e-6).item<bool>());
  // Within the stored table, a piece reads its central rows.
  for (int length : {1, 7, 16}) {
    SCOPED_TRACE(length);
    EXPECT_TRUE(mx::array_equal(built.RelativePositions(length, mx::float32),
                                RelativePositionTable(length, short_table.d_model))
                    .item<bool>());
  }
  EXPECT_EQ(built.RelativePositions(3, mx::bfloat16).dtype(), mx::bfloat16);
}

}  // namespace
}  // namespace cohere_stt
