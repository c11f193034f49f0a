/*
 * Serves diarization over a websocket: each connection's query string becomes FeedOptions, which
 * are checked against the encoder's position budget, and accepted connections get a
 * DiarizationStream. Each binary message is size-checked twice, first at its frame head in Admit
 * and then whole in Receive. It is then decoded from little-endian float32, checked for finite
 * values and handed to SortformerService::Feed, which runs the model one feed at a time on the
 * worker thread. Replies are JSON holding each new frame's probabilities, the segments and the
 * state sizes. A statistics mutex guards the running and streams counters, and Open and Close keep
 * the stream count paired.
 */
#include "models/sortformer/service.h"

#include <civetweb.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/worker.h"
#include "service/http.h"
#include "service/limits.h"
#include "service/websocket_outbox.h"
#include "service/websocket_reader.h"
#include "service/websocket_stream.h"

namespace sortformer {
namespace {

// Upper bound for both integer options, so fifo_max=5000 is refused.
constexpr int kLargestOptionValue = 4096;

float ParseFloat(const std::string& key, const std::string& text, float maximum) {
  std::size_t used = 0;
  // std::stof throws for text it cannot parse; `used` counts the characters it consumed, so "0.5x"
  // stops at 3 of 4 and is refused below.
  const float value = std::stof(text, &used);
  // Negative zero passes: it is not below zero.
  if (used != text.size() || !std::isfinite(value) || value < 0.0f || value > maximum) {
    throw std::invalid_argument(key + " is out of range");
  }
  return value;
}

int ParseInt(const std::string& key, const std::string& text, int minimum) {
  std::size_t used = 0;
  const int value = std::stoi(text, &used, 10);
  // The minimum is 1 for spkcache_max and 0 for fifo_max; trailing text such as "12abc" is refused
  // like an out-of-range value.
  if (used != text.size() || value < minimum || value > kLargestOptionValue) {
    throw std::invalid_argument(key + " is out of range");
  }
  return value;
}

std::optional<FeedOptions> OptionsOf(const mg_connection* connection,
                                     const SortformerService& service) {
  // Parse and limit errors both collapse to nullopt, so the reason is lost and the route can only
  // refuse the upgrade.
  try {
    FeedOptions options = ParseFeedOptions(omni_server::QueryString(connection));
    service.CheckStateLimits(options);
    return options;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Samples from little-endian float32 bytes, assembled byte by byte: the message buffer need not
// be aligned for floats.
std::vector<float> DecodeSamples(const std::string& bytes) {
  // A trailing partial sample would be dropped here, but Receive has already refused any length
  // that is not a multiple of 4.
  std::vector<float> samples(bytes.size() / 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t bits = 0;
    // Byte 4i+3 ends up most significant, so the samples decode as little-endian whatever the
    // host's byte order.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(bytes[4 * i + b]);
    samples[i] = std::bit_cast<float>(bits);
  }
  return samples;
}

nlohmann::ordered_json ResultJson(const FeedResult& result, const StreamingState& state) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  // The probabilities are frame-major, so each row holds one frame's speakers; `at` throws if the
  // vector is shorter than frames * speakers.
  for (int frame = 0; frame < result.frames; ++frame) {
    nlohmann::ordered_json row = nlohmann::ordered_json::array();
    for (int speaker = 0; speaker < result.speakers; ++speaker) {
      row.push_back(static_cast<double>(
          result.probabilities.at(static_cast<std::size_t>(frame) * result.speakers + speaker)));
    }
    rows.push_back(std::move(row));
  }
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (const Segment& segment : result.segments) {
    nlohmann::ordered_json item;
    item["start"] = static_cast<double>(segment.start);
    item["end"] = static_cast<double>(segment.end);
    item["speaker"] = segment.speaker;
    segments.push_back(std::move(item));
  }
  nlohmann::ordered_json sizes;
  // This is read after Feed, so these lengths already reflect any compression of the FIFO and
  // cache.
  sizes["fifo_length"] = state.fifo.shape(1);
  sizes["spkcache_length"] = state.spkcache.shape(1);
  sizes["frames_processed"] = state.frames_processed;
  nlohmann::ordered_json reply;
  reply["frames"] = result.frames;
  reply["speakers"] = result.speakers;
  reply["probabilities"] = std::move(rows);
  reply["segments"] = std::move(segments);
  reply["state"] = std::move(sizes);
  return reply;
}

std::string TooLongMessage(std::uint64_t max_feed) {
  return "A feed is a binary message of at most " + std::to_string(max_feed) + " samples.";
}

std::string BadLengthMessage(std::uint64_t max_feed) {
  return "A feed is 2 to " + std::to_string(max_feed) + " float32 little-endian samples.";
}

// One "/v1/diarization/stream" websocket with the options of its query, counted as an open stream
// once the model's state for it exists. Replies leave through the outbox, so a peer that stops
// reading holds up only its writer until the outbox gives up on it.
class DiarizationStream : public asr_service::WebsocketProtocol {
 public:
  DiarizationStream(SortformerService& service, const FeedOptions& options)
      : service_(service), options_(options) {}

  void Open(asr_service::WebsocketOutbox& outbox, int) override {
    outbox_ = &outbox;
    // The state is made before the stream is counted, so a throwing InitStreamingState leaves
    // streams_ unchanged and Close then skips StreamClosed.
    state_ = service_.InitStreamingState();
    service_.StreamOpened();
  }

  // At a frame's head: text, and a feed that would grow past the longest allowed, are refused
  // with their error before any of their bytes are read.
  int Admit(int opcode, std::uint64_t message_bytes) override {
    if (opcode == MG_WEBSOCKET_OPCODE_TEXT) {
      return asr_service::SendStreamError(*outbox_, TooLongMessage(service_.max_feed_samples()),
                                          asr_service::kCloseUnsupportedData);
    }
    // Four bytes per sample: with 240639 samples allowed, a frame above 962556 bytes is closed as
    // too big before any of it is read.
    if (message_bytes > 4 * service_.max_feed_samples()) {
      return asr_service::SendStreamError(*outbox_, TooLongMessage(service_.max_feed_samples()),
                                          asr_service::kCloseTooBig);
    }
    return asr_service::kKeepOpen;
  }

  int Receive(std::string message) override {
    const std::uint64_t max_feed = service_.max_feed_samples();
    // There must be at least two whole samples: 6 bytes fails the multiple-of-4 test and 4 bytes
    // fails the 8-byte minimum.
    if (message.size() % 4 != 0 || message.size() < 8 || message.size() / 4 > max_feed) {
      return asr_service::SendStreamError(*outbox_, BadLengthMessage(max_feed),
                                          asr_service::kCloseInvalidData);
    }
    const std::vector<float> samples = DecodeSamples(message);
    if (!std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); })) {
      return asr_service::SendStreamError(*outbox_, "Audio must be finite.",
                                          asr_service::kCloseInvalidData);
    }
    // If Feed throws, the stream's state is left as it was, because the model replaces it only
    // after a feed succeeds.
    const FeedResult result = service_.Feed(samples, *state_, options_);
    // A peer that takes no more ends the stream through the outbox.
    outbox_->Push(MG_WEBSOCKET_OPCODE_TEXT, ResultJson(result, *state_).dump());
    return asr_service::kKeepOpen;
  }

  void Close() override {
    // The guard pairs StreamClosed with StreamOpened even when Close runs without a completed Open
    // or runs twice.
    if (state_.has_value()) {
      state_.reset();
      service_.StreamClosed();
    }
  }

 private:
  SortformerService& service_;
  const FeedOptions options_;
  asr_service::WebsocketOutbox* outbox_ = nullptr;
  std::optional<StreamingState> state_;  // set while the stream is counted open
};

std::uint64_t MaxFeedSamples(const SortformerModel& model) {
  const Config& config = model.config();
  // Rounded half away from zero.
  const std::int64_t frame_samples =
      std::llround(model.frame_duration() * static_cast<float>(config.processor.sampling_rate));
  // 1280 samples times an update period of 188, minus one, gives 240639.
  const std::int64_t value = frame_samples * config.modules.spkcache_update_period - 1;
  // A negative value compares as a huge unsigned one and gives the ceiling too.
  return static_cast<std::uint64_t>(value) < kFeedSampleCeiling ? static_cast<std::uint64_t>(value)
                                                                : kFeedSampleCeiling;
}

}  // namespace

FeedOptions ParseFeedOptions(const std::string& query) {
  FeedOptions options;
  std::size_t start = 0;
  // Using <= lets the last item, after the final '&', be read; an empty query yields one empty
  // item and the defaults.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const std::size_t equals = item.find('=');
    // A bare "threshold" throws here, while "threshold=" reaches stof with an empty value, which
    // throws there.
    if (equals == std::string::npos) throw std::invalid_argument(item + " needs a value");
    const std::string key = item.substr(0, equals);
    // Only the first '=' splits the item, so "a=b=c" gives the value "b=c".
    const std::string value = item.substr(equals + 1);
    if (key == "threshold") {
      options.threshold = ParseFloat(key, value, 1.0f);
    } else if (key == "min_duration") {
      options.min_duration = ParseFloat(key, value, 3600.0f);
    } else if (key == "merge_gap") {
      options.merge_gap = ParseFloat(key, value, 3600.0f);
    } else if (key == "spkcache_max") {
      options.spkcache_max = ParseInt(key, value, 1);
    } else if (key == "fifo_max") {
      options.fifo_max = ParseInt(key, value, 0);
    } else {
      throw std::invalid_argument("unknown option " + key);
    }
  }
  return options;
}

SortformerService::SortformerService(const std::filesystem::path& dir)
    : model_(dir), max_feed_samples_(MaxFeedSamples(model_)) {}

void SortformerService::Register(mg_context* context, qwen3_asr::TranscriptionWorker& worker) {
  // The worker is stored before the route exists, so every stream's model work goes to the worker
  // thread.
  worker_ = &worker;
  asr_service::WebsocketRoute stream;
  stream.slots = &stream_slots_;
  stream.busy_detail = "too many diarization streams";
  stream.failure_line = "diarization stream failed";
  // Bad options are refused without a word.
  stream.make = [this](const mg_connection* connection)
      -> std::unique_ptr<asr_service::WebsocketProtocol> {
    const std::optional<FeedOptions> options = OptionsOf(connection, *this);
    if (!options) return nullptr;
    return std::make_unique<DiarizationStream>(*this, *options);
  };
  asr_service::AddWebsocketRoute(context, "/v1/diarization/stream", std::move(stream));
}

std::map<std::string, std::int32_t> SortformerService::RequestStates() const {
  std::lock_guard<std::mutex> lock(statistics_mutex_);
  // The counters are copied under the lock, giving a consistent pair.
  return {{"running", running_}, {"streams", streams_}};
}

void SortformerService::CheckStateLimits(const FeedOptions& options) const {
  const Config& config = model_.config();
  const ModulesConfig& modules = config.modules;
  // Every term may lie near the 32-bit limit, so the sum is taken in 64 bits.
  const std::int64_t positions =
      std::int64_t{std::max(options.spkcache_max, modules.spkcache_len)} + options.fifo_max +
      modules.chunk_left_context + modules.spkcache_update_period;
  if (positions > config.max_source_positions) {
    throw std::invalid_argument("spkcache_max and fifo_max leave too few encoder positions");
  }
}

FeedResult SortformerService::Feed(const std::vector<float>& samples, StreamingState& state,
                                   const FeedOptions& options) {
  {
    std::lock_guard<std::mutex> statistics(statistics_mutex_);
    // Counted before waiting for the model mutex, so "running" also includes feeds queued behind
    // the current one.
    ++running_;
  }
  std::unique_lock<std::mutex> model_lock(model_mutex_);
  std::optional<FeedResult> result;
  try {
    OnModelThread([&] { result = model_.Feed(samples, state, options); });
  } catch (...) {
    // The model mutex is released before the statistics mutex is taken, so the error path never
    // holds both.
    model_lock.unlock();
    std::lock_guard<std::mutex> statistics(statistics_mutex_);
    --running_;
    throw;
  }
  {
    std::lock_guard<std::mutex> statistics(statistics_mutex_);
    --running_;
  }
  // The result is set, since OnModelThread returned without throwing only after the work ran.
  return std::move(*result);
}

StreamingState SortformerService::InitStreamingState() {
  std::optional<StreamingState> state;
  OnModelThread([&] { state = model_.InitStreamingState(); });
  return std::move(*state);
}

void SortformerService::OnModelThread(const std::function<void()>& work) {
  // Before Register there is no worker, so the work runs inline on the calling thread, such as
  // during construction.
  if (worker_ == nullptr) {
    work();
    return;
  }
  // The cancellation flag is fresh and never set, and the empty TranscriptionResult only satisfies
  // the worker's interface.
  worker_->Transcribe(
      [&work](const std::atomic<bool>&) {
        work();
        return qwen3_asr::TranscriptionResult{};
      },
      std::make_shared<std::atomic<bool>>(false));
}

void SortformerService::StreamOpened() {
  std::lock_guard<std::mutex> lock(statistics_mutex_);
  ++streams_;
}

void SortformerService::StreamClosed() {
  std::lock_guard<std::mutex> lock(statistics_mutex_);
  --streams_;
}

}  // namespace sortformer
