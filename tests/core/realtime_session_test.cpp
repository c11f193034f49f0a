#include "core/realtime_session.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/capture_sender.h"
#include "tests/support/qwen3_asr_dir.h"
#include "tests/support/realtime_audio.h"
#include "tests/support/temp_dir.h"

namespace qwen3_asr {
namespace {

using nlohmann::json;
using test_support::Pcm16Base64;

// The deterministic model's answers: without a language the model names English first; with
// one (the prompt then ends in "<asr_text>") the transcript follows at once.
constexpr char kText[] = " hello world hi there la!";

using test_support::CaptureSender;

// What the session asked the transcriber for, and failures to inject into chosen decodes.
struct DecodeLog {
  std::mutex mutex;
  std::vector<TranscriptionOptions> options;
  std::vector<std::size_t> sample_counts;
  int fail_decode = -1;          // index of a decode whose job throws
  int unsendable_decode = -1;    // index of a decode whose text is not valid UTF-8
  bool forget_language = false;  // results come back without a language
};

// The real session; decodes are recorded and may be made to fail.
class RecordingSession : public RealtimeSession {
 public:
  RecordingSession(TranscriptionWorker& worker, const Qwen3ASRTranscriber& transcriber,
                   RealtimeSettings settings, SendFunction send, std::shared_ptr<DecodeLog> log)
      : RealtimeSession(worker, transcriber, settings, std::move(send)), log_(std::move(log)) {}

 protected:
  TranscriptionWorker::Work Decode(std::vector<float> samples,
                                   TranscriptionOptions options) const override {
    int index = 0;
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      index = static_cast<int>(log_->options.size());
      log_->options.push_back(options);
      log_->sample_counts.push_back(samples.size());
    }
    auto job = RealtimeSession::Decode(std::move(samples), std::move(options));
    return [job, log = log_, index](const std::atomic<bool>& cancel) {
      if (index == log->fail_decode) throw std::runtime_error("injected decode failure");
      TranscriptionResult result = job(cancel);
      if (log->forget_language) result.language.reset();
      if (index == log->unsendable_decode) result.text = "\xFF";
      return result;
    };
  }

 private:
  std::shared_ptr<DecodeLog> log_;
};

std::vector<float> Tone(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = (i % 32 < 16) ? 0.25f : -0.25f;
  return samples;
}

std::vector<float> Silence(std::size_t count) { return std::vector<float>(count, 0.0f); }

json Append(const std::vector<float>& samples) {
  return {{"type", "input_audio_buffer.append"}, {"audio", Pcm16Base64(samples)}};
}

const json kCommit = {{"type", "input_audio_buffer.commit"}};
const json kDone = {{"type", "transcription.done"}};

json Segment(int id, const std::string& text, bool is_final) {
  return {{"type", "transcription.segment"},
          {"segment_id", id},
          {"text", text},
          {"is_final", is_final}};
}

json Error(const std::string& type, const std::string& code, const std::string& message) {
  return {{"type", "error"}, {"error", {{"type", type}, {"code", code}, {"message", message}}}};
}

// Events without "event_id" and "event_index", after checking that those number the events
// first_index, first_index + 1, ... with well-formed identifiers.
std::vector<json> Stripped(const std::vector<json>& events, int first_index = 1) {
  std::vector<json> stripped;
  for (std::size_t i = 0; i < events.size(); ++i) {
    json event = events[i];
    EXPECT_EQ(event["event_index"], first_index + static_cast<int>(i));
    const std::string id = event["event_id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id.rfind("evt_", 0), 0u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    event.erase("event_id");
    event.erase("event_index");
    stripped.push_back(event);
  }
  return stripped;
}

class RealtimeSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir;
    test_support::WriteDeterministicQwen3Asr(dir_->path(), test_support::kHelloWorldSuccessors);
    // Loaded on the worker thread, as the server does.
    worker_ = new TranscriptionWorker([] { transcriber_ = new Qwen3ASRTranscriber(dir_->path()); });
  }
  static void TearDownTestSuite() {
    delete worker_;
    delete transcriber_;
    delete dir_;
  }

  std::shared_ptr<RecordingSession> NewSession(RealtimeSettings settings = Small()) {
    return std::make_shared<RecordingSession>(*worker_, *transcriber_, settings, sender_.Function(),
                                              log_);
  }

  // First partial after 1,600 samples, the next 1,600 later, segments of 16,000.
  static RealtimeSettings Small() { return {1600, 1600, 16000}; }

  // Returns once every job queued so far and its completion have run.
  static void AwaitWorker() {
    worker_->Transcribe([](const std::atomic<bool>&) { return TranscriptionResult{}; },
                        std::make_shared<std::atomic<bool>>(false));
  }

  std::vector<std::size_t> SampleCounts() {
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->sample_counts;
  }
  std::vector<TranscriptionOptions> Options() {
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->options;
  }

  static test_support::TempDir* dir_;
  static TranscriptionWorker* worker_;
  static Qwen3ASRTranscriber* transcriber_;
  CaptureSender sender_;
  std::shared_ptr<DecodeLog> log_ = std::make_shared<DecodeLog>();
};

test_support::TempDir* RealtimeSessionTest::dir_ = nullptr;
TranscriptionWorker* RealtimeSessionTest::worker_ = nullptr;
Qwen3ASRTranscriber* RealtimeSessionTest::transcriber_ = nullptr;

TEST_F(RealtimeSessionTest, PartialsOnScheduleFinalsOnCommitAndTheCompletedText) {
  auto session = NewSession();
  EXPECT_TRUE(session->Handle({{"type", "session.update"}, {"session", json::object()}}));
  // 1,000 samples: below the first decode.
  EXPECT_TRUE(session->Handle(Append(Tone(1000))));
  AwaitWorker();
  EXPECT_TRUE(SampleCounts().empty());
  // 2,000: the first partial decodes the whole segment so far.
  EXPECT_TRUE(session->Handle(Append(Tone(1000))));
  AwaitWorker();
  // 3,000: the next partial is due only at 2,000 + 1,600.
  EXPECT_TRUE(session->Handle(Append(Tone(1000))));
  AwaitWorker();
  // 4,000: a second partial with the same text sends no event.
  EXPECT_TRUE(session->Handle(Append(Tone(1000))));
  AwaitWorker();
  EXPECT_EQ(SampleCounts(), (std::vector<std::size_t>{2000, 4000}));
  // The final event repeats the partial text.
  EXPECT_TRUE(session->Handle(kCommit));
  // A commit with no audio since the last one sends nothing.
  EXPECT_TRUE(session->Handle(kCommit));
  // After a commit the next append opens segment 1.
  EXPECT_TRUE(session->Handle(Append(Tone(500))));
  EXPECT_FALSE(session->Handle(kDone));
  EXPECT_EQ(SampleCounts(), (std::vector<std::size_t>{2000, 4000, 4000, 500}));

  EXPECT_EQ(Stripped(sender_.events()),
            (std::vector<json>{{{"type", "transcription_session.updated"}},
                               Segment(0, kText, false),
                               Segment(0, kText, true),
                               Segment(1, kText, true),
                               {{"type", "transcription.completed"},
                                {"text", "hello world hi there la! hello world hi there la!"}}}));
  // Key order on the wire: the event's own keys, then the envelope.
  const std::string wire = sender_.texts().at(1);
  EXPECT_EQ(wire.rfind(R"({"type":"transcription.segment","segment_id":0,"text":" hello world hi )"
                       R"(there la!","is_final":false,"event_id":"evt_)",
                       0),
            0u)
      << wire;
}

TEST_F(RealtimeSessionTest, SilentAudioIsNeverDecoded) {
  auto session = NewSession();
  // Silent so far: tried at every append, not decoded.
  session->Handle(Append(Silence(2000)));
  session->Handle(Append(Silence(2000)));
  AwaitWorker();
  EXPECT_TRUE(SampleCounts().empty());
  // Once loud, the whole segment is decoded at once, without waiting another interval.
  session->Handle(Append(Tone(100)));
  AwaitWorker();
  EXPECT_EQ(SampleCounts(), (std::vector<std::size_t>{4100}));
  session->Handle(kCommit);
  // A silent segment closes with an empty final text and no decode.
  session->Handle(Append(Silence(3000)));
  session->Handle(kCommit);
  session->Handle(kDone);
  EXPECT_EQ(SampleCounts(), (std::vector<std::size_t>{4100, 4100}));
  EXPECT_EQ(Stripped(sender_.events()),
            (std::vector<json>{
                Segment(0, kText, false),
                Segment(0, kText, true),
                Segment(1, "", true),
                {{"type", "transcription.completed"}, {"text", "hello world hi there la!"}}}));
}

TEST_F(RealtimeSessionTest, LongAppendsAreCutIntoSegmentsOfTheMaximumLength) {
  // The server's defaults; 1,100,000 samples in one append, loud only in their last 1,000.
  auto session = NewSession(MakeRealtimeSettings(1000, 100, 30.0));
  std::vector<float> audio = Silence(1099000);
  const auto loud = Tone(1000);
  audio.insert(audio.end(), loud.begin(), loud.end());
  session->Handle(Append(audio));
  AwaitWorker();
  // Segments 0 and 1 of 480,000 samples are closed; segment 2 holds 140,000 and gets a partial.
  EXPECT_EQ(SampleCounts(), (std::vector<std::size_t>{140000}));
  session->Handle(kDone);
  EXPECT_EQ(SampleCounts(), (std::vector<std::size_t>{140000, 140000}));
  EXPECT_EQ(Stripped(sender_.events()),
            (std::vector<json>{
                Segment(0, "", true),
                Segment(1, "", true),
                Segment(2, kText, false),
                Segment(2, kText, true),
                {{"type", "transcription.completed"}, {"text", "hello world hi there la!"}}}));
}

TEST_F(RealtimeSessionTest, SegmentsReachingTheMaximumCloseOnTheirOwn) {
  auto session = NewSession({1600, 1600, 3000});
  session->Handle(Append(Tone(2000)));  // partial of 2,000
  AwaitWorker();
  session->Handle(Append(Tone(2000)));  // segment 0 closed at 3,000; segment 1 holds 1,000
  session->Handle(Append(Tone(7000)));  // 8,000: segments 1 and 2 closed; 3 holds 2,000
  AwaitWorker();
  EXPECT_EQ(SampleCounts(), (std::vector<std::size_t>{2000, 3000, 3000, 3000, 2000}));
  EXPECT_EQ(
      Stripped(sender_.events()),
      (std::vector<json>{Segment(0, kText, false), Segment(0, kText, true), Segment(1, kText, true),
                         Segment(2, kText, true), Segment(3, kText, false)}));
}

TEST_F(RealtimeSessionTest, LanguageIsForcedOnceKnownAndThePreviousTextFromTheThirdDecode) {
  struct Case {
    const char* name;
    std::vector<json> sessions;  // the "session" objects of "session.update" events, in order
    bool forget_language;        // the model never names a language
    std::optional<std::string> first_language;
  };
  const Case cases[] = {
      {"detected by the first decode", {}, false, std::nullopt},
      {"requested as a code", {{{"language", "en"}}}, false, "English"},
      {"an update without language clears it",
       {{{"language", "de"}}, json::object()},
       false,
       std::nullopt},
      {"a language that is not a string clears it",
       {{{"language", "de"}}, {{"language", 5}}},
       false,
       std::nullopt},
      {"never known", {}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<DecodeLog>();
    log_->forget_language = c.forget_language;
    sender_.Clear();
    auto session = NewSession();
    for (const json& body : c.sessions) {
      session->Handle({{"type", "session.update"}, {"session", body}});
    }
    for (int i = 0; i < 4; ++i) {
      session->Handle(Append(Tone(1600)));
      AwaitWorker();
    }
    const auto options = Options();
    ASSERT_EQ(options.size(), 4u);
    // The previous text less its last five tokens.
    std::vector<std::int32_t> ids = transcriber_->tokenizer().Encode(kText);
    ASSERT_GT(ids.size(), 5u);
    ids.resize(ids.size() - 5);
    const std::string retained = transcriber_->tokenizer().Decode(ids, /*skip_special=*/false);
    // From the first decode that names a language on, every decode forces it.
    const std::optional<std::string> later =
        c.forget_language ? std::nullopt : std::optional<std::string>("English");
    EXPECT_EQ(options[0].language, c.first_language);
    for (std::size_t i = 0; i < options.size(); ++i) {
      SCOPED_TRACE(i);
      if (i > 0) {
        EXPECT_EQ(options[i].language, later);
      }
      // Only from the third decode on, and only when the language is known.
      const bool prefixed = !c.forget_language && i >= 2;
      EXPECT_EQ(options[i].text_prefix, prefixed ? retained : "");
      EXPECT_EQ(options[i].prefix_ids, prefixed ? ids : std::vector<std::int32_t>());
      EXPECT_FALSE(options[i].max_new_tokens.has_value());
      EXPECT_FALSE(options[i].prompt.has_value());
      EXPECT_EQ(options[i].audio_layout, AudioLayout::kReference);
    }
    // The forced prefix does not change the text, so only the first partial is sent.
    std::vector<json> partials;
    for (const json& event : Stripped(sender_.events())) {
      if (event["type"] == "transcription.segment") partials.push_back(event);
    }
    EXPECT_EQ(partials, (std::vector<json>{Segment(0, kText, false)}));
  }
}

TEST_F(RealtimeSessionTest, ErrorEvents) {
  const std::string huge(kMaxAppendAudioBytes + 4, 'A');
  struct Case {
    const char* name;
    json event;
    json error;
  };
  const json invalid_event = Error("invalid_request_error", "invalid_event", "Unknown event type.");
  const json invalid_audio =
      Error("invalid_request_error", "invalid_audio", "Audio must be base64 PCM16.");
  const json unsupported =
      Error("invalid_request_error", "unsupported_session", "Only manual turns are supported.");
  const Case cases[] = {
      {"unknown type", {{"type", "response.create"}}, invalid_event},
      {"no type", {{"audio", "AAAA"}}, invalid_event},
      {"type not a string", {{"type", 3}}, invalid_event},
      {"audio missing", {{"type", "input_audio_buffer.append"}}, invalid_audio},
      {"audio not base64", {{"type", "input_audio_buffer.append"}, {"audio", "A"}}, invalid_audio},
      {"odd byte count", {{"type", "input_audio_buffer.append"}, {"audio", "AAAA"}}, invalid_audio},
      {"audio beyond the message cap",
       {{"type", "input_audio_buffer.append"}, {"audio", huge}},
       invalid_audio},
      {"update without session", {{"type", "session.update"}}, unsupported},
      {"session not an object", {{"type", "session.update"}, {"session", "x"}}, unsupported},
      {"automatic turns",
       {{"type", "session.update"}, {"session", {{"turn_detection", {{"type", "server_vad"}}}}}},
       unsupported},
  };
  auto session = NewSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(session->Handle(c.event));
    EXPECT_EQ(Stripped(sender_.events()).back(), c.error);
  }
  // None of them changed the session: no audio was kept, no segment was opened.
  EXPECT_FALSE(session->Handle(kDone));
  EXPECT_EQ(Stripped(sender_.events()).back(),
            (json{{"type", "transcription.completed"}, {"text", ""}}));
  EXPECT_TRUE(SampleCounts().empty());
}

TEST_F(RealtimeSessionTest, FailedDecodesAreLoggedAndReported) {
  const json failed = Error("server_error", "transcription_failed", "Transcription failed.");
  for (const int failing : {0, 1}) {
    SCOPED_TRACE(failing == 0 ? "partial" : "final");
    log_ = std::make_shared<DecodeLog>();
    log_->fail_decode = failing;
    sender_.Clear();
    auto session = NewSession();
    testing::internal::CaptureStderr();
    session->Handle(Append(Tone(2000)));
    AwaitWorker();
    session->Handle(kCommit);
    // The session goes on: the next segment is decoded as usual.
    session->Handle(Append(Tone(1000)));
    session->Handle(kDone);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              std::string("realtime decode failed: ") + typeid(std::runtime_error).name() + "\n");
    const auto events = Stripped(sender_.events());
    const json completed_two = {{"type", "transcription.completed"},
                                {"text", "hello world hi there la! hello world hi there la!"}};
    const json completed_one = {{"type", "transcription.completed"},
                                {"text", "hello world hi there la!"}};
    if (failing == 0) {
      // A failed partial: the segment keeps its schedule and still gets its final event.
      EXPECT_EQ(events, (std::vector<json>{failed, Segment(0, kText, true), Segment(1, kText, true),
                                           completed_two}));
    } else {
      // A failed final: the segment is dropped without a final event or a place in the text.
      EXPECT_EQ(events, (std::vector<json>{Segment(0, kText, false), failed,
                                           Segment(1, kText, true), completed_one}));
    }
  }
}

TEST_F(RealtimeSessionTest, AnEventThatCannotBeSentLeavesNothingStuck) {
  const std::string log_line =
      std::string("realtime session failed: ") + typeid(json::type_error).name() + "\n";
  {
    SCOPED_TRACE("partial");
    log_->unsendable_decode = 0;
    auto session = NewSession();
    testing::internal::CaptureStderr();
    session->Handle(Append(Tone(2000)));
    AwaitWorker();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), log_line);
    // The partial decode is over: the commit does not wait for it. The unsent event used up
    // its index.
    session->Handle(kCommit);
    EXPECT_EQ(Stripped(sender_.events(), 2), (std::vector<json>{Segment(0, kText, true)}));
  }
  {
    SCOPED_TRACE("final");
    log_ = std::make_shared<DecodeLog>();
    log_->unsendable_decode = 0;
    sender_.Clear();
    auto session = NewSession();
    session->Handle(Append(Tone(1000)));
    // The bridge logs this and closes the socket; the session itself is left usable.
    EXPECT_THROW(session->Handle(kCommit), json::exception);
    session->Handle(Append(Tone(2000)));
    AwaitWorker();
    EXPECT_EQ(SampleCounts(), (std::vector<std::size_t>{1000, 2000}));
    EXPECT_EQ(Stripped(sender_.events(), 2), (std::vector<json>{Segment(1, kText, false)}));
  }
}

TEST_F(RealtimeSessionTest, CloseWhileAFinalIsQueuedSendsAndLogsNothing) {
  auto session = NewSession();
  session->Handle(Append(Tone(1000)));  // below the first decode: nothing queued
  // Hold the worker so the final decode waits in the queue.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  worker_->Submit(
      [released](const std::atomic<bool>&) {
        released.wait();
        return TranscriptionResult{};
      },
      std::make_shared<std::atomic<bool>>(false), [](auto, auto) {});
  testing::internal::CaptureStderr();
  std::thread commit([&] { EXPECT_TRUE(session->Handle(kCommit)); });
  // Wait until the holding job runs and the final decode waits behind it.
  const std::map<std::string, std::int32_t> held = {{"queued", 1}, {"running", 1}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (worker_->RequestStates() != held && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(worker_->RequestStates(), held);
  session->Close();
  release.set_value();
  commit.join();
  // Events after the close go nowhere; their decodes end cancelled, without a word.
  EXPECT_TRUE(session->Handle(Append(Tone(4000))));
  EXPECT_FALSE(session->Handle(kDone));
  AwaitWorker();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(sender_.events().empty());
}

TEST_F(RealtimeSessionTest, PartialsOfClosedOrDroppedSessionsChangeNothing) {
  // A session released while its partial decode waits: the job neither keeps it alive nor
  // reaches it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  worker_->Submit(
      [released](const std::atomic<bool>&) {
        released.wait();
        return TranscriptionResult{};
      },
      std::make_shared<std::atomic<bool>>(false), [](auto, auto) {});
  std::weak_ptr<RealtimeSession> weak;
  {
    auto session = NewSession();
    weak = session;
    session->Handle(Append(Tone(2000)));
  }
  EXPECT_TRUE(weak.expired());
  release.set_value();
  AwaitWorker();
  EXPECT_EQ(SampleCounts(), (std::vector<std::size_t>{2000}));
  EXPECT_TRUE(sender_.events().empty());

  // A peer that is gone: the failed send of the partial closes the connection and cancels the
  // session, so the commit and the end decode nothing more.
  auto session = NewSession();
  sender_.Fail();
  session->Handle(Append(Tone(2000)));
  AwaitWorker();
  session->Handle(kCommit);
  EXPECT_FALSE(session->Handle(kDone));
  // The first decode was the released session's.
  EXPECT_EQ(SampleCounts(), (std::vector<std::size_t>{2000, 2000}));
}

// One append of thirteen segments and more from a peer that is gone: the first final's event
// cannot be sent, and none of the other segments is decoded for nobody.
TEST_F(RealtimeSessionTest, AFailedSendEndsALongBurst) {
  auto session = NewSession({1600, 1600, 3000});
  sender_.Fail();
  EXPECT_TRUE(session->Handle(Append(Tone(13 * 3000 + 500))));
  AwaitWorker();
  EXPECT_EQ(SampleCounts(), (std::vector<std::size_t>{3000}));
  EXPECT_FALSE(session->Handle(kDone));
  EXPECT_EQ(SampleCounts(), (std::vector<std::size_t>{3000}));
  EXPECT_TRUE(sender_.texts().empty());
}

TEST_F(RealtimeSessionTest, ConcurrentSessionsCloseAndGoAwayAtAnyPoint) {
  // Several websocket threads at once, each running sessions whose partial decodes complete on
  // the worker while the thread appends, commits, closes or drops its session.
  std::vector<std::thread> threads;
  std::atomic<int> completed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int s = 0; s < 9; ++s) {
        CaptureSender sender;
        auto session = std::make_shared<RecordingSession>(
            *worker_, *transcriber_, RealtimeSettings{400, 400, 1500}, sender.Function(), log_);
        const bool loud = (t + s) % 3 == 0;
        for (int step = 0; step < 1 + (s % 4); ++step) {
          session->Handle(Append(loud ? Tone(700) : Silence(700)));
          if ((s + step) % 3 == 0) session->Handle(kCommit);
        }
        switch (s % 3) {
          case 0:
            session->Close();
            session->Handle(kCommit);
            break;
          case 1:
            if (!session->Handle(kDone)) ++completed;
            EXPECT_EQ(json::parse(sender.texts().back())["type"], "transcription.completed");
            break;
          default:
            break;  // the owner lets go while decodes may still be queued
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A completion that ran before the first barrier may have queued one more partial.
  AwaitWorker();
  AwaitWorker();
  EXPECT_EQ(completed.load(), 12);
  EXPECT_TRUE(worker_->RequestStates().empty());
}

TEST_F(RealtimeSessionTest, RefusesSettingsWithoutASample) {
  EXPECT_THROW(NewSession({1600, 1600, 0}), std::invalid_argument);
  EXPECT_THROW(NewSession({-1, 1600, 16000}), std::invalid_argument);
  EXPECT_THROW(NewSession({1600, -1, 16000}), std::invalid_argument);
}

TEST(MakeRealtimeSettings, ConvertsMillisecondsAndSecondsToSamples) {
  struct Case {
    int interval_ms;
    int first_ms;
    double seconds;
    RealtimeSettings expected;
  };
  const Case cases[] = {
      {1000, 100, 30.0, {16000, 1600, 480000}},
      {1000, 100, 1.00001, {16000, 1600, 16000}},
      {1, 0, 0.0000625, {16, 0, 1}},
      {134217727, 134217727, 134217.0, {2147483632, 2147483632, 2147472000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const auto settings = MakeRealtimeSettings(c.interval_ms, c.first_ms, c.seconds);
    EXPECT_EQ(settings.decode_interval_samples, c.expected.decode_interval_samples);
    EXPECT_EQ(settings.first_decode_samples, c.expected.first_decode_samples);
    EXPECT_EQ(settings.max_segment_samples, c.expected.max_segment_samples);
  }
  for (const auto& [interval, first, seconds] :
       {std::tuple{0, 100, 30.0}, std::tuple{134217728, 100, 30.0}, std::tuple{1000, -1, 30.0},
        std::tuple{1000, 134217728, 30.0}, std::tuple{1000, 100, 0.00006},
        std::tuple{1000, 100, 134218.0}, std::tuple{1000, 100, std::nan("")}}) {
    SCOPED_TRACE(std::to_string(interval) + " " + std::to_string(first) + " " +
                 std::to_string(seconds));
    EXPECT_THROW(MakeRealtimeSettings(interval, first, seconds), std::invalid_argument);
  }
}

TEST(JoinTranscriptParts, SpacesOnlyBetweenScriptsWrittenWithSpaces) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::string joined;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"latin, trimmed", {"hello", "  world \n"}, "hello world"},
      {"chinese", {"你好", "世界"}, "你好世界"},
      {"latin then chinese", {"hello", "世界"}, "hello世界"},
      {"chinese then latin", {"你好", "world"}, "你好world"},
      {"empty and blank parts skipped", {"", "a", " \u3000 ", "b"}, "a b"},
      {"thai", {"สวัสดี", "ครับ"}, "สวัสดีครับ"},
      {"katakana", {"テスト", "です"}, "テストです"},
      {"full-width forms", {"ＡＢ", "cd"}, "ＡＢcd"},
      {"supplementary ideograph", {"a", "\U00020000"}, "a\U00020000"},
      {"georgian after the myanmar range", {"\u10A0", "a"}, "\u10A0 a"},
      {"punctuation still spaced", {"one.", "two"}, "one. two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JoinTranscriptParts(c.parts), c.joined);
  }
}

}  // namespace
}  // namespace qwen3_asr
