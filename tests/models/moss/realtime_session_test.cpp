/*
 * Drives MossRealtimeSession with the JSON events a websocket client would send (audio appends,
 * commits, session updates, transcription.done) and checks the JSON events it sends back through a
 * capturing sender. The models are deterministic, so each window's answer is Tagged at that
 * window's start, and every expected event can be rebuilt from its segment id and offset. Decodes
 * run on the fixture's shared worker. A test calls Drain after Handle and before reading events,
 * and holds the worker with a Gate to queue jobs behind it. The session's clock is the fixture's
 * now_ns_, moved only by Advance, which is how preview throttling is tested.
 */
#include "models/moss/realtime_session.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/capture_sender.h"
#include "tests/support/moss_dir.h"
#include "tests/support/realtime_audio.h"
#include "tests/support/realtime_harness.h"
#include "tests/support/temp_dir.h"

namespace moss {
namespace {

using nlohmann::json;
using qwen3_asr::TranscriptionResult;
using qwen3_asr::TranscriptionWorker;

// The deterministic answer of one window whose tags start at `offset` seconds.
std::string Tagged(double offset) {
  // At offset zero the model's text comes back as written, so "[1.5]" keeps one decimal. Any other
  // offset rewrites every tag to two decimals: offset 4.0 gives "[4.00]", "[5.20]", "[5.50]" and
  // "[6.00]".
  if (offset == 0.0) return "[0.00][S01] hello world[1.20][1.5][S02] hi there[2.00]";
  auto tag = [&](double t) {
    char text[32];
    std::snprintf(text, sizeof text, "[%.2f]", t + offset);
    return std::string(text);
  };
  return tag(0) + "[S01] hello world" + tag(1.2) + tag(1.5) + "[S02] hi there" + tag(2.0);
}

// Builds an input_audio_buffer.append event of `samples` equal PCM16 samples, base64 encoded. The
// tests count 16,000 samples to a second, so Append(64000) is 4 s.
json Append(std::size_t samples) {
  return {{"type", "input_audio_buffer.append"},
          {"audio", test_support::Pcm16Base64(std::vector<float>(samples, 0.01f))}};
}

using Fixture = test_support::WorkerModel<MossTranscriber>;
using Gate = test_support::WorkerGate;

// Fetches through SharedModel the fixture kept under `name`, with `write` filling its model
// directory; TearDownTestSuite drops all of them after the suite.
Fixture& NamedFixture(const std::string& name,
                      const std::function<void(const std::filesystem::path&)>& write) {
  return test_support::SharedModel<MossTranscriber>(name, write);
}

Fixture& TaggedModel() {
  return NamedFixture("tagged", [](const std::filesystem::path& dir) {
    test_support::WriteDeterministicMoss(dir, test_support::kTaggedSuccessors);
  });
}

class MossRealtimeTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { test_support::DropSharedModels<MossTranscriber>(); }

  // Remembers the fixture so Drain waits on the worker this session uses. The clock lambda
  // captures `this`, so a session must not be used after its test object is gone.
  std::shared_ptr<MossRealtimeSession> NewSession(Fixture& fixture = TaggedModel()) {
    fixture_ = &fixture;
    return std::make_shared<MossRealtimeSession>(*fixture.worker, *fixture.transcriber,
                                                 sender_.Function(), [this] { return now_ns_.load(); });
  }
  // Waits until every job queued so far, and its completion, has run.
  void Drain() { test_support::DrainWorker(*fixture_->worker); }
  std::vector<json> Events() { return test_support::NumberedEvents(sender_); }
  // Fractional seconds are truncated to whole nanoseconds before they are added.
  void Advance(double seconds) { now_ns_ += static_cast<std::int64_t>(seconds * 1e9); }

  test_support::CaptureSender sender_;
  // Starts at 1,000 s rather than zero and moves only through Advance.
  std::atomic<std::int64_t> now_ns_{1000000000000};
  Fixture* fixture_ = nullptr;
};

// A preview carries the window's raw tagged text with is_final false and no parsed segments.
json Preview(int id, double offset) {
  return {{"type", "transcription.segment"}, {"segment_id", id}, {"text", Tagged(offset)},
          {"is_final", false}};
}

json TaggedSegments(double offset) {
  return json::array({{{"start", offset}, {"end", offset + 1.2}, {"speaker", "S01"},
                       {"text", "hello world"}},
                      {{"start", offset + 1.5}, {"end", offset + 2.0}, {"speaker", "S02"},
                       {"text", "hi there"}}});
}

// A final adds the segments parsed from the same text.
json Final(int id, double offset) {
  return {{"type", "transcription.segment"}, {"segment_id", id}, {"text", Tagged(offset)},
          {"is_final", true}, {"segments", TaggedSegments(offset)}};
}

TEST(RealtimeTokenBudget, GrowsWithTheWindow) {
  struct Case {
    bool final;
    std::size_t samples;
    int budget;
  };
  // Finals of 64,000, 100,000 and 128,000 samples get one token per 500 samples (128, 200, 256);
  // 16,000 gets 96 rather than 32, and a million stops at 1,024. Previews get 48 at both 20,000
  // and 40,000 samples, and 1,024 at two million.
  for (const auto& c : {Case{true, 64000, 128}, Case{true, 100000, 200}, Case{true, 128000, 256},
                        Case{true, 16000, 96}, Case{true, 1000000, 1024},
                        Case{false, 40000, 48}, Case{false, 20000, 48}, Case{false, 2000000, 1024}}) {
    SCOPED_TRACE(std::to_string(c.samples) + (c.final ? " final" : " preview"));
    EXPECT_EQ(RealtimeTokenBudget(c.final, c.samples), c.budget);
  }
}

TEST_F(MossRealtimeTest, PreviewFromTwentyThousandSamplesAtMostOnceASecond) {
  auto session = NewSession();
  // 20,000 samples are the least that start a preview: 19,999 decode nothing and the next single
  // sample does.
  EXPECT_TRUE(session->Handle(Append(19999)));
  Drain();
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(session->Handle(Append(1)));
  Drain();
  EXPECT_EQ(Events(), std::vector<json>{Preview(0, 0.0)});

  // Within the second: none. Past it: the last 2.5 s.
  Advance(0.999999999);
  session->Handle(Append(30000));
  Drain();
  EXPECT_EQ(Events().size(), 1u);
  // With this extra nanosecond a full second has passed since the first preview, so the one-sample
  // append below starts a second preview.
  Advance(0.000000001);
  session->Handle(Append(1));
  Drain();
  ASSERT_EQ(Events().size(), 2u);
  // The preview covers the last 2.5 s, 40,000 of the 50,001 samples received, so its tags start at
  // 10,001 / 16,000 ≈ 0.625 s. It keeps segment id 0 because no final has been sent yet.
  EXPECT_EQ(Events()[1], Preview(0, (50001 - 40000) / 16000.0));

  // While a decode is in flight: none, however late.
  {
    // Until the end of this block the gate holds the worker, so the preview queued by the first
    // append cannot run.
    Gate gate(*fixture_->worker);
    Advance(2.0);
    session->Handle(Append(1000));  // queued behind the gate
    Advance(2.0);
    // The earlier preview is still waiting, so this append starts none although four seconds have
    // passed.
    session->Handle(Append(1000));
  }
  Drain();
  // Only the preview queued behind the gate has arrived.
  EXPECT_EQ(Events().size(), 3u);
}

TEST_F(MossRealtimeTest, FinalWindowsOfFourSeconds) {
  auto session = NewSession();
  // Each 64,000 samples (4 s) complete a final window, with no preview sent before it.
  session->Handle(Append(64000));
  Drain();
  session->Handle(Append(64000));
  Drain();
  EXPECT_EQ(Events(), (std::vector<json>{Final(0, 0.0), Final(1, 4.0)}));

  // Ten seconds at once: one final; 96,000 samples wait for the flush, one window of 6 s.
  sender_.Clear();
  // A new session numbers its segments from 0 again.
  auto other = NewSession();
  // 160,000 samples arrive in one append: the first 64,000 become final 0 right away and the other
  // 96,000 stay pending.
  other->Handle(Append(160000));
  Drain();
  ASSERT_EQ(sender_.events().size(), 1u);
  // The commit decodes the pending audio before Handle returns, so its final is captured without a
  // Drain. The 96,000 samples form one 6 s window with id 1 and tags starting at 4 s.
  EXPECT_TRUE(other->Handle({{"type", "input_audio_buffer.commit"}}));
  auto events = sender_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["segment_id"], 1);
  EXPECT_EQ(events[1]["text"], Tagged(4.0));
}

TEST_F(MossRealtimeTest, CommitsDecodeWhatIsPending) {
  struct Case {
    const char* name;
    std::size_t pending;
    std::vector<double> offsets;  // of the final windows
  };
  // 100,000 pending samples make one window. 130,000 make a 4 s window at 0 and one of the
  // remaining 66,000 at 4 s. An empty buffer makes no event at all.
  for (const auto& c : {Case{"100,000 samples", 100000, {0.0}}, Case{"130,000", 130000, {0.0, 4.0}},
                        Case{"nothing", 0, {}}}) {
    SCOPED_TRACE(c.name);
    sender_.Clear();
    auto session = NewSession();
    if (c.pending > 0) {
      // The first append starts a preview; the rest arrives while it is held in flight.
      Gate gate(*fixture_->worker);
      session->Handle(Append(20000));
      session->Handle(Append(c.pending - 20000));
    }
    // Draining runs the preview; the pending audio, though past 64,000 samples, is left for the
    // commit.
    Drain();
    // Drops the preview so only the commit's events are counted.
    sender_.Clear();
    session->Handle({{"type", "input_audio_buffer.commit"}});
    const auto events = sender_.events();
    ASSERT_EQ(events.size(), c.offsets.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i]["segment_id"], static_cast<int>(i));
      EXPECT_EQ(events[i]["is_final"], true);
      EXPECT_EQ(events[i]["text"], Tagged(c.offsets[i]));
    }
  }
}

TEST_F(MossRealtimeTest, APreviewAndTheNextFinalShareTheirId) {
  auto session = NewSession();
  // 30,000 samples start a preview with id 0; the next 34,000 complete the first 64,000-sample
  // window, whose final reuses id 0.
  session->Handle(Append(30000));
  Drain();
  session->Handle(Append(34000));
  Drain();
  EXPECT_EQ(Events(), (std::vector<json>{Preview(0, 0.0), Final(0, 0.0)}));
  // transcription.done makes Handle return false, and the completed event repeats the finals' text
  // and segments.
  EXPECT_FALSE(session->Handle({{"type", "transcription.done"}}));
  const auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], (json{{"type", "transcription.completed"}, {"text", Tagged(0.0)},
                             {"segments", TaggedSegments(0.0)}}));

  // Key order on the wire: the event's own keys, then the envelope.
  const std::string text = R"("text":")" + Tagged(0.0) + R"(")";
  const std::string segments =
      R"("segments":[{"start":0.0,"end":1.2,"speaker":"S01","text":"hello world"},)"
      R"({"start":1.5,"end":2.0,"speaker":"S02","text":"hi there"}])";
  // Each wire text must begin with these keys in this order, followed directly by "event_id",
  // whose value starts with "evt_".
  const std::vector<std::string> heads = {
      R"({"type":"transcription.segment","segment_id":0,)" + text + R"(,"is_final":false,)",
      R"({"type":"transcription.segment","segment_id":0,)" + text + R"(,"is_final":true,)" +
          segments + ",",
      R"({"type":"transcription.completed",)" + text + "," + segments + ","};
  const auto wire = sender_.texts();
  ASSERT_EQ(wire.size(), heads.size());
  for (std::size_t i = 0; i < heads.size(); ++i) {
    // rfind at position 0 finds the string only as a prefix of the wire text.
    EXPECT_EQ(wire[i].rfind(heads[i] + R"("event_id":"evt_)", 0), 0u) << wire[i];
  }
}

TEST_F(MossRealtimeTest, EmptyFinalsKeepTheirSegmentButNoLine) {
  // A model written with an empty successor table answers every window with empty text.
  auto session = NewSession(NamedFixture(
      "silent", [](const std::filesystem::path& dir) { test_support::WriteDeterministicMoss(dir, {}); }));
  session->Handle(Append(64000));
  Drain();
  // These 1,000 samples are decoded by the done event's flush, so no Drain is needed.
  session->Handle(Append(1000));
  EXPECT_FALSE(session->Handle({{"type", "transcription.done"}}));
  // An empty final still carries one segment spanning its window, with empty speaker and text. The
  // first 64,000 samples span 0 to 4 s, and the 1,000 samples the flush decodes span 4 to 4.0625 s
  // (1,000 / 16,000 = 0.0625).
  const json fallback0 = {{"start", 0.0}, {"end", 4.0}, {"speaker", ""}, {"text", ""}};
  const json fallback1 = {{"start", 4.0}, {"end", 4.0625}, {"speaker", ""}, {"text", ""}};
  // The completed text stays empty rather than joining two empty lines, while its segments keep
  // both fallbacks.
  EXPECT_EQ(Events(),
            (std::vector<json>{
                {{"type", "transcription.segment"}, {"segment_id", 0}, {"text", ""},
                 {"is_final", true}, {"segments", json::array({fallback0})}},
                {{"type", "transcription.segment"}, {"segment_id", 1}, {"text", ""},
                 {"is_final", true}, {"segments", json::array({fallback1})}},
                {{"type", "transcription.completed"}, {"text", ""},
                 {"segments", json::array({fallback0, fallback1})}}}));
}

TEST_F(MossRealtimeTest, PromptsReachLaterDecodes) {
  auto session = NewSession();
  const json updated = {{"type", "transcription_session.updated"}};
  auto update = [&](const json& prompt) {
    // Each update is a session.update whose session object carries only the given prompt.
    return session->Handle({{"type", "session.update"}, {"session", {{"prompt", prompt}}}});
  };
  // A complete template that ends in " hi": the answer continues " there[2.00]".
  EXPECT_TRUE(update("<|audio_pad|> hi"));
  EXPECT_TRUE(update("<|audio_pad|><|audio_pad|>"));  // refused; the template stays
  // turn_detection is answered with an unsupported_session error, yet Handle still returns true.
  EXPECT_TRUE(session->Handle(
      {{"type", "session.update"}, {"session", {{"turn_detection", {{"type", "server_vad"}}}}}}));
  session->Handle(Append(64000));
  Drain();
  auto events = Events();
  // Four events: the accepted update, the refused one, the unsupported turn detection, and the
  // final.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], updated);
  EXPECT_EQ(events[1], (json{{"type", "error"},
                             {"error",
                              {{"type", "invalid_request_error"},
                               {"code", "invalid_prompt"},
                               {"message", "prompt must carry at most one <|audio_pad|> placeholder"}}}}));
  EXPECT_EQ(events[2]["error"]["code"], "unsupported_session");
  EXPECT_EQ(events[3]["text"], "there[2.00]");

  // A change reaches only decodes made after it: the queued final keeps the template.
  {
    Gate gate(*fixture_->worker);
    // This final is queued behind the gate before the prompt is cleared, so it decodes with " hi"
    // and its tags start at 4 s.
    session->Handle(Append(64000));
    EXPECT_TRUE(update(5));  // a number clears the prompt
  }
  Drain();
  session->Handle(Append(64000));
  Drain();
  events = Events();
  ASSERT_EQ(events.size(), 7u);
  // The update's own event is sent at once, ahead of the final the gate held.
  EXPECT_EQ(events[4], updated);
  EXPECT_EQ(events[5]["text"], "there[6.00]");
  // With the prompt cleared, the third window answers in full at 8 s.
  EXPECT_EQ(events[6], Final(2, 8.0));
}

TEST_F(MossRealtimeTest, DoneOnAFreshSessionAndUnknownEvents) {
  auto session = NewSession();
  // input_audio_buffer.clear is met with the same invalid_event error as an event without a string
  // type; all three keep the session open.
  EXPECT_TRUE(session->Handle({{"type", "input_audio_buffer.clear"}}));
  EXPECT_TRUE(session->Handle({{"kind", "x"}}));
  EXPECT_TRUE(session->Handle({{"type", 3}}));
  // Done on a session that never received audio still sends completed, with empty text and no
  // segments.
  EXPECT_FALSE(session->Handle({{"type", "transcription.done"}}));
  const json unknown = {{"type", "error"},
                        {"error",
                         {{"type", "invalid_request_error"},
                          {"code", "invalid_event"},
                          {"message", "Unknown event type."}}}};
  EXPECT_EQ(Events(), (std::vector<json>{unknown, unknown, unknown,
                                         {{"type", "transcription.completed"},
                                          {"text", ""},
                                          {"segments", json::array()}}}));
}

TEST_F(MossRealtimeTest, AClosedSessionSendsNothingAndLogsNothing) {
  auto session = NewSession();
  testing::internal::CaptureStderr();
  {
    Gate gate(*fixture_->worker);
    // The final is still queued behind the gate when Close runs; once it is decoded, the test
    // checks that nothing was sent and nothing logged.
    session->Handle(Append(64000));
    session->Close();
  }
  Drain();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(sender_.texts().empty());
}

// More audio in one append than the backlog holds: the websocket thread waits while the worker
// is held (nothing more of the client's would be read meanwhile) and goes on once decodes have
// taken it all, every sample in its window, or at once when the session is closed.
TEST_F(MossRealtimeTest, AnAppendBeyondTheBacklogWaitsForItsWindows) {
  // 100,000 samples more than the backlog holds, all in one append.
  constexpr std::size_t kSamples = qwen3_asr::kMaxRealtimeBacklogSamples + 100000;
  const json big = Append(kSamples);
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed while waiting" : "decoded");
    sender_.Clear();
    auto session = NewSession();
    EXPECT_TRUE(test_support::HandleWhileWorkerHeld(*fixture_->worker, *session, big, close));
    Drain();
    // Done also flushes what is left; on the closed session it sends nothing.
    EXPECT_FALSE(session->Handle({{"type", "transcription.done"}}));
    const auto events = Events();
    if (close) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // Windows 0 and 1 while the append waited, the other 44 in the flush, the last one of
    // 100,000 samples: 46 windows of 4 s apart, as if the audio had come in small appends.
    ASSERT_EQ(events.size(), 47u);
    std::string text;
    for (int i = 0; i < 46; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(events[i]["segment_id"], i);
      EXPECT_EQ(events[i]["is_final"], true);
      EXPECT_EQ(events[i]["text"], Tagged(4.0 * i));
      text += (i == 0 ? "" : "\n") + Tagged(4.0 * i);
    }
    // The completed text joins all 46 final texts with newlines.
    EXPECT_EQ(events[46]["text"], text);
  }
}

// A peer gone during a commit's flush: the first final that cannot be sent ends the flush, and
// no other window is decoded for nobody.
TEST_F(MossRealtimeTest, AFailedSendEndsTheFlush) {
  // Shared between the sender callback, called on whichever thread sends, and the test body.
  std::mutex mutex;
  bool failing = false;
  std::unique_ptr<Gate> held;
  auto session = std::make_shared<MossRealtimeSession>(
      *TaggedModel().worker, *TaggedModel().transcriber,
      [&](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        // The first failure holds the worker: any later window would wait behind it.
        if (failing && held == nullptr) held = std::make_unique<Gate>(*TaggedModel().worker);
        return !failing;
      },
      [this] { return now_ns_.load(); });
  // The session was built by hand, so fixture_ is set here for Drain.
  fixture_ = &TaggedModel();
  // Ten windows' worth in one append: only window 0 is decoded now, and the other nine wait for
  // the commit's flush.
  session->Handle(Append(10 * 64000));  // window 0 now, nine more for the flush
  Drain();
  {
    std::lock_guard<std::mutex> lock(mutex);
    failing = true;
  }
  // The commit runs on another thread because, if the flush went on after the failed send, its
  // next window would wait behind the held worker and the commit would not return.
  auto commit = std::async(std::launch::async, [&] {
    return session->Handle({{"type", "input_audio_buffer.commit"}});
  });
  // The commit must have returned within ten seconds while the gate is still held.
  EXPECT_EQ(commit.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_NE(held, nullptr);
    auto states = fixture_->worker->RequestStates();
    // Only the gate's own job is on the worker, so no further window was queued.
    EXPECT_EQ(states["queued"] + states["running"], 1);  // the held worker only
    held.reset();
  }
  // The failed send does not make the commit report an error: Handle still returns true.
  EXPECT_TRUE(commit.get());
  Drain();
  // Once drained, the worker reports no requests left.
  EXPECT_TRUE(fixture_->worker->RequestStates().empty());
}

TEST_F(MossRealtimeTest, FailedDecodesAreReportedAndTheirWindowsLost) {
  // Deleting one adaptor bias leaves a model that loads but fails every decode.
  Fixture& broken = NamedFixture("broken", [](const std::filesystem::path& dir) {
    test_support::MossSizes sizes;
    auto tensors = test_support::RandomMossTensors(sizes, 1);
    tensors.erase("model.vq_adaptor.layers.3.bias");
    test_support::WriteMossTokenizer(dir);
    test_support::WriteMossWeights(dir, sizes, test_support::MossConfig(sizes),
                                   std::move(tensors), test_support::MossStorage::kPlain);
  });
  auto session = NewSession(broken);
  testing::internal::CaptureStderr();
  // Two decodes fail: the 4 s final window, and the 1,000 samples flushed by done.
  session->Handle(Append(64000));
  Drain();
  session->Handle(Append(1000));
  EXPECT_FALSE(session->Handle({{"type", "transcription.done"}}));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("realtime decode failed"), std::string::npos) << log;
  const json failed = {{"type", "error"},
                       {"error",
                        {{"type", "server_error"},
                         {"code", "transcription_failed"},
                         {"message", "Transcription failed."}}}};
  // Each failure is logged and sent as a server_error. Its window's text and segments are missing
  // from the completed event.
  EXPECT_EQ(Events(), (std::vector<json>{failed, failed,
                                         {{"type", "transcription.completed"},
                                          {"text", ""},
                                          {"segments", json::array()}}}));
}

}  // namespace
}  // namespace moss
