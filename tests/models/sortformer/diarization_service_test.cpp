// The "/v1/diarization/stream" websocket, black-box through the test server, with the replies
// checked against the same model fed in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "models/sortformer/model.h"
#include "models/sortformer/service.h"
#include "tests/models/sortformer/diarization_harness.h"

namespace diarization_test {
namespace {

using namespace std::chrono_literals;
using test_support::WebsocketClient;

// Each query is the raw text after the "?". Parsing skips empty pairs, lets a later duplicate win,
// and keeps the defaults for any option not named: threshold 0.5, min_duration 0, merge_gap 0.18,
// spkcache_max 188, fifo_max 188.
TEST(ParseFeedOptions, ReadsTheRawQuery) {
  // Each case pairs a query with every field expected after parsing, listed in the same order as
  // the field checks below.
  struct Case {
    const char* query;
    sortformer::FeedOptions expected;
  };
  // The upper bounds are accepted exactly: 1 for threshold, 3600 for the two durations and 4096
  // for both caches. Leading blanks in a value pass because the standard conversion skips them.
  // "-0" passes the range check, and EXPECT_EQ cannot tell it from 0.
  const Case cases[] = {
      {"", {0.5f, 0.0f, 0.18f, 188, 188}},
      {"threshold=0.7&merge_gap=0", {0.7f, 0.0f, 0.0f, 188, 188}},
      {"&&threshold=0.4&", {0.4f, 0.0f, 0.18f, 188, 188}},
      {"threshold=0.4&threshold=0.6", {0.6f, 0.0f, 0.18f, 188, 188}},
      {"threshold=1&min_duration=3600&merge_gap=3600", {1.0f, 3600.0f, 3600.0f, 188, 188}},
      {"threshold=-0&spkcache_max=1&fifo_max=0", {-0.0f, 0.0f, 0.18f, 1, 0}},
      {"spkcache_max=4096&fifo_max=4096", {0.5f, 0.0f, 0.18f, 4096, 4096}},
      {"threshold= 0.25&fifo_max= 7", {0.25f, 0.0f, 0.18f, 188, 7}},
  };
  // Each field is compared with exact equality, so a value such as 0.7 must parse to the same
  // float as the literal 0.7f.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const sortformer::FeedOptions options = sortformer::ParseFeedOptions(c.query);
    EXPECT_EQ(options.threshold, c.expected.threshold);
    EXPECT_EQ(options.min_duration, c.expected.min_duration);
    EXPECT_EQ(options.merge_gap, c.expected.merge_gap);
    EXPECT_EQ(options.spkcache_max, c.expected.spkcache_max);
    EXPECT_EQ(options.fifo_max, c.expected.fifo_max);
  }
}

// Parsing stops at the first bad pair, so "threshold=0.5&merge_gap" reports merge_gap. Keys are
// case-sensitive, an empty key is reported as unknown, and text left after a number ("%20", "+")
// is out of range rather than decoded. A fraction in an integer option is refused as well.
TEST(ParseFeedOptions, RefusesWithTheFirstProblem) {
  struct Case {
    const char* query;
    // Each case pairs a query with the exact invalid_argument text it must raise.
    const char* message;  // nullptr: the standard conversion's own exception
  };
  // "abc" and an empty value fail inside the standard conversion with invalid_argument.
  // 99999999999 overflows and raises out_of_range.
  const Case cases[] = {
      {"threshold", "threshold needs a value"},
      {"threshold=0.5&merge_gap", "merge_gap needs a value"},
      {"foo=1", "unknown option foo"},
      {"=1", "unknown option "},
      {"Threshold=0.5", "unknown option Threshold"},
      {"threshold=1.5", "threshold is out of range"},
      {"threshold=-0.1", "threshold is out of range"},
      {"threshold=nan", "threshold is out of range"},
      {"threshold=inf", "threshold is out of range"},
      {"threshold=0.5%20", "threshold is out of range"},
      {"threshold=0.5+", "threshold is out of range"},
      {"min_duration=3600.001", "min_duration is out of range"},
      {"spkcache_max=0", "spkcache_max is out of range"},
      {"fifo_max=-1", "fifo_max is out of range"},
      {"fifo_max=4097", "fifo_max is out of range"},
      {"fifo_max=1.5", "fifo_max is out of range"},
      {"threshold=abc", nullptr},
      {"threshold=", nullptr},
      {"spkcache_max=99999999999", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    try {
      sortformer::ParseFeedOptions(c.query);
      // Reached only when no exception was thrown, so every query in the table must be refused.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // For the nullptr cases any text is accepted, since it comes from the standard library.
      if (c.message != nullptr) {
        EXPECT_STREQ(e.what(), c.message);
      }
    } catch (const std::out_of_range&) {
      // The parser's own refusals all throw invalid_argument, so out_of_range is expected only
      // where the conversion itself overflows.
      EXPECT_EQ(c.message, nullptr);
    }
  }
}

// The largest feed and the position check follow the configuration; every term of the position
// sum may lie near the 32-bit limit.
TEST(SortformerService, SizesFeedsAndChecksPositionsFromTheConfiguration) {
  // max_feed is the expected max_feed_samples(), and defaults_fit says whether default FeedOptions
  // pass CheckStateLimits.
  struct Case {
    const char* name;
    nlohmann::json modules;
    int hop_length;
    std::uint64_t max_feed;
    bool defaults_fit;
  };
  // With a hop of 160 one output frame is 8 * 160 = 1280 samples, so the default update period
  // gives 1280 * 188 - 1 = 240639. A period of 375 gives 479999, and 376 would give 481279 but is
  // held at 480000, 30 s at 16 kHz. A hop of 200 gives 1600 * 188 - 1 = 300799. The two huge
  // values leave the feed size alone and fail only the position check.
  const Case cases[] = {
      {"defaults: 1280 * 188 - 1", {}, 160, 240639, true},
      {"just under 30 s", {{"spkcache_update_period", 375}}, 160, 479999, true},
      {"capped at 30 s", {{"spkcache_update_period", 376}}, 160, 480000, true},
      {"100 ms frames", {}, 200, 300799, true},
      {"huge cache length", {{"spkcache_len", 2147483647}}, 160, 240639, false},
      {"huge left context", {{"chunk_left_context", 2147483647}}, 160, 240639, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fixture = test_support::DefaultCacheSortformer();
    fixture.modules = c.modules;
    const ModelDir model(fixture, test_support::SortformerTensors(fixture));
    auto config = test_support::SortformerConfigJson(fixture);
    // The config is rewritten after ModelDir has written the directory and before the service
    // reads it, so the new hop_length is the one loaded.
    config["processor_config"]["hop_length"] = c.hop_length;
    test_support::WriteJson(model.dir().path() / "config.json", config);
    const sortformer::SortformerService service(model.dir().path());
    EXPECT_EQ(service.max_feed_samples(), c.max_feed);
    if (c.defaults_fit) {
      EXPECT_NO_THROW(service.CheckStateLimits(sortformer::FeedOptions{}));
    } else {
      EXPECT_THROW(service.CheckStateLimits(sortformer::FeedOptions{}), std::invalid_argument);
    }
  }
}

// One server for the suite, and the same model loaded here as the reference.
class DiarizationStream : public testing::Test {
 protected:
  // The directory is created first and deleted last, since both the server and the in-process
  // model are loaded from it. The server is released from its unique_ptr because the suite keeps
  // it in a raw static pointer.
  static void SetUpTestSuite() {
    model_dir_ = new ModelDir();
    server_ = Start(*model_dir_).release();
    model_ = new sortformer::SortformerModel(model_dir_->dir().path());
  }
  static void TearDownTestSuite() {
    // Stopping the server first lets the whole of its stderr be read and checked before anything
    // is deleted.
    EXPECT_EQ(server_->Shutdown(), 0);
    // No refusal, error reply or closed stream of this suite writes a log line.
    EXPECT_EQ(server_->process().RestOfStderr(), "");
    delete model_;
    delete server_;
    delete model_dir_;
  }
  static int port() { return server_->port(); }

  // The reply a feed must get, computed here on `state`.
  static nlohmann::json Expected(const std::vector<float>& samples,
                                 sortformer::StreamingState& state,
                                 const sortformer::FeedOptions& options) {
    // Feed advances `state`, so Expected must be called once per feed, in the order the feeds were
    // sent, to follow the server's own stream.
    const sortformer::FeedResult result = model_->Feed(samples, state, options);
    nlohmann::json rows = nlohmann::json::array();
    // Probabilities come flat, frame by frame. With 4 speakers, frame 2 and speaker 1 sit at index
    // 2 * 4 + 1 = 9.
    for (int f = 0; f < result.frames; ++f) {
      nlohmann::json row = nlohmann::json::array();
      for (int k = 0; k < result.speakers; ++k) {
        // Widening to double gives the same number the server writes for each single-precision
        // value, so the parsed reply compares equal.
        row.push_back(static_cast<double>(result.probabilities[f * result.speakers + k]));
      }
      rows.push_back(row);
    }
    nlohmann::json segments = nlohmann::json::array();
    for (const auto& s : result.segments) {
      segments.push_back({{"start", static_cast<double>(s.start)},
                          {"end", static_cast<double>(s.end)},
                          {"speaker", s.speaker}});
    }
    // The lengths are the second dimension of the fifo and cache tensors. Key order is not checked
    // by this plain json object; Keys checks it instead.
    return {{"frames", result.frames},
            {"speakers", result.speakers},
            {"probabilities", rows},
            {"segments", segments},
            {"state",
             {{"fifo_length", state.fifo.shape(1)},
              {"spkcache_length", state.spkcache.shape(1)},
              {"frames_processed", state.frames_processed}}}};
  }

  // ordered_json keeps keys in the order they were written, so the result shows the order of the
  // reply's own text.
  static std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
  }

  // Shared by every test of the suite, from SetUpTestSuite until TearDownTestSuite.
  static ModelDir* model_dir_;
  static test_support::ServerProcess* server_;
  static sortformer::SortformerModel* model_;
};

ModelDir* DiarizationStream::model_dir_ = nullptr;
test_support::ServerProcess* DiarizationStream::server_ = nullptr;
sortformer::SortformerModel* DiarizationStream::model_ = nullptr;

// Options are checked at the upgrade, and a refusal drops the connection with no HTTP answer.
// "?fifo_max=4096" parses, but 188 + 4096 + 1 + 188 = 4473 positions exceed 1500. The defaults
// need only 188 + 188 + 1 + 188 = 565.
TEST_F(DiarizationStream, QueryOptionsAcceptOrRefuseTheUpgrade) {
  struct Case {
    const char* query;
    bool accepted;
  };
  const Case cases[] = {
      {"", true},
      {"?", true},
      {"?threshold=0.7&merge_gap=0", true},
      {"?&&threshold=0.4&", true},
      {"?threshold=0.4&threshold=0.6", true},
      {"?threshold=0&min_duration=3600&merge_gap=3600", true},
      {"?spkcache_max=1&fifo_max=0", true},
      // 1000 + 311 + 1 + 188 = 1500 positions, the table's size; one more is too many.
      {"?spkcache_max=1000&fifo_max=311", true},
      {"?spkcache_max=1000&fifo_max=312", false},
      {"?fifo_max=4096", false},
      {"?threshold=1.5", false},
      {"?threshold=abc", false},
      {"?threshold", false},
      {"?foo=1", false},
      {"?fifo_max=4097", false},
      {"?spkcache_max=0", false},
      {"?threshold=0.5%20", false},
      {"?spkcache_max=99999999999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    WebsocketClient client(port());
    std::string response;
    // The raw upgrade response is captured so that a failure shows what the server sent.
    const int status = client.Upgrade(std::string(kStream) + c.query, &response);
    if (c.accepted) {
      EXPECT_EQ(status, 101) << response;
      // Two samples, the smallest feed, must give one frame on every accepted stream.
      EXPECT_EQ(FeedJson(client, Noise(2, 1))["frames"], 1);
    } else {
      // No answer at all: the connection is dropped.
      EXPECT_EQ(status, 0) << response;
      EXPECT_EQ(response, "");
      EXPECT_TRUE(client.socket().ClosedByPeer(5s));
    }
  }
  // Each client closes at the end of its iteration, so no stream is left once all the cases have
  // run.
  EXPECT_TRUE(AwaitStates(port(), {{"running", 0}, {"streams", 0}}));
}

TEST_F(DiarizationStream, RepliesFollowTheModelFeedByFeed) {
  // These options must match the query below, or the reference computation would differ from the
  // server's.
  const sortformer::FeedOptions options{0.5f, 0.0f, 0.18f, /*spkcache_max=*/8, /*fifo_max=*/4};
  auto client = Open(port(), "?spkcache_max=8&fifo_max=4");
  ASSERT_NE(client, nullptr);
  // A fresh state, like the one the server creates for a new stream.
  sortformer::StreamingState state = model_->InitStreamingState();
  // Feeds from a single frame up to the largest of 188 frames, 230 in all, against caches of only
  // 8 and 4 positions.
  const int feeds[] = {8, 8, 1, 20, 3, 188, 2};
  int processed = 0;
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const auto samples = Noise(SamplesFor(feeds[i]), 100 + i);
    const auto text = FeedText(*client, samples);
    ASSERT_TRUE(text.has_value());
    // Parsed as ordered_json to check key order here, and again as plain json below to compare
    // values.
    const auto reply = nlohmann::ordered_json::parse(*text);
    EXPECT_EQ(Keys(reply), (std::vector<std::string>{"frames", "speakers", "probabilities",
                                                     "segments", "state"}));
    EXPECT_EQ(Keys(reply["state"]),
              (std::vector<std::string>{"fifo_length", "spkcache_length", "frames_processed"}));
    for (const auto& segment : reply["segments"]) {
      EXPECT_EQ(Keys(segment), (std::vector<std::string>{"start", "end", "speaker"}));
    }
    processed += feeds[i];
    EXPECT_EQ(reply["frames"], feeds[i]);
    // Counts every feed so far. After 8, 8 and 1 frames it is 17.
    EXPECT_EQ(reply["state"]["frames_processed"], processed);
    EXPECT_EQ(nlohmann::json::parse(*text), Expected(samples, state, options));
  }
}

TEST_F(DiarizationStream, ThresholdsZeroAndOne) {
  {
    SCOPED_TRACE("threshold 0: every speaker speaks in every frame");
    auto client = Open(port(), "?threshold=0");
    ASSERT_NE(client, nullptr);
    // The first feed's reply is ignored. It only moves the stream past samples 0 and 1, so the
    // second feed starts at sample 2.
    FeedText(*client, Noise(2, 5));
    const auto text = FeedText(*client, Noise(2, 6));
    ASSERT_TRUE(text.has_value());
    // The second feed's audio: samples 2 and 3, from 2 / 16000 s to 4 / 16000 s in single
    // precision, written exactly.
    std::string segments;
    // One segment per speaker, 0 to 3, in speaker order, each covering the whole second feed.
    for (int k = 0; k < 4; ++k) {
      segments += std::string(k ? "," : "") + "{\"start\":0.0001250000059371814," +
                  "\"end\":0.0002500000118743628,\"speaker\":" + std::to_string(k) + "}";
    }
    // Searching the raw text checks the exact digits as written, which parsing into doubles would
    // hide.
    EXPECT_NE(text->find("\"segments\":[" + segments + "]"), std::string::npos) << *text;
    // Probabilities are single-precision values written in full.
    const auto reply = nlohmann::json::parse(*text);
    for (const auto& p : reply["probabilities"][0]) {
      const double value = p.get<double>();
      // A value that is unchanged by a round trip through float is exactly a single-precision
      // number.
      EXPECT_EQ(static_cast<double>(static_cast<float>(value)), value);
    }
  }
  {
    SCOPED_TRACE("threshold 1: no probability is above it");
    auto client = Open(port(), "?threshold=1");
    ASSERT_NE(client, nullptr);
    const auto reply = FeedJson(*client, Noise(SamplesFor(20), 7));
    EXPECT_EQ(reply["frames"], 20);
    // Even a probability equal to 1 does not count as above the threshold, so no segment appears.
    EXPECT_EQ(reply["segments"], nlohmann::json::array());
  }
}

TEST_F(DiarizationStream, LargestFeedAndOneByteMore) {
  auto client = Open(port());
  ASSERT_NE(client, nullptr);
  // 240639 samples give 188 frames, which fills the default fifo of 188.
  const auto reply = FeedJson(*client, Noise(240639, 8));
  EXPECT_EQ(reply["frames"], 188);
  EXPECT_EQ(reply["state"]["fifo_length"], 188);
  // One extra byte makes 962557 bytes. The size limit is checked before the multiple-of-4 rule, so
  // the reply is the too-long error, after which the server closes.
  client->SendFrame(kBinary, Bytes(Noise(240639, 9)) + "x");
  EXPECT_EQ(client->ReadText(),
            R"({"error":"A feed is a binary message of at most 240639 samples."})");
  EXPECT_TRUE(client->ClosedByServer());
}

TEST_F(DiarizationStream, UnusableMessagesCloseTheStream) {
  const std::string too_long =
      R"({"error":"A feed is a binary message of at most 240639 samples."})";
  const std::string bad_length =
      R"({"error":"A feed is 2 to 240639 float32 little-endian samples."})";
  const std::string not_finite = R"({"error":"Audio must be finite."})";
  struct Frame {
    int opcode;
    std::string payload;
    bool fin;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::string error;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Any text message gets the too-long error. Lengths under two samples or not a multiple of 4 get
  // the length error, with fragments counted as one message (3 + 3 = 6 bytes). Finiteness is
  // checked only once the length is good. The last case reaches 962556 + 4 bytes only when the
  // pieces are joined.
  const Case cases[] = {
      {"text message", {{kText, "{}", true}}, too_long},
      {"empty text message", {{kText, "", true}}, too_long},
      {"one sample", {{kBinary, Bytes({0.5f}), true}}, bad_length},
      {"no bytes", {{kBinary, "", true}}, bad_length},
      {"6 bytes", {{kBinary, "abcdef", true}}, bad_length},
      {"9 bytes", {{kBinary, std::string(9, '\0'), true}}, bad_length},
      {"6 bytes in two fragments",
       {{kBinary, "abc", false}, {kContinuation, "def", true}},
       bad_length},
      {"NaN", {{kBinary, Bytes({0.1f, nan, 0.2f}), true}}, not_finite},
      {"infinity", {{kBinary, Bytes({-inf, 0.0f}), true}}, not_finite},
      {"fragments past the buffer",
       {{kBinary, std::string(962556, '\0'), false}, {kContinuation, "abcd", true}},
       too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Open(port());
    ASSERT_NE(client, nullptr);
    for (const auto& frame : c.frames) client->SendFrame(frame.opcode, frame.payload, frame.fin);
    EXPECT_EQ(client->ReadText().value_or("(nothing)"), c.error);
    EXPECT_TRUE(client->ClosedByServer());
  }
  {
    SCOPED_TRACE("announced as 1 GiB: refused at the head, before any of the payload");
    auto client = Open(port());
    ASSERT_NE(client, nullptr);
    // FIN and binary, masked, a 64-bit length of 2^30, and the mask.
    const std::string head = {'\x82', '\xFF', 0, 0, 0, 0, '\x40', 0, 0, 0, 1, 2, 3, 4};
    ASSERT_TRUE(client->socket().Send(head));
    EXPECT_EQ(client->ReadText().value_or("(nothing)"), too_long);
    EXPECT_TRUE(client->ClosedByServer());
  }
  // Every stream of the cases has been closed by the server.
  EXPECT_TRUE(AwaitStates(port(), {{"running", 0}, {"streams", 0}}));
}

TEST_F(DiarizationStream, FragmentsMakeOneFeedAndPingsGetPongs) {
  const auto samples = Noise(SamplesFor(3), 11);
  const std::string bytes = Bytes(samples);
  std::string whole;
  {
    auto client = Open(port());
    ASSERT_NE(client, nullptr);
    // A fresh stream feeds the same samples whole, to give the reply the fragmented message must
    // match.
    whole = FeedText(*client, samples).value_or("(nothing)");
  }
  auto client = Open(port());
  ASSERT_NE(client, nullptr);
  // Cuts that split samples, with a ping and a pong between the fragments.
  client->SendFrame(kBinary, bytes.substr(0, 5), /*fin=*/false);
  client->SendFrame(kPing, "mid");
  client->SendFrame(kContinuation, bytes.substr(5, 1001), /*fin=*/false);
  client->SendFrame(kPong, "unasked");
  client->SendFrame(kContinuation, "", /*fin=*/false);
  client->SendFrame(kContinuation, bytes.substr(1006), /*fin=*/true);
  // The pong comes before the text reply because the ping was sent before the message's last
  // fragment.
  const auto pong = client->ReadFrame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, kPong);
  EXPECT_EQ(pong->payload, "mid");
  EXPECT_EQ(client->ReadText().value_or("(nothing)"), whole);
  // Pings between messages, empty or not, and the stream goes on.
  client->SendFrame(kPing, "");
  client->SendFrame(kPing, "abc");
  for (const char* payload : {"", "abc"}) {
    const auto frame = client->ReadFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->opcode, kPong);
    EXPECT_EQ(frame->payload, payload);
  }
  // 3 frames from the fragmented feed plus 1 from this 2-sample feed.
  EXPECT_EQ(FeedJson(*client, Noise(2, 12))["state"]["frames_processed"], 4);
  client->SendFrame(kClose, "");
  EXPECT_TRUE(client->ClosedByServer());
}

TEST_F(DiarizationStream, HealthCountsOpenStreamsAndRunningFeeds) {
  // Relies on the earlier tests having closed all their streams.
  ASSERT_TRUE(AwaitStates(port(), {{"running", 0}, {"streams", 0}}));
  auto first = Open(port());
  auto second = Open(port(), "?fifo_max=0");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(AwaitStates(port(), {{"running", 0}, {"streams", 2}}));
  // Largest feeds sent back to back keep the model busy for a while.
  for (int i = 0; i < 4; ++i) first->SendFrame(kBinary, Bytes(Noise(240639, 400 + i)));
  EXPECT_TRUE(AwaitStates(port(), {{"running", 1}, {"streams", 2}}));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(first->ReadText(30s).has_value());
  EXPECT_TRUE(AwaitStates(port(), {{"running", 0}, {"streams", 2}}));
  // A refused upgrade leaves the stream count unchanged.
  EXPECT_EQ(Open(port(), "?fifo_max=x"), nullptr);
  EXPECT_TRUE(AwaitStates(port(), {{"running", 0}, {"streams", 2}}));
  // A text message is unusable, so the server closes the first stream.
  first->SendText("x");
  EXPECT_TRUE(first->ClosedByServer());
  EXPECT_TRUE(AwaitStates(port(), {{"running", 0}, {"streams", 1}}));
  // A reset instead of a close handshake must still free the stream.
  second->socket().Close(/*reset=*/true);
  EXPECT_TRUE(AwaitStates(port(), {{"running", 0}, {"streams", 0}}));
}

TEST_F(DiarizationStream, CapsOpenStreams) {
  std::vector<std::unique_ptr<WebsocketClient>> streams;
  std::string refusal;
  // Up to 64 attempts, to show where the cap stops them.
  while (streams.size() < 64) {
    auto client = std::make_unique<WebsocketClient>(port());
    std::string response;
    if (client->Upgrade(kStream, &response) != 101) {
      // Unlike a refused query, the cap gets an HTTP answer, so the rest of its body is read.
      refusal = response + client->socket().ReceiveAll(5s);
      break;
    }
    streams.push_back(std::move(client));
  }
  EXPECT_EQ(streams.size(), 32u);
  const auto answer = test_support::ParseHttpResponse(refusal);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, R"({"detail":"too many diarization streams"})");
  EXPECT_TRUE(AwaitStates(port(), {{"running", 0}, {"streams", 32}}));
  // Every open stream still works, and a closed one frees its slot.
  for (auto& stream : streams) stream->SendFrame(kBinary, Bytes(Noise(2, 13)));
  for (auto& stream : streams) EXPECT_TRUE(stream->ReadText().has_value());
  streams.back()->SendFrame(kClose, "");
  EXPECT_TRUE(streams.back()->ClosedByServer());
  // The slot is free once the connection has ended, which comes after the close frame.
  EXPECT_TRUE(streams.back()->socket().ClosedByPeer(5s));
  streams.pop_back();
  ASSERT_TRUE(AwaitStates(port(), {{"running", 0}, {"streams", 31}}));
  // The temporary client closes at once, and clearing the vector closes the others, which brings
  // the count back to 0.
  EXPECT_NE(Open(port()), nullptr);
  streams.clear();
  EXPECT_TRUE(AwaitStates(port(), {{"running", 0}, {"streams", 0}}));
}

// Two streams fed at once, each with its own options: every reply is the one its own state
// gives, whatever the other stream does in between.
TEST_F(DiarizationStream, ConcurrentStreamsKeepTheirOwnState) {
  struct Stream {
    const char* query;
    sortformer::FeedOptions options;
    std::vector<std::string> replies;
  };
  Stream streams[] = {
      {"?fifo_max=0&spkcache_max=10", {0.5f, 0.0f, 0.18f, 10, 0}, {}},
      {"?threshold=0.3&merge_gap=0&fifo_max=6", {0.3f, 0.0f, 0.0f, 188, 6}, {}},
  };
  const int feeds[] = {5, 1, 9, 4, 12, 2};
  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) {
    // Each thread writes only its own entry of `streams`, which it captures by reference, with `s`
    // captured by value.
    threads.emplace_back([&, s] {
      auto client = Open(port(), streams[s].query);
      // A failed upgrade returns early. Assertions are not made inside the threads, and the short
      // reply list is caught after the join.
      if (client == nullptr) return;
      for (int i = 0; i < 6; ++i) {
        streams[s].replies.push_back(
            FeedText(*client, Noise(SamplesFor(feeds[i]), 200 + 10 * s + i)).value_or(""));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(streams[s].query);
    ASSERT_EQ(streams[s].replies.size(), 6u);
    sortformer::StreamingState state = model_->InitStreamingState();
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      // The same seed formula, 200 + 10 * s + i, gives the same noise again; for stream 1 and feed
      // 3 the seed is 213.
      const auto expected =
          Expected(Noise(SamplesFor(feeds[i]), 200 + 10 * s + i), state, streams[s].options);
      EXPECT_EQ(nlohmann::json::parse(streams[s].replies[i]), expected);
    }
  }
}

// A peer that sends feeds and reads none of the replies holds up only its own stream.
TEST_F(DiarizationStream, StalledPeerBlocksNobody) {
  // A 4096-byte receive buffer fills after a few replies, so the server's writes to this peer
  // stall.
  auto stalled = Open(port(), "", /*receive_buffer_bytes=*/4096);
  ASSERT_NE(stalled, nullptr);
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(stalled->SendFrame(kBinary, Bytes(Noise(2, i))));
  auto other = Open(port());
  ASSERT_NE(other, nullptr);
  for (int i = 0; i < 3; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(FeedJson(*other, Noise(SamplesFor(4), 300 + i))["frames"], 4);
    // Each reply on the other stream must arrive within 5 s, so it is not queued behind the
    // stalled one.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  }
  // The health route still answers while the stalled stream is held up.
  EXPECT_NE(Health(port()), nullptr);
  stalled->socket().Close(/*reset=*/true);
}

// A constant speaker streamed in feeds of 0.1 s, 1 s and 4.96 s: every turn lies within a frame
// of the audio it stands for, and the last one ends within a frame of the audio's end. Counting
// frames instead (two per 0.1 s, 63 per 4.96 s) would run ahead of the audio.
TEST(DiarizationStreamTime, FollowsTheAudioFedSoFar) {
  auto fixture = test_support::DefaultCacheSortformer();
  auto tensors = test_support::SortformerTensors(fixture);
  // Speaker 0 gets a large positive head value and the others large negative ones, so each reply
  // is expected to hold one segment, for speaker 0.
  test_support::SetConstantSpeakerHead(tensors, {20.0f, -20.0f, -20.0f, -20.0f});
  const ModelDir model(fixture, tensors);
  const auto server = Start(model);
  // 196800 / 16000 = 12.3 s.
  constexpr int kTotal = 196800;  // 12.3 s
  // One output frame, 1280 samples at 16 kHz.
  constexpr double kFrame = 0.08;
  const auto audio = Noise(kTotal, 31);
  // 0.1 s, 1 s and 4.96 s of audio. At 79360 samples the feeds are 79360, 79360 and a last one of
  // 38080.
  for (const int feed : {1600, 16000, 79360}) {
    SCOPED_TRACE(feed);
    auto client = Open(server->port());
    ASSERT_NE(client, nullptr);
    double last_end = 0.0;
    for (int start = 0; start < kTotal; start += feed) {
      // The last feed may be shorter. With 16000, twelve full feeds leave 4800 samples.
      const int end = std::min(kTotal, start + feed);
      const auto reply =
          FeedJson(*client, std::vector<float>(audio.begin() + start, audio.begin() + end));
      ASSERT_EQ(reply["segments"].size(), 1u) << reply.dump();
      const auto& segment = reply["segments"][0];
      // Turn times are measured from the audio fed so far: this feed's start and end samples over
      // 16000, give or take one frame.
      EXPECT_NEAR(segment["start"].get<double>(), start / 16000.0, kFrame) << start;
      EXPECT_NEAR(segment["end"].get<double>(), end / 16000.0, kFrame) << start;
      EXPECT_EQ(segment["speaker"], 0);
      last_end = segment["end"].get<double>();
    }
    // The last turn ends within a frame of 12.3 s for every feed size.
    EXPECT_NEAR(last_end, kTotal / 16000.0, kFrame);
  }
  EXPECT_EQ(server->Shutdown(), 0);
}

}  // namespace
}  // namespace diarization_test
