/*
 * Tests LoadConfig, which reads config.json from a directory into a Config with nested modules and
 * processor records. Each test writes JSON into a temporary directory through LoadText or
 * LoadValue, flattens the loaded Config with FieldsOf into ordered key and value pairs, and
 * compares them entry by entry against Defaults or kExpectedValues, adjusted where needed with
 * With. The cases cover sectioned and flat layouts, the per-section fallback to the root, number
 * and boolean conversion, JSON type and parse errors, a missing file, the use_aosc requirement,
 * the 32-bit range and the checks on values the network needs, with the exact error messages.
 */
#include "models/sortformer/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/model_dir.h"
#include "tests/support/temp_dir.h"

namespace sortformer {
namespace {

using Json = nlohmann::json;
using Fields = std::vector<std::pair<std::string, double>>;

// Every field of a Config by its key, the sub-records prefixed with their section.
Fields FieldsOf(const Config& c) {
  const ModulesConfig& m = c.modules;
  const ProcessorConfig& p = c.processor;
  // Every value is widened to double so that integers, floats and bools (as 0 or 1) fit one vector
  // type. The order here must match Defaults and kExpectedValues entry for entry, because
  // ExpectFields pairs entries by index and not by key.
  return {
      {"num_speakers", c.num_speakers},
      {"hidden_size", c.hidden_size},
      {"num_hidden_layers", c.num_hidden_layers},
      {"num_attention_heads", c.num_attention_heads},
      {"intermediate_size", c.intermediate_size},
      {"num_mel_bins", c.num_mel_bins},
      {"conv_kernel_size", c.conv_kernel_size},
      {"subsampling_factor", c.subsampling_factor},
      {"subsampling_conv_channels", c.subsampling_conv_channels},
      {"subsampling_conv_kernel_size", c.subsampling_conv_kernel_size},
      {"subsampling_conv_stride", c.subsampling_conv_stride},
      {"attention_bias", c.attention_bias},
      {"scale_input", c.scale_input},
      {"d_model", c.d_model},
      {"encoder_layers", c.encoder_layers},
      {"encoder_attention_heads", c.encoder_attention_heads},
      {"encoder_ffn_dim", c.encoder_ffn_dim},
      {"layer_norm_eps", c.layer_norm_eps},
      {"max_source_positions", c.max_source_positions},
      {"k_proj_bias", c.k_proj_bias},
      {"modules.num_speakers", m.num_speakers},
      {"modules.fc_d_model", m.fc_d_model},
      {"modules.tf_d_model", m.tf_d_model},
      {"modules.subsampling_factor", m.subsampling_factor},
      {"modules.chunk_len", m.chunk_len},
      {"modules.fifo_len", m.fifo_len},
      {"modules.spkcache_len", m.spkcache_len},
      {"modules.spkcache_update_period", m.spkcache_update_period},
      {"modules.chunk_left_context", m.chunk_left_context},
      {"modules.chunk_right_context", m.chunk_right_context},
      {"modules.spkcache_sil_frames_per_spk", m.spkcache_sil_frames_per_spk},
      {"modules.pred_score_threshold", m.pred_score_threshold},
      {"modules.max_index", m.max_index},
      {"modules.scores_boost_latest", m.scores_boost_latest},
      {"modules.sil_threshold", m.sil_threshold},
      {"modules.strong_boost_rate", m.strong_boost_rate},
      {"modules.weak_boost_rate", m.weak_boost_rate},
      {"modules.min_pos_scores_rate", m.min_pos_scores_rate},
      {"modules.use_aosc", m.use_aosc},
      {"processor.feature_size", p.feature_size},
      {"processor.sampling_rate", p.sampling_rate},
      {"processor.hop_length", p.hop_length},
      {"processor.n_fft", p.n_fft},
      {"processor.win_length", p.win_length},
      {"processor.preemphasis", p.preemphasis},
  };
}

// The documented defaults, written out independently of the member initialisers. Float values
// are the float32 nearest to the decimal.
Fields Defaults(bool use_aosc) {
  // use_aosc is a parameter because a default-built Config has it false, while any loaded Config
  // must have it true. Loading refuses it otherwise. Float entries use float literals: 0.1f and
  // 0.1 differ once widened to double, and the members are floats.
  return {
      {"num_speakers", 4},
      {"hidden_size", 512},
      {"num_hidden_layers", 18},
      {"num_attention_heads", 8},
      {"intermediate_size", 2048},
      {"num_mel_bins", 80},
      {"conv_kernel_size", 9},
      {"subsampling_factor", 8},
      {"subsampling_conv_channels", 256},
      {"subsampling_conv_kernel_size", 3},
      {"subsampling_conv_stride", 2},
      {"attention_bias", 1},
      {"scale_input", 1},
      {"d_model", 192},
      {"encoder_layers", 18},
      {"encoder_attention_heads", 8},
      {"encoder_ffn_dim", 768},
      {"layer_norm_eps", 1e-5f},
      {"max_source_positions", 1500},
      {"k_proj_bias", 0},
      {"modules.num_speakers", 4},
      {"modules.fc_d_model", 512},
      {"modules.tf_d_model", 192},
      {"modules.subsampling_factor", 8},
      {"modules.chunk_len", 188},
      {"modules.fifo_len", 0},
      {"modules.spkcache_len", 188},
      {"modules.spkcache_update_period", 188},
      {"modules.chunk_left_context", 1},
      {"modules.chunk_right_context", 1},
      {"modules.spkcache_sil_frames_per_spk", 5},
      {"modules.pred_score_threshold", 1e-6f},
      {"modules.max_index", 10000},
      {"modules.scores_boost_latest", 0.5f},
      {"modules.sil_threshold", 0.1f},
      {"modules.strong_boost_rate", 0.3f},
      {"modules.weak_boost_rate", 0.7f},
      {"modules.min_pos_scores_rate", 0.5f},
      {"modules.use_aosc", use_aosc ? 1 : 0},
      {"processor.feature_size", 80},
      {"processor.sampling_rate", 16000},
      {"processor.hop_length", 160},
      {"processor.n_fft", 512},
      {"processor.win_length", 400},
      {"processor.preemphasis", 0.97f},
  };
}

void ExpectFields(const Fields& actual, const Fields& expected) {
  // ASSERT returns from the helper on a size mismatch, so the loop below never indexes past the
  // end of either vector.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    // Comparing keys too catches a field added to, or moved in, one list and not the other, which
    // would otherwise show up as a confusing value mismatch.
    EXPECT_EQ(actual[i].first, expected[i].first);
    // The comparison is exact. This only works because both sides went through the same
    // float-to-double widening.
    EXPECT_EQ(actual[i].second, expected[i].second);
  }
}

// fields is taken by value, so the caller's list stays unchanged and a modified copy is returned.
Fields With(Fields fields, const std::vector<std::pair<std::string, double>>& changes) {
  for (const auto& [key, value] : changes) {
    bool found = false;
    for (auto& field : fields) {
      // Every entry with the key is updated. The comma expression sets the value and marks the key
      // as found in one statement.
      if (field.first == key) field.second = value, found = true;
    }
    // A misspelt key is reported but does not stop the test, so later changes are still applied
    // and checked.
    if (!found) ADD_FAILURE() << "no field " << key;
  }
  return fields;
}

Config LoadText(const std::string& text) {
  // The directory lives until this function returns, so config.json still exists while LoadConfig
  // reads it.
  test_support::TempDir dir;
  dir.Write("config.json", text);
  return LoadConfig(dir.path());
}

// The value is serialized and then parsed back, so these tests exercise the same text path as a
// real checkpoint.
Config LoadValue(const Json& value) { return LoadText(value.dump()); }

// The smallest configuration that loads: without use_aosc, LoadConfig refuses every configuration
// (see RefusesConfigurationsWithoutUseAosc), so each patched case starts from here.
const Json kAoscOnly = {{"modules_config", {{"use_aosc", true}}}};

// kAoscOnly with one value set at a JSON pointer ("/fc_encoder_config/hidden_size").
Json Patched(const std::string& pointer, const Json& value) {
  Json config = kAoscOnly;
  // The non-const json_pointer operator[] creates missing parent objects. For example,
  // "/fc_encoder_config/hidden_size" adds an fc_encoder_config section next to modules_config,
  // while "/modules_config/use_aosc" overwrites the existing flag.
  config[Json::json_pointer(pointer)] = value;
  return config;
}

TEST(LoadConfig, AbsentKeysTakeTheirDefaults) {
  // The default-built Config also pins the member initialisers against the independently written
  // defaults.
  ExpectFields(FieldsOf(Config{}), Defaults(/*use_aosc=*/false));
  // Only use_aosc is given, so every other field must come out at its default.
  ExpectFields(FieldsOf(LoadValue(kAoscOnly)), Defaults(/*use_aosc=*/true));
}

// Non-default values for every key, in the sections they belong to.
const std::vector<std::pair<std::string, Json>> kSectionedValues = {
    {"/num_speakers", 3},
    {"/fc_encoder_config/hidden_size", 256},
    {"/fc_encoder_config/num_hidden_layers", 17},
    {"/fc_encoder_config/num_attention_heads", 4},
    {"/fc_encoder_config/intermediate_size", 1024},
    {"/fc_encoder_config/num_mel_bins", 128},
    {"/fc_encoder_config/conv_kernel_size", 31},
    {"/fc_encoder_config/subsampling_factor", 8},
    {"/fc_encoder_config/subsampling_conv_channels", 128},
    {"/fc_encoder_config/subsampling_conv_kernel_size", 5},
    {"/fc_encoder_config/subsampling_conv_stride", 3},
    {"/fc_encoder_config/attention_bias", false},
    {"/fc_encoder_config/scale_input", false},
    {"/tf_encoder_config/d_model", 96},
    {"/tf_encoder_config/encoder_layers", 6},
    {"/tf_encoder_config/encoder_attention_heads", 4},
    {"/tf_encoder_config/encoder_ffn_dim", 384},
    {"/tf_encoder_config/layer_norm_eps", 1e-6},
    {"/tf_encoder_config/max_source_positions", 3000},
    {"/tf_encoder_config/k_proj_bias", true},
    {"/modules_config/num_speakers", 2},
    {"/modules_config/fc_d_model", 256},
    {"/modules_config/tf_d_model", 96},
    {"/modules_config/subsampling_factor", 4},
    {"/modules_config/chunk_len", 100},
    {"/modules_config/fifo_len", 50},
    {"/modules_config/spkcache_len", 120},
    {"/modules_config/spkcache_update_period", 60},
    {"/modules_config/chunk_left_context", 2},
    {"/modules_config/chunk_right_context", 3},
    {"/modules_config/spkcache_sil_frames_per_spk", 2},
    {"/modules_config/pred_score_threshold", 1e-4},
    {"/modules_config/max_index", 5000},
    {"/modules_config/scores_boost_latest", 0.25},
    {"/modules_config/sil_threshold", 0.2},
    {"/modules_config/strong_boost_rate", 0.4},
    {"/modules_config/weak_boost_rate", 0.6},
    {"/modules_config/min_pos_scores_rate", 0.3},
    {"/modules_config/use_aosc", true},
    {"/processor_config/feature_size", 128},
    {"/processor_config/sampling_rate", 8000},
    {"/processor_config/hop_length", 80},
    {"/processor_config/n_fft", 256},
    {"/processor_config/win_length", 200},
    {"/processor_config/preemphasis", 0.95},
};

// The values kSectionedValues should produce, in FieldsOf order. JSON booleans appear as 1 or 0,
// and doubles such as 1e-4 as the float nearest to them.
const Fields kExpectedValues = {
    {"num_speakers", 3},
    {"hidden_size", 256},
    {"num_hidden_layers", 17},
    {"num_attention_heads", 4},
    {"intermediate_size", 1024},
    {"num_mel_bins", 128},
    {"conv_kernel_size", 31},
    {"subsampling_factor", 8},
    {"subsampling_conv_channels", 128},
    {"subsampling_conv_kernel_size", 5},
    {"subsampling_conv_stride", 3},
    {"attention_bias", 0},
    {"scale_input", 0},
    {"d_model", 96},
    {"encoder_layers", 6},
    {"encoder_attention_heads", 4},
    {"encoder_ffn_dim", 384},
    {"layer_norm_eps", 1e-6f},
    {"max_source_positions", 3000},
    {"k_proj_bias", 1},
    {"modules.num_speakers", 2},
    {"modules.fc_d_model", 256},
    {"modules.tf_d_model", 96},
    {"modules.subsampling_factor", 4},
    {"modules.chunk_len", 100},
    {"modules.fifo_len", 50},
    {"modules.spkcache_len", 120},
    {"modules.spkcache_update_period", 60},
    {"modules.chunk_left_context", 2},
    {"modules.chunk_right_context", 3},
    {"modules.spkcache_sil_frames_per_spk", 2},
    {"modules.pred_score_threshold", 1e-4f},
    {"modules.max_index", 5000},
    {"modules.scores_boost_latest", 0.25f},
    {"modules.sil_threshold", 0.2f},
    {"modules.strong_boost_rate", 0.4f},
    {"modules.weak_boost_rate", 0.6f},
    {"modules.min_pos_scores_rate", 0.3f},
    {"modules.use_aosc", 1},
    {"processor.feature_size", 128},
    {"processor.sampling_rate", 8000},
    {"processor.hop_length", 80},
    {"processor.n_fft", 256},
    {"processor.win_length", 200},
    {"processor.preemphasis", 0.95f},
};

TEST(LoadConfig, ReadsEveryKeyOfItsSection) {
  Json config = Json::object();
  // Each pointer builds its section object on first use, giving one nested document with every key
  // in place.
  for (const auto& [pointer, value] : kSectionedValues) config[Json::json_pointer(pointer)] = value;
  ExpectFields(FieldsOf(LoadValue(config)), kExpectedValues);
}

TEST(LoadConfig, ReadsAFlatConfigurationFromTheRoot) {
  // Every key at the top level; the modules keys that share a name with a top-level or encoder
  // key are then one key that fills both fields.
  Json config = Json::object();
  // The section prefix is dropped, so every key lands at the root. A key that appears in two
  // sections keeps whichever value the loop writes last.
  for (const auto& [pointer, value] : kSectionedValues) {
    const std::string key = pointer.substr(pointer.rfind('/') + 1);
    // These two names exist both at the top or encoder level and in modules_config with different
    // test values, so they are skipped here and set once below.
    if (key == "num_speakers" || key == "subsampling_factor") continue;
    config[key] = value;
  }
  // With no modules_config section, the modules fields read the root. So 3 and 8 fill both
  // num_speakers fields and both subsampling_factor fields, which the With call below expects.
  config["num_speakers"] = 3;
  config["subsampling_factor"] = 8;
  ExpectFields(
      FieldsOf(LoadValue(config)),
      With(kExpectedValues, {{"modules.num_speakers", 3}, {"modules.subsampling_factor", 8}}));
}

// Shows that each section independently either hides the root's keys (when the section exists,
// even if empty) or falls back to them (when it is absent).
TEST(LoadConfig, SectionsFallBackToTheRootOneByOne) {
  struct Case {
    const char* name;
    Json config;
    Fields changes;  // against the defaults with use_aosc set
  };
  // In the first case hidden_size stays 512 despite the root's 256, while the root's use_aosc is
  // still read because modules_config is absent. In the fourth case the processor section's 80
  // wins over the root's 200.
  const Case cases[] = {
      {"a present section hides the root's keys",
       {{"hidden_size", 256}, {"fc_encoder_config", Json::object()}, {"use_aosc", true}},
       {}},
      {"an absent section reads the root",
       {{"hidden_size", 256}, {"d_model", 96}, {"modules_config", {{"use_aosc", true}}}},
       {{"hidden_size", 256}, {"d_model", 96}}},
      {"top-level num_speakers is not the modules' when the section exists",
       {{"num_speakers", 3}, {"modules_config", {{"use_aosc", true}}}},
       {{"num_speakers", 3}}},
      {"the processor section alone",
       {{"processor_config", {{"hop_length", 80}}}, {"use_aosc", true}, {"hop_length", 200}},
       {{"processor.hop_length", 80}}},
      {"use_aosc at the root with every section absent",
       {{"use_aosc", true}, {"n_fft", 1024}, {"win_length", 1024}},
       {{"processor.n_fft", 1024}, {"processor.win_length", 1024}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each expectation is Defaults with use_aosc set plus only the listed changes, so any other
    // field picked up from the root would fail the comparison.
    ExpectFields(FieldsOf(LoadValue(c.config)), With(Defaults(/*use_aosc=*/true), c.changes));
  }
}

TEST(LoadConfig, ConvertsNumbersAndBooleans) {
  struct Case {
    const char* pointer;
    Json value;
    const char* field;
    double expected;
  };
  // Fractions are truncated toward zero when read into integer fields: 512.9 gives 512 and -3.7
  // gives -3. Booleans become 1 or 0 in both integer and float fields. -2147483648.9 truncates to
  // -2147483648, which fits, so it is accepted. The extremes 2147483647 and -2147483648 are
  // accepted exactly.
  const Case cases[] = {
      {"/fc_encoder_config/hidden_size", 512.9, "hidden_size", 512},
      {"/modules_config/max_index", -3.7, "modules.max_index", -3},
      {"/modules_config/fifo_len", true, "modules.fifo_len", 1},
      {"/fc_encoder_config/num_hidden_layers", false, "num_hidden_layers", 0},
      {"/modules_config/sil_threshold", 1, "modules.sil_threshold", 1.0},
      {"/processor_config/preemphasis", true, "processor.preemphasis", 1.0},
      {"/modules_config/chunk_right_context", 2147483647, "modules.chunk_right_context",
       2147483647},
      {"/modules_config/max_index", -2147483648LL, "modules.max_index", -2147483648.0},
      {"/modules_config/max_index", -2147483648.9, "modules.max_index", -2147483648.0},
      {"/tf_encoder_config/layer_norm_eps", 1e-6, "layer_norm_eps", 1e-6f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pointer) + " = " + c.value.dump());
    // Each case patches one key into kAoscOnly and expects exactly that one field to change.
    ExpectFields(FieldsOf(LoadValue(Patched(c.pointer, c.value))),
                 With(Defaults(/*use_aosc=*/true), {{c.field, c.expected}}));
  }
}

TEST(LoadConfig, RefusesTheWrongJsonTypes) {
  struct Case {
    const char* name;
    std::string text;
  };
  // A number is accepted for an integer or float field, but not for a bool field (use_aosc = 1).
  // The converse, a bool for a number, is accepted, as the conversion test shows.
  const Case cases[] = {
      {"string for an integer", Patched("/fc_encoder_config/hidden_size", "512").dump()},
      {"null for an integer", Patched("/fc_encoder_config/hidden_size", nullptr).dump()},
      {"array for an integer", Patched("/tf_encoder_config/d_model", {192}).dump()},
      {"object for a float", Patched("/modules_config/sil_threshold", {{"a", 1}}).dump()},
      {"number for a bool", Patched("/modules_config/use_aosc", 1).dump()},
      {"string for a bool", Patched("/fc_encoder_config/attention_bias", "true").dump()},
      {"section that is an array", Patched("/fc_encoder_config", {1, 2}).dump()},
      {"section that is a number", Patched("/processor_config", 5).dump()},
      {"root that is an array", "[]"},
      {"root that is null", "null"},
      {"type error before the use_aosc check", R"({"hidden_size": "x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only nlohmann's type_error passes. A runtime_error from validation, or any other exception,
    // makes the expectation fail.
    EXPECT_THROW(LoadText(c.text), Json::type_error);
  }
}

TEST(LoadConfig, RefusesBrokenJson) {
  // Empty text, a comment, trailing content after the object and a misspelt literal are all
  // refused by the parser itself, with no partial load.
  for (const char* text : {"{", "", "// comment\n{}", "{} {}", R"({"use_aosc": tru})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(LoadText(text), Json::parse_error);
  }
}

TEST(LoadConfig, NamesTheDirectoryWithoutConfig) {
  test_support::TempDir dir;
  // The directory does not exist, and the trailing slash is kept to check that the message repeats
  // the path exactly as passed, without normalising it.
  const std::string passed = (dir.path() / "nowhere").string() + "/";
  try {
    LoadConfig(passed);
    FAIL() << "loaded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "cannot read config.json in " + passed);
  }
}

// ADD_FAILURE rather than FAIL lets the calling loop continue with its remaining cases. Exceptions
// other than runtime_error escape and fail the test.
void ExpectRefused(const Json& config, const std::string& message) {
  try {
    LoadValue(config);
    ADD_FAILURE() << "loaded " << config.dump();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), message);
  }
}

TEST(LoadConfig, RefusesConfigurationsWithoutUseAosc) {
  const std::string message = "only Sortformer checkpoints with use_aosc are supported";
  ExpectRefused(Json::object(), message);
  // An explicit false is refused the same way as an absent key.
  ExpectRefused(Patched("/modules_config/use_aosc", false), message);
  // A use_aosc at the root is not read when the modules section exists.
  ExpectRefused({{"use_aosc", true}, {"modules_config", Json::object()}}, message);
}

TEST(LoadConfig, RefusesValuesOutsideTheIntegerRange) {
  struct Case {
    const char* pointer;
    Json value;
    const char* key;
  };
  // 2147483648 (one past the largest int32), -2147483649, 3e9, 1e300 and the largest uint64 are
  // refused, whether given as integers or as doubles. The message names the bare key without its
  // section.
  const Case cases[] = {
      {"/fc_encoder_config/hidden_size", 3e9, "hidden_size"},
      {"/fc_encoder_config/hidden_size", 2147483648ULL, "hidden_size"},
      {"/modules_config/max_index", -2147483649LL, "max_index"},
      {"/modules_config/max_index", -2147483649.0, "max_index"},
      {"/processor_config/n_fft", 1e300, "n_fft"},
      {"/modules_config/fifo_len", 18446744073709551615ULL, "fifo_len"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // Because the messages are compared exactly, the wording of these range errors is part of what
    // the test pins down.
    ExpectRefused(Patched(c.pointer, c.value), std::string("Sortformer config value ") + c.key +
                                                   " does not fit a 32-bit integer");
  }
}

TEST(LoadConfig, RefusesValuesTheNetworkCannotRun) {
  struct Case {
    const char* pointer;
    Json value;
    const char* message;
  };
  // Heads must divide the width: 7 does not divide 512, and 5 does not divide 192. The fc
  // subsampling_factor must be exactly 8, while the modules one accepted 4 in kSectionedValues.
  // hop_length 2^29 times the factor 8 gives 2^32, which no longer fits an int32.
  const Case cases[] = {
      {"/fc_encoder_config/hidden_size", 0, "Sortformer hidden_size must be positive"},
      {"/fc_encoder_config/num_hidden_layers", -1,
       "Sortformer num_hidden_layers must not be negative"},
      {"/fc_encoder_config/num_attention_heads", 0,
       "Sortformer num_attention_heads must be positive"},
      {"/fc_encoder_config/num_attention_heads", 7,
       "Sortformer num_attention_heads must divide hidden_size"},
      {"/fc_encoder_config/conv_kernel_size", 0, "Sortformer conv_kernel_size must be positive"},
      {"/fc_encoder_config/subsampling_factor", 0, "Sortformer subsampling_factor must be 8"},
      {"/fc_encoder_config/subsampling_factor", 16, "Sortformer subsampling_factor must be 8"},
      {"/fc_encoder_config/subsampling_factor", 4, "Sortformer subsampling_factor must be 8"},
      {"/fc_encoder_config/subsampling_conv_channels", -256,
       "Sortformer subsampling_conv_channels must be positive"},
      {"/fc_encoder_config/subsampling_conv_kernel_size", 0,
       "Sortformer subsampling_conv_kernel_size must be positive"},
      {"/fc_encoder_config/subsampling_conv_stride", 0,
       "Sortformer subsampling_conv_stride must be positive"},
      {"/tf_encoder_config/d_model", -192, "Sortformer d_model must be positive"},
      {"/tf_encoder_config/encoder_layers", -18, "Sortformer encoder_layers must not be negative"},
      {"/tf_encoder_config/encoder_attention_heads", 0,
       "Sortformer encoder_attention_heads must be positive"},
      {"/tf_encoder_config/encoder_attention_heads", 5,
       "Sortformer encoder_attention_heads must divide d_model"},
      {"/tf_encoder_config/max_source_positions", 0,
       "Sortformer max_source_positions must be positive"},
      {"/modules_config/num_speakers", 0, "Sortformer num_speakers must be positive"},
      {"/modules_config/chunk_len", 0, "Sortformer chunk_len must be positive"},
      {"/modules_config/spkcache_len", 0, "Sortformer spkcache_len must be positive"},
      {"/modules_config/spkcache_update_period", 0,
       "Sortformer spkcache_update_period must be positive"},
      {"/modules_config/chunk_left_context", -1,
       "Sortformer chunk_left_context must not be negative"},
      {"/modules_config/spkcache_sil_frames_per_spk", -1,
       "Sortformer spkcache_sil_frames_per_spk must not be negative"},
      {"/processor_config/hop_length", 1 << 29,
       "Sortformer hop_length times subsampling_factor is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pointer) + " = " + c.value.dump());
    // Each case changes one key of an otherwise valid config, so the message it produces is the
    // one expected, not an earlier check failing instead.
    ExpectRefused(Patched(c.pointer, c.value), c.message);
  }
}

TEST(LoadConfig, AcceptsTheLimitsOfTheValueRanges) {
  // Each limit below sits on the accepted side of a check in RefusesValuesTheNetworkCannotRun.
  // Loading must succeed with all of them at once.
  Json config = kAoscOnly;
  // Zero layers is allowed, and 512 heads divides the default hidden_size of 512 with a head width
  // of 1.
  config["fc_encoder_config"] = {{"num_hidden_layers", 0}, {"num_attention_heads", 512}};
  config["tf_encoder_config"] = {{"encoder_layers", 0}, {"max_source_positions", 1}};
  // update merges into the existing modules_config section, keeping its use_aosc true, whereas the
  // assignments on the lines above replace whole sections.
  config["modules_config"].update({{"chunk_left_context", 0},
                                   {"spkcache_sil_frames_per_spk", 0},
                                   {"num_speakers", 1},
                                   {"spkcache_update_period", 1}});
  // The front end's own limits are the extractor's to check.
  config["processor_config"] = {{"hop_length", 0}, {"win_length", 1024}};
  // Without an exception here, every value above passed validation. The checks below confirm a
  // sample of them arrived unchanged.
  const Config loaded = LoadValue(config);
  EXPECT_EQ(loaded.num_hidden_layers, 0);
  EXPECT_EQ(loaded.num_attention_heads, 512);
  EXPECT_EQ(loaded.max_source_positions, 1);
  EXPECT_EQ(loaded.modules.spkcache_update_period, 1);
  // A zero hop_length loads, even though hop_length is multiplied by subsampling_factor in the
  // overflow check above.
  EXPECT_EQ(loaded.processor.hop_length, 0);
}

}  // namespace
}  // namespace sortformer
