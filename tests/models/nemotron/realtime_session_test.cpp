#include "models/nemotron/realtime_session.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/capture_sender.h"
#include "tests/support/nemotron_dir.h"
#include "tests/support/realtime_audio.h"
#include "tests/support/realtime_harness.h"

namespace {

// Allocations on this thread before one fails with std::bad_alloc; -1 (the default) fails none.
// The replacement below allocates with malloc, as the library's own does, so the library's
// operator delete frees its memory.
thread_local long allocations_before_failure = -1;
thread_local long allocations_made = 0;  // on this thread, ever

}  // namespace

void* operator new(std::size_t size) {
  if (allocations_before_failure == 0) {
    allocations_before_failure = -1;
    throw std::bad_alloc();
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
  ++allocations_made;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

namespace nemotron {
namespace {

using nlohmann::json;
using Model = test_support::WorkerModel<NemotronTranscriber>;

constexpr int kA = 4;  // "a" in the fixture's vocabulary
// One encoder frame of audio at 16 kHz: 8 mel frames of 160 samples.
constexpr std::size_t kFrameSamples = 1280;

json Append(std::size_t samples) {
  return {{"type", "input_audio_buffer.append"},
          {"audio", test_support::Pcm16Base64(std::vector<float>(samples, 0.01f))}};
}

json Update(const json& session) { return {{"type", "session.update"}, {"session", session}}; }

const json kCommit = {{"type", "input_audio_buffer.commit"}};
const json kDone = {{"type", "transcription.done"}};
const json kUpdated = {{"type", "transcription_session.updated"}};

json Error(const std::string& type, const std::string& code, const std::string& message) {
  return {{"type", "error"}, {"error", {{"type", type}, {"code", code}, {"message", message}}}};
}

json InvalidRequest(const std::string& code, const std::string& message) {
  return Error("invalid_request_error", code, message);
}

const json kFailed = Error("server_error", "transcription_failed", "Transcription failed.");

json Partial(const std::string& text) {
  return {{"type", "transcription.segment"}, {"segment_id", 0}, {"text", text}, {"is_final", false}};
}

json Final(const std::string& text, const json& segments) {
  return {{"type", "transcription.segment"}, {"segment_id", 0}, {"text", text},
          {"is_final", true}, {"segments", segments}};
}

json Completed(const std::string& text, const json& segments) {
  return {{"type", "transcription.completed"}, {"text", text}, {"segments", segments}};
}

// "a" at every decoded encoder frame of 80 ms; whole steps are right_context + 1 = 14 frames.
Model& ForcedA() {
  return test_support::SharedModel<NemotronTranscriber>("forced a", [](const auto& dir) {
    test_support::NemotronFixture fixture;
    fixture.max_symbols = 1;
    fixture.right_context = 13;
    test_support::WriteForcedNemotron(dir, fixture, kA);
  });
}

// The running text after `samples` samples with steps of `chunk` frames: only whole steps are
// decoded, and a step needs 8 * chunk mel frames whose windows (512 samples, centred, hop 160)
// lie wholly inside the audio.
std::string RunningText(std::size_t samples, int chunk) {
  const std::size_t mel = samples < 256 ? 0 : (samples - 256) / 160 + 1;
  return std::string(mel / (8 * chunk) * chunk, 'a');
}

class NemotronRealtimeTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { test_support::DropSharedModels<NemotronTranscriber>(); }

  std::shared_ptr<NemotronRealtimeSession> NewSession(Model& model = ForcedA()) {
    model_ = &model;
    return std::make_shared<NemotronRealtimeSession>(*model.worker, *model.transcriber,
                                                     sender_.Function());
  }
  // Waits for the decodes queued so far, their completions and the decode those submitted.
  void Drain() {
    test_support::DrainWorker(*model_->worker);
    test_support::DrainWorker(*model_->worker);
  }
  std::vector<json> Events() { return test_support::NumberedEvents(sender_); }

  test_support::CaptureSender sender_;
  Model* model_ = nullptr;
};

// The partial texts of 29 appends of one frame's audio each, every append decoded before the
// next: they grow by whole steps of the chosen size.
TEST_F(NemotronRealtimeTest, ChunkSizesSnapToTheNearestStep) {
  struct Case {
    const char* name;
    std::vector<json> chunk_ms;  // one update each
    int frames;
  };
  const std::vector<Case> cases = {
      {"100 ms", {100}, 1},
      {"120 ms: a tie takes 80", {120}, 1},
      {"240 ms: a tie takes 160", {240}, 2},
      {"440 ms: 320", {440}, 4},
      {"840 ms: a tie takes 560", {840}, 7},
      {"5000 ms: 1120", {5000}, 14},
      {"fractional 161.5 ms: 160", {161.5}, 2},
      {"null clears", {100, nullptr}, 14},
      {"no update", {}, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_.Clear();
    auto session = NewSession();
    std::vector<json> expected;
    for (const json& chunk : c.chunk_ms) {
      ASSERT_TRUE(session->Handle(Update({{"chunk_ms", chunk}})));
      expected.push_back(kUpdated);
    }
    std::string last;
    for (std::size_t i = 1; i <= 29; ++i) {
      ASSERT_TRUE(session->Handle(Append(kFrameSamples)));
      Drain();
      const std::string text = RunningText(i * kFrameSamples, c.frames);
      if (!text.empty() && text != last) expected.push_back(Partial(text));
      last = text;
    }
    EXPECT_EQ(Events(), expected);
  }
}

TEST_F(NemotronRealtimeTest, RefusedChunkSizesChangeNothing) {
  auto session = NewSession();
  session->Handle(Update({{"chunk_ms", 100}}));
  const json invalid = InvalidRequest("invalid_chunk", "chunk_ms must be a positive number.");
  std::vector<json> expected = {kUpdated};
  for (const json& chunk : {json(0), json(-5), json(true), json("x"), json(-0.5)}) {
    SCOPED_TRACE(chunk.dump());
    EXPECT_TRUE(session->Handle(Update({{"chunk_ms", chunk}, {"language", "de-DE"}})));
    expected.push_back(invalid);
  }
  // Still steps of one frame.
  session->Handle(Append(2 * kFrameSamples));
  Drain();
  expected.push_back(Partial("a"));
  EXPECT_EQ(Events(), expected);
}

// An update replaces both settings: one with only a language drops the chunk size set before.
TEST_F(NemotronRealtimeTest, ALanguageOnlyUpdateClearsTheChunkSize) {
  auto session = NewSession();
  EXPECT_TRUE(session->Handle(Update({{"chunk_ms", 100}})));
  EXPECT_TRUE(session->Handle(Update({{"language", "de-DE"}})));
  // Steps of one frame would show "aa" after the first append.
  session->Handle(Append(2 * kFrameSamples + 256));
  Drain();
  session->Handle(Append(12 * kFrameSamples));
  Drain();
  EXPECT_EQ(Events(), (std::vector<json>{kUpdated, kUpdated, Partial(std::string(14, 'a'))}));
}

TEST_F(NemotronRealtimeTest, SettingsApplyOnlyBeforeTheFirstAudio) {
  const json started = InvalidRequest("session_started", "Settings apply before the first audio.");
  auto session = NewSession();
  EXPECT_TRUE(session->Handle({{"type", "input_audio_buffer.append"}, {"audio", "not base64!"}}));
  EXPECT_TRUE(session->Handle({{"type", "input_audio_buffer.append"}, {"audio", "AA=="}}));
  EXPECT_TRUE(session->Handle({{"type", "input_audio_buffer.append"}}));
  EXPECT_TRUE(session->Handle(Update({{"chunk_ms", 100}})));
  EXPECT_TRUE(session->Handle(Append(100)));
  EXPECT_TRUE(session->Handle(Update({{"chunk_ms", 5000}})));
  EXPECT_TRUE(session->Handle(Update({{"turn_detection", {{"type", "server_vad"}}}})));
  EXPECT_TRUE(session->Handle({{"type", "session.update"}, {"session", "x"}}));
  // Steps of one frame: the refused update changed nothing (2,660 samples: 16 mel frames).
  session->Handle(Append(2 * kFrameSamples));
  Drain();
  const json audio = InvalidRequest("invalid_audio", "Audio must be base64 PCM16.");
  const json unsupported =
      InvalidRequest("unsupported_session", "Only manual turns are supported.");
  EXPECT_EQ(Events(), (std::vector<json>{audio, audio, audio, kUpdated, started, unsupported,
                                         unsupported, Partial("aa")}));
}

// While a job holds the worker, three appends after the first wait together: the decode of the
// first, then one decode of the three, and one partial event each.
TEST_F(NemotronRealtimeTest, AudioArrivingDuringADecodeFormsTheNextJob) {
  auto session = NewSession();
  session->Handle(Update({{"chunk_ms", 80}}));
  {
    test_support::WorkerGate gate(*model_->worker);
    session->Handle(Append(kFrameSamples + 256));  // one step
    for (int i = 0; i < 3; ++i) session->Handle(Append(kFrameSamples));
    // The gate and the first decode; the gate may not have been taken up yet.
    auto states = model_->worker->RequestStates();
    EXPECT_EQ(states["running"] + states["queued"], 2);
  }
  Drain();
  EXPECT_EQ(Events(), (std::vector<json>{kUpdated, Partial("a"), Partial("aaaa")}));
  EXPECT_TRUE(model_->worker->RequestStates().empty());
}

// One second at steps of 14 frames: no whole step, so no partial; the commit decodes one short
// step of 14 frames, one sentence from 0 to 14 * 0.08 s.
TEST_F(NemotronRealtimeTest, CommitsAndTheEnd) {
  const std::string text(14, 'a');
  const json segments = json::array({{{"start", 0.0}, {"end", 14 * 0.08}, {"speaker", ""},
                                      {"text", text}}});
  const json finished = InvalidRequest(
      "session_finished", "The stream was committed; audio after it is not decoded.");
  const json started = InvalidRequest("session_started", "Settings apply before the first audio.");
  const json none = json::array();
  struct Case {
    const char* name;
    std::vector<json> script;
    std::vector<json> events;
  };
  const std::vector<Case> cases = {
      {"commit before any audio", {kCommit, Update({{"language", "de-DE"}}), kDone},
       {Final("", none), started, Completed("", none)}},
      {"two commits", {Append(16000), kCommit, kCommit, Append(100), kDone},
       {Final(text, segments), finished, Completed(text, segments)}},
      {"done without a commit", {Append(16000), kDone},
       {Final(text, segments), Completed(text, segments)}},
      {"done on a fresh session", {kDone}, {Final("", none), Completed("", none)}},
      {"unknown events", {{{"type", "input_audio_buffer.clear"}}, {{"kind", "x"}}, {{"type", 3}}},
       std::vector<json>(3, InvalidRequest("invalid_event", "Unknown event type."))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_.Clear();
    auto session = NewSession();
    for (std::size_t i = 0; i < c.script.size(); ++i) {
      EXPECT_EQ(session->Handle(c.script[i]), c.script[i] != kDone) << i;
    }
    std::vector<json> events = Events();
    // Segment times are sums of frame times: compared with a tolerance, then as text.
    for (json& event : events) {
      if (!event.contains("segments") || event["segments"].empty()) continue;
      EXPECT_NEAR(event["segments"][0]["end"].get<double>(), 1.12, 1e-9);
      event["segments"][0]["end"] = 14 * 0.08;
    }
    EXPECT_EQ(events, c.events);
  }
}

// A model without its last prompt tensor loads, and every decode that reaches a step fails.
Model& BrokenPrompt() {
  return test_support::SharedModel<NemotronTranscriber>("broken", [](const auto& dir) {
    test_support::NemotronFixture fixture;
    fixture.right_context = 13;
    test_support::Tensors tensors = test_support::NemotronTensors(fixture);
    tensors.erase("prompt_kernel.2.weight");
    test_support::WriteNemotronDir(dir, test_support::NemotronConfigJson(fixture), tensors);
  });
}

TEST_F(NemotronRealtimeTest, AFailedDecodeIsReportedOnceAndEndsTheDecoding) {
  struct Case {
    const char* name;
    std::vector<json> script;
  };
  // 36,000 samples hold two steps of 14 frames: the partial decode fails. 1,000 hold none: the
  // commit's decode fails.
  const std::vector<Case> cases = {
      {"partial decode", {Append(36000), Append(36000), kCommit, kCommit, kDone}},
      {"final decode", {Append(1000), kCommit, kCommit, kDone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_.Clear();
    auto session = NewSession(BrokenPrompt());
    testing::internal::CaptureStderr();
    for (const json& event : c.script) {
      session->Handle(event);
      Drain();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "realtime decode failed: St13runtime_error\n");
    EXPECT_EQ(Events(), (std::vector<json>{kFailed, Completed("", json::array())}));
  }
}

// The error event of a failed decode reaches the client before the completion that a waiting
// "transcription.done" sends. The decode's log line, written just before its error event, is
// held back meanwhile: a completion sent before it would come first.
TEST_F(NemotronRealtimeTest, AFailedDecodeIsReportedBeforeTheCompletion) {
  auto session = NewSession(BrokenPrompt());
  testing::internal::CaptureStderr();
  flockfile(stderr);
  session->Handle(Append(36000));  // a partial decode of two steps, which fails
  std::thread done([&] { EXPECT_FALSE(session->Handle(kDone)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  funlockfile(stderr);
  done.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "realtime decode failed: St13runtime_error\n");
  EXPECT_EQ(Events(), (std::vector<json>{kFailed, Completed("", json::array())}));
}

// A decode job that cannot be queued (memory runs out in the worker's Submit) fails the session
// instead of leaving a decode in flight: the commit after it returns and sends nothing. The last
// allocations of an append are those of the submission; one of them is made to fail.
TEST_F(NemotronRealtimeTest, ADecodeThatCannotBeQueuedLeavesNothingInFlight) {
  const json append = Append(36000);
  long total = 0;
  {
    auto session = NewSession();
    const long before = allocations_made;
    session->Handle(append);
    total = allocations_made - before;
    Drain();
  }
  bool failed_submission = false;
  for (long last = 1; last <= 3; ++last) {
    SCOPED_TRACE(last);
    sender_.Clear();
    auto session = NewSession();
    bool threw = false;
    allocations_before_failure = total - last;
    try {
      session->Handle(append);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    allocations_before_failure = -1;
    Drain();
    if (!threw) continue;  // the worker's queue needed one allocation less this time
    auto returned = std::make_shared<std::promise<void>>();
    std::future<void> commit = returned->get_future();
    std::thread([session, returned] {
      session->Handle(kCommit);
      returned->set_value();
    }).detach();
    if (commit.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the commit waits for a decode that was never queued";
      return;  // the waiting thread keeps its session
    }
    // An allocation before the submission fails leaves the session usable: its commit sends
    // the final event.
    if (Events().empty()) failed_submission = true;
  }
  EXPECT_TRUE(failed_submission);
}

// More audio in one append than the backlog holds: the websocket thread waits while the worker
// is held (nothing more of the client's would be read meanwhile) and goes on once decodes have
// taken it all, with the text of the same audio sent in small appends, or at once when the
// session is closed.
TEST_F(NemotronRealtimeTest, AnAppendBeyondTheBacklogWaitsForDecodes) {
  constexpr std::size_t kSamples = qwen3_asr::kMaxRealtimeBacklogSamples + 100000;
  std::string expected;
  {
    auto reference = NewSession();
    for (std::size_t sent = 0; sent < kSamples; sent += 160000) {
      reference->Handle(Append(std::min<std::size_t>(160000, kSamples - sent)));
      Drain();
    }
    reference->Handle(kCommit);
    expected = sender_.events().back()["text"];
  }
  const json big = Append(kSamples);
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed while waiting" : "decoded");
    sender_.Clear();
    auto session = NewSession();
    EXPECT_TRUE(test_support::HandleWhileWorkerHeld(*model_->worker, *session, big, close));
    EXPECT_TRUE(session->Handle(kCommit));
    Drain();
    const auto events = sender_.events();
    if (close) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back()["is_final"], true);
      EXPECT_EQ(events.back()["text"], expected);
    }
  }
}

TEST_F(NemotronRealtimeTest, AClosedSessionSendsAndLogsNothing) {
  auto session = NewSession();
  testing::internal::CaptureStderr();
  {
    test_support::WorkerGate gate(*model_->worker);
    session->Handle(Append(36000));
    session->Close();
  }
  Drain();
  EXPECT_TRUE(session->Handle(kCommit));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(sender_.texts().empty());
}

// A session that goes away with a decode queued: the completion finds nothing to tell.
TEST_F(NemotronRealtimeTest, ASessionGoneBeforeItsDecodeEnds) {
  auto session = NewSession();
  {
    test_support::WorkerGate gate(*model_->worker);
    session->Handle(Append(36000));
    session.reset();
  }
  Drain();
  EXPECT_TRUE(sender_.texts().empty());
}

// A day is 345,600 samples, and no chunk size is a whole encoder frame of 800 s.
Model& SlowClock() {
  return test_support::SharedModel<NemotronTranscriber>("slow clock", [](const auto& dir) {
    test_support::NemotronFixture fixture;
    fixture.max_symbols = 1;
    test_support::WriteForcedNemotron(dir, fixture, kA, test_support::SlowNemotronClock());
  });
}

// 25,000 samples a second: a day is 2,160,000,000 samples, more than an int holds.
Model& FastClock() {
  return test_support::SharedModel<NemotronTranscriber>("fast clock", [](const auto& dir) {
    test_support::NemotronFixture fixture;
    fixture.max_symbols = 1;
    test_support::WriteForcedNemotron(
        dir, fixture, kA, {{"sample_rate", 25000}, {"window_size", 0.02}, {"window_stride", 0.01}});
  });
}

TEST_F(NemotronRealtimeTest, ASessionTakesAtMostADayOfAudio) {
  const json too_long = InvalidRequest("session_too_long", "A session takes at most 24 hours of audio.");
  auto session = NewSession(SlowClock());
  ASSERT_DOUBLE_EQ(model_->transcriber->frame_seconds(), 800.0);
  {
    // The audio waits behind the gate; the session is closed before any of it is decoded.
    test_support::WorkerGate gate(*model_->worker);
    EXPECT_TRUE(session->Handle(Append(345599)));
    EXPECT_TRUE(session->Handle(Append(2)));  // one sample too many: refused, not counted
    EXPECT_TRUE(session->Handle(Append(1)));  // exactly a day
    EXPECT_TRUE(session->Handle(Append(1)));
    EXPECT_EQ(Events(), (std::vector<json>{too_long, too_long}));
    session->Close();
  }
  Drain();

  sender_.Clear();
  auto fast = NewSession(FastClock());
  {
    test_support::WorkerGate gate(*model_->worker);
    EXPECT_TRUE(fast->Handle(Append(1000)));
    EXPECT_TRUE(Events().empty());
    fast->Close();
  }
  Drain();
}

TEST_F(NemotronRealtimeTest, AChunkSizeOfNoWholeFrameFailsTheFirstAppend) {
  auto session = NewSession(SlowClock());
  EXPECT_TRUE(session->Handle(Update({{"chunk_ms", 1120}})));  // 0.0014 frames: none
  EXPECT_EQ(ChunkFramesForMilliseconds(1120, model_->transcriber->frame_seconds()), 0);
  try {
    session->Handle(Append(1000));
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "chunk_frames must be positive");
  }
  EXPECT_EQ(Events(), (std::vector<json>{kUpdated}));
}

TEST(ChunkFramesForMilliseconds, SnapsThenDividesByTheFrame) {
  struct Case {
    double chunk_ms;
    double frame_seconds;
    int frames;
  };
  for (const Case& c : {Case{100, 0.08, 1}, Case{120, 0.08, 1}, Case{120.001, 0.08, 2},
                        Case{240, 0.08, 2}, Case{440, 0.08, 4}, Case{440.5, 0.08, 7},
                        Case{840, 0.08, 7}, Case{5000, 0.08, 14}, Case{1e300, 0.08, 14},
                        Case{1e-9, 0.08, 1}, Case{560, 0.16, 4}, Case{80, 0.16, 1},
                        Case{80, 0.161, 0}, Case{1120, 1e-12, 2147483647}}) {
    SCOPED_TRACE(std::to_string(c.chunk_ms) + " ms at " + std::to_string(c.frame_seconds) + " s");
    EXPECT_EQ(ChunkFramesForMilliseconds(c.chunk_ms, c.frame_seconds), c.frames);
  }
}

}  // namespace
}  // namespace nemotron
