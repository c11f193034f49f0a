// The voice-activity service, black-box: qwen3_asr_httpd with the silero_vad kind on a loopback
// port, driven over HTTP and websockets. Expected values come from the model run in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/wav.h"
#include "models/silero_vad/detector.h"
#include "models/silero_vad/timestamps.h"
#include "tests/support/http_client.h"
#include "tests/support/python.h"
#include "tests/support/server_process.h"
#include "tests/support/silero_vad_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"
#include "tests/support/websocket_client.h"

// Declared here so the test process can pin OpenBLAS to one thread itself; the library must be
// linked for this to build.
extern "C" void openblas_set_num_threads(int threads);

namespace silero_vad {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FormPart;
using test_support::HttpExchange;
using test_support::MultipartRequest;
using test_support::ServerProcess;
using test_support::TempDir;
using test_support::WebsocketClient;

// WebSocket opcodes as RFC 6455 numbers them. The FIN bit is passed separately when sending.
constexpr int kContinuation = 0;
constexpr int kBinary = 2;
constexpr int kText = 1;
constexpr int kClose = 8;
constexpr int kPing = 9;
constexpr int kPong = 10;

const std::filesystem::path kRealModel = PROJECT_SOURCE_DIR "/.deps/silero-vad/model";

// A form field without a filename.
FormPart Field(const std::string& name, const std::string& value) {
  // A part with no filename, which the route does not take as the file, as the no_name refusal
  // below shows.
  return {name, value, std::nullopt};
}

// The model's matrix products are tiny, and OpenBLAS's threads only contend for the cores. This
// process and the servers it starts (through the environment) run them on one thread, so both
// compute the same last bits: a product split over threads may round differently.
class OneBlasThread : public ::testing::Environment {
 public:
  void SetUp() override {
    // Set before any server starts, so every child process inherits it; overwrite replaces any
    // existing value.
    setenv("OPENBLAS_NUM_THREADS", "1", /*overwrite=*/1);
    openblas_set_num_threads(1);
  }
};
// Registered during static initialisation so it runs before the first test; gtest takes ownership
// of the environment.
const auto* const kOneBlasThread = ::testing::AddGlobalTestEnvironment(new OneBlasThread());

std::unique_ptr<ServerProcess> StartServer(const std::filesystem::path& model) {
  // QWEN3_ASR_HTTPD is the server binary's path, and the test reads the port back through port().
  return std::make_unique<ServerProcess>(
      QWEN3_ASR_HTTPD,
      std::vector<std::string>{"--model-kind", "silero_vad", "--model-path", model.string()});
}

std::string Bytes(const std::vector<float>& samples) {
  // The floats' bytes in host order. The stream refuses anything but float32 little-endian
  // samples, so these tests assume a little-endian host.
  std::string bytes(samples.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

std::vector<float> Noise(std::size_t count, std::uint32_t seed, float amplitude = 0.3f) {
  std::vector<float> out(count);
  for (auto& value : out) {
    seed = seed * 1664525u + 1013904223u;
    // seed >> 8 lies in [0, 2^24). Dividing by 2^23 gives [0, 2), and subtracting 1 gives [-1, 1),
    // so with the default amplitude the samples lie in [-0.3, 0.3). A count of 0 gives an empty
    // vector.
    value = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return out;
}

// The server's counts of running requests and open streams, as JSON.
json Health(int port) { return test_support::HealthRequestStates(port); }

bool AwaitStates(int port, const json& expected) {
  // Polls for up to 10 s, because the counts change only once the server has seen a connection
  // end.
  return test_support::AwaitRequestStates(port, expected, 10s);
}

// A speech-timestamps upload: the WAV as "file" and the given fields.
test_support::HttpResponse Upload(int port, const std::string& wav,
                                  std::vector<FormPart> fields = {}) {
  // The file part goes first, ahead of any option fields.
  fields.insert(fields.begin(), FormPart{"file", wav, "audio.wav"});
  return HttpExchange(port, MultipartRequest("/v1/vad/speech_timestamps", fields), 60s);
}

// The answer the route gives for these ranges.
std::string TimestampsBody(const std::vector<Timestamp>& timestamps) {
  // ordered_json keeps insertion order, so the dump puts start before end and sample_rate before
  // timestamps. The byte-for-byte comparison with the server's body depends on this.
  nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
  for (const auto& t : timestamps) {
    nlohmann::ordered_json range;
    range["start"] = t.start;
    range["end"] = t.end;
    ranges.push_back(std::move(range));
  }
  nlohmann::ordered_json body;
  body["sample_rate"] = 16000;
  body["timestamps"] = ranges;
  return body.dump();
}

std::string ProbabilityText(std::optional<float> probability) {
  nlohmann::ordered_json reply;
  // null when the message completed no chunk.
  reply["probability"] = probability ? nlohmann::ordered_json(static_cast<double>(*probability))
                                     : nlohmann::ordered_json(nullptr);
  return reply.dump();
}

std::unique_ptr<WebsocketClient> OpenStream(int port) {
  auto client = std::make_unique<WebsocketClient>(port);
  // 101 is Switching Protocols. The client is returned even on failure, so later expectations
  // report what happened.
  EXPECT_EQ(client->Upgrade("/v1/vad/stream"), 101);
  return client;
}

// The replies a stream must give for these messages: the probability of the last chunk each
// message completes, from the model fed chunk by chunk in this process.
std::vector<std::string> ExpectedReplies(const SileroVAD& model,
                                         const std::vector<std::vector<float>>& messages) {
  // One state and one pending buffer span all messages, as the stream keeps them. Leftover samples
  // wait for the next message: messages of 1 and 511 samples give null, then the probability of
  // the chunk they fill together.
  StreamState state;
  std::vector<float> pending;
  std::vector<std::string> replies;
  for (const auto& message : messages) {
    pending.insert(pending.end(), message.begin(), message.end());
    std::optional<float> last;
    std::size_t used = 0;
    for (; used + kChunkSamples <= pending.size(); used += kChunkSamples) {
      last = model.Feed(pending.data() + used, state);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    replies.push_back(ProbabilityText(last));
  }
  return replies;
}

// A model whose every weight is zero: the LSTM's state stays zero and each chunk's probability
// is sigmoid(0) = 0.5 exactly, whatever the audio.
void WriteConstantModel(const std::filesystem::path& dir) {
  auto tensors = test_support::SileroVadTensors(1);
  // zeros_like keeps each tensor's shape and dtype, so the loader's checks still pass.
  for (auto& [name, tensor] : tensors) tensor = mlx::core::zeros_like(tensor);
  test_support::WriteJson(dir / "config.json", test_support::SileroVadConfig());
  test_support::WriteSafetensors(dir / "model.safetensors", tensors);
}

// All tests of this suite share one server and one model directory, created once in SetUpTestSuite
// and held in static raw pointers. The server must exit with status 0 at the end.
class ConstantModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    WriteConstantModel(dir_->path());
    server_ = StartServer(dir_->path()).release();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->Shutdown(), 0);
    delete server_;
    delete dir_;
  }
  static int port() { return server_->port(); }
  static TempDir* dir_;
  static ServerProcess* server_;
};
TempDir* ConstantModel::dir_ = nullptr;
ServerProcess* ConstantModel::server_ = nullptr;

TEST_F(ConstantModel, SpeechTimestampsAnswers) {
  const auto one_second = test_support::WavBytes(test_support::Tone(1.0));
  // A one-second tone is 16000 samples. Every probability is exactly 0.5, so a threshold below 0.5
  // marks all the audio as speech and one above marks none.
  const std::string everything = R"({"sample_rate":16000,"timestamps":[{"start":0,"end":16000}]})";
  const std::string nothing = R"({"sample_rate":16000,"timestamps":[]})";
  const auto range = [](const std::string& name) { return name + " must be a number in [0, 1]"; };
  const auto integer = [](const std::string& name) {
    return name + " must be a non-negative integer";
  };
  auto with_nan = test_support::Tone(0.1);
  // A NaN at sample 100, written as a float32 WAV so it reaches the server.
  with_nan[100] = std::numeric_limits<float>::quiet_NaN();
  // The accepted cases include leading spaces, blank values and zero lengths. The refused ones
  // include values outside [0, 1], trailing text, NaN, values beyond float or int, negatives,
  // non-numbers and bad audio.
  const struct {
    const char* name;
    std::string wav;
    std::vector<FormPart> fields;
    int status;
    std::string body;  // the whole body, or after "detail:" the detail alone
  } cases[] = {
      {"defaults: every chunk is speech", one_second, {}, 200, everything},
      {"threshold 1", one_second, {Field("threshold", "1")}, 200, nothing},
      {"threshold 0", one_second, {Field("threshold", "0")}, 200, everything},
      {"threshold above the probability", one_second, {Field("threshold", "0.6")}, 200, nothing},
      {"leading spaces", one_second, {Field("threshold", "  0.6")}, 200, nothing},
      {"empty threshold keeps the default", one_second, {Field("threshold", "")}, 200, everything},
      {"no samples", test_support::WavBytes({}), {}, 200, nothing},
      {"padding and lengths",
       one_second,
       {Field("speech_pad_ms", "0"), Field("min_speech_duration_ms", "0"),
        Field("min_silence_duration_ms", "5")},
       200,
       everything},
      {"minimum speech longer than the audio",
       one_second,
       {Field("min_speech_duration_ms", "1001")},
       200,
       nothing},
      {"threshold 1.5",
       one_second,
       {Field("threshold", "1.5")},
       400,
       "detail:" + range("threshold")},
      {"threshold -0.1",
       one_second,
       {Field("threshold", "-0.1")},
       400,
       "detail:" + range("threshold")},
      {"threshold 0.5x",
       one_second,
       {Field("threshold", "0.5x")},
       400,
       "detail:" + range("threshold")},
      {"threshold nan",
       one_second,
       {Field("threshold", "nan")},
       400,
       "detail:" + range("threshold")},
      {"threshold beyond float",
       one_second,
       {Field("threshold", "1e99")},
       400,
       "detail:an option is out of range"},
      {"threshold not a number", one_second, {Field("threshold", "high")}, 400, "detail:stof"},
      {"negative minimum speech",
       one_second,
       {Field("min_speech_duration_ms", "-1")},
       400,
       "detail:" + integer("min_speech_duration_ms")},
      {"minimum speech with a unit",
       one_second,
       {Field("min_speech_duration_ms", "10ms")},
       400,
       "detail:" + integer("min_speech_duration_ms")},
      {"minimum speech beyond int",
       one_second,
       {Field("min_speech_duration_ms", "99999999999")},
       400,
       "detail:an option is out of range"},
      {"minimum silence not a number",
       one_second,
       {Field("min_silence_duration_ms", "x")},
       400,
       "detail:stoi"},
      {"negative padding",
       one_second,
       {Field("speech_pad_ms", "-30")},
       400,
       "detail:" + integer("speech_pad_ms")},
      {"non-finite audio",
       test_support::WavBytes(with_nan, test_support::WavFormat::kFloat32),
       {},
       400,
       "detail:Audio must be finite."},
      {"not a WAV file",
       "RIFF....not really",
       {},
       400,
       "detail:" +
           [] {
             // The expected detail is whatever DecodeWav throws here for the same bytes, so the
             // test follows its wording; "(decoded)" could only match if the bytes decoded.
             try {
               qwen3_asr::DecodeWav("RIFF....not really");
             } catch (const std::invalid_argument& error) {
               return std::string(error.what());
             }
             return std::string("(decoded)");
           }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = Upload(port(), c.wav, c.fields);
    EXPECT_EQ(response.status, c.status);
    // rfind at position 0 tests for the prefix, and substr(7) drops the seven characters of
    // "detail:".
    if (c.body.rfind("detail:", 0) == 0) {
      EXPECT_EQ(json::parse(response.body), json({{"detail", c.body.substr(7)}}));
    } else {
      EXPECT_EQ(response.body, c.body);
    }
  }
}

TEST_F(ConstantModel, SpeechTimestampsRefusals) {
  const auto get =
      HttpExchange(port(), test_support::HttpRequest("GET", "/v1/vad/speech_timestamps"));
  // Only POST is served on this route.
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, R"({"detail":"Method Not Allowed"})");
  const std::string required = R"({"detail":"file is required"})";
  // A body that isn't multipart, a form without a file part, and a file part without a filename
  // are all answered "file is required".
  const auto plain =
      HttpExchange(port(), test_support::HttpRequest("POST", "/v1/vad/speech_timestamps",
                                                     {{"Content-Type", "text/plain"}}, "hello"));
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, required);
  const auto no_file = HttpExchange(
      port(), MultipartRequest("/v1/vad/speech_timestamps", {Field("threshold", "0.5")}));
  EXPECT_EQ(no_file.body, required);
  const auto no_name = HttpExchange(
      port(),
      MultipartRequest("/v1/vad/speech_timestamps",
                       {{"file", test_support::WavBytes(test_support::Tone(0.1)), std::nullopt}}));
  EXPECT_EQ(no_name.body, required);
  // None of the refusals left a request counted as running.
  EXPECT_EQ(Health(port()), json({{"running", 0}, {"streams", 0}}));
}

TEST_F(ConstantModel, ServesOnlyItsOwnRoutes) {
  const auto models = HttpExchange(port(), test_support::HttpRequest("GET", "/v1/models"));
  ASSERT_EQ(models.status, 200);
  // The advertised model id is "tavu-silero_vad-" followed by 12 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(json::parse(models.body)["data"][0]["id"].get<std::string>(),
                               std::regex("tavu-silero_vad-[0-9a-f]{12}")))
      << models.body;
  // The kind transcribes nothing: no transcription route.
  const auto transcription = HttpExchange(
      port(),
      MultipartRequest("/v1/audio/transcriptions",
                       {{"file", test_support::WavBytes(test_support::Tone(0.1)), "a.wav"}}));
  EXPECT_EQ(transcription.status, 404);
  auto realtime = std::make_unique<WebsocketClient>(port());
  EXPECT_NE(realtime->Upgrade("/v1/realtime"), 101);
}

TEST_F(ConstantModel, StreamRepliesPerMessage) {
  auto client = OpenStream(port());
  // 600 samples complete the first chunk (88 remain); 1024 complete the second.
  for (const auto& [count, reply] :
       std::vector<std::pair<int, std::string>>{{300, R"({"probability":null})"},
                                                {300, R"({"probability":0.5})"},
                                                {424, R"({"probability":0.5})"},
                                                {511, R"({"probability":null})"},
                                                {0, R"({"probability":null})"},
                                                {1, R"({"probability":0.5})"}}) {
    // After the second chunk, nothing is pending. 511 samples give null, the empty message still
    // gets a null reply, and one more sample completes the third chunk.
    SCOPED_TRACE(count);
    // The count doubles as the seed; with the constant model, only the number of samples matters.
    client->SendFrame(kBinary, Bytes(Noise(count, count)));
    EXPECT_EQ(client->ReadText().value_or("(nothing)"), reply);
  }
  // One message in three fragments gets one reply.
  const auto samples = Bytes(Noise(1024, 3));
  // 1000 + 2000 + 1096 bytes make 4096 bytes, or 1024 floats, reassembled as one message: two
  // chunks and a single reply.
  client->SendFrame(kBinary, samples.substr(0, 1000), /*fin=*/false);
  client->SendFrame(kContinuation, samples.substr(1000, 2000), /*fin=*/false);
  client->SendFrame(kContinuation, samples.substr(3000), /*fin=*/true);
  EXPECT_EQ(client->ReadText().value_or("(nothing)"), R"({"probability":0.5})");
  // A ping is answered with its payload, and the stream goes on.
  client->SendFrame(kPing, "are you there");
  // The pong must carry the ping's exact payload.
  const auto pong = client->ReadFrame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, kPong);
  EXPECT_EQ(pong->payload, "are you there");
  // An unsolicited pong gets no answer, so the next text read is the reply to the binary message.
  client->SendFrame(kPong, "unasked");
  client->SendFrame(kBinary, Bytes(Noise(512, 4)));
  EXPECT_EQ(client->ReadText().value_or("(nothing)"), R"({"probability":0.5})");
}

// Threads of a process, from /proc.
int ThreadCount(pid_t pid) {
  // Reads Linux /proc status, returning -1 when no Threads: line is found.
  std::istringstream status(test_support::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The model runs on one long-lived thread: hundreds of messages and uploads leave the server
// with the threads it had (the array library keeps a stream and a thread for every thread that
// ever evaluates). The first message and upload start what lives as long as the process (the
// first upload of many chunks starts the thread pool).
TEST_F(ConstantModel, InferenceKeepsTheThreadCount) {
  // The server's process id, used to read its thread count.
  const pid_t pid = server_->process().pid();
  auto client = OpenStream(port());
  client->SendFrame(kBinary, Bytes(Noise(512, 1)));
  ASSERT_TRUE(client->ReadText().has_value());
  ASSERT_EQ(Upload(port(), test_support::WavBytes(test_support::Tone(0.2))).status, 200);
  const int before = ThreadCount(pid);
  for (int i = 0; i < 300; ++i) {
    client->SendFrame(kBinary, Bytes(Noise(512, i)));
    ASSERT_EQ(client->ReadText().value_or("(nothing)"), R"({"probability":0.5})");
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Upload(port(), test_support::WavBytes(test_support::Tone(0.2))).status, 200);
  }
  // Allows two threads of slack over the count after warm-up; 300 stream messages and 20 uploads
  // must not add more.
  EXPECT_LE(ThreadCount(pid), before + 2);
}

TEST_F(ConstantModel, StreamRefusalsClose) {
  // The server gives this text both for a text frame and for over-long audio.
  const std::string too_long = R"({"error":"Audio must be binary messages of at most 30 s."})";
  const std::string not_floats = R"({"error":"Audio must be float32 little-endian samples."})";
  auto with_nan = Noise(600, 1);
  // The last of the 600 samples is set to infinity.
  with_nan[599] = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> frames;  // opcode (with 0x80 when final)
    std::string error;
    int status;  // of the close frame after the error
  };
  // Close codes follow RFC 6455: 1003 for a data type not accepted, 1007 for a payload not as
  // required, and 1009 for a message too big. 30 s at 16 kHz is 480000 samples, or 1920000 bytes,
  // so 1920001 bytes, or 1920000 + 4 bytes in fragments, is over the limit.
  const std::vector<Case> cases = {
      {"text message", {{0x80 | kText, "{}"}}, too_long, 1003},
      {"six bytes", {{0x80 | kBinary, "123456"}}, not_floats, 1007},
      {"six bytes in two fragments",
       {{kBinary, "1234"}, {0x80 | kContinuation, "56"}},
       not_floats,
       1007},
      {"one byte over 30 s", {{0x80 | kBinary, std::string(1920001, '\0')}}, too_long, 1009},
      {"over 30 s in fragments",
       {{kBinary, std::string(1920000, '\0')}, {0x80 | kContinuation, std::string(4, '\0')}},
       too_long,
       1009},
      {"an infinite sample",
       {{0x80 | kBinary, Bytes(with_nan)}},
       R"({"error":"Audio must be finite."})",
       1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = OpenStream(port());
    for (const auto& [flags, payload] : c.frames) {
      // The low four bits are the opcode, and bit 0x80 is FIN.
      client->SendFrame(flags & 0x0F, payload, (flags & 0x80) != 0);
    }
    EXPECT_EQ(client->ReadText().value_or("(nothing)"), c.error);
    // The server sends the error text, then a close frame with the case's status.
    EXPECT_EQ(client->CloseStatus(), c.status);
  }
  // Exactly 30 s is accepted: 937 chunks and 256 samples pending.
  auto client = OpenStream(port());
  client->SendFrame(kBinary, std::string(1920000, '\0'));
  // Waits up to 30 s, because the one reply follows 937 chunk computations.
  EXPECT_EQ(client->ReadText(30s).value_or("(nothing)"), R"({"probability":0.5})");
  // The stream stays open and counted after the largest allowed message.
  EXPECT_TRUE(AwaitStates(port(), {{"running", 0}, {"streams", 1}}));
  client->SendFrame(kClose, "");
  // The server answers the client's close frame with its own.
  EXPECT_TRUE(client->ClosedByServer());
  EXPECT_TRUE(AwaitStates(port(), {{"running", 0}, {"streams", 0}}));
}

// Open streams and uploads in progress are capped as the frame caps realtime sessions and
// transcription uploads, so long-lived connections never take every request thread.
TEST(Caps, StreamsAndUploads) {
  // A server of its own, so no connection of another test holds a request thread.
  TempDir dir;
  // An all-zero model, so every reply is 0.5.
  WriteConstantModel(dir.path());
  auto server = StartServer(dir.path());
  const auto port = [&] { return server->port(); };
  std::vector<std::unique_ptr<WebsocketClient>> streams;
  // Sixteen open streams: the number at which the next upgrade is refused.
  for (int i = 0; i < 16; ++i) streams.push_back(OpenStream(port()));
  EXPECT_TRUE(AwaitStates(port(), {{"running", 0}, {"streams", 16}}));
  WebsocketClient refused(port());
  std::string answer;
  // The seventeenth upgrade gets 503, and answer holds what the upgrade read.
  EXPECT_EQ(refused.Upgrade("/v1/vad/stream", &answer), 503);
  answer += refused.socket().ReceiveAll(5s);  // the body may follow the head
  EXPECT_NE(answer.find(R"({"detail":"too many voice activity streams"})"), std::string::npos);
  streams.back()->SendFrame(kClose, "");
  EXPECT_TRUE(streams.back()->ClosedByServer());
  // The slot is free once the connection has ended, which comes after the close frame.
  EXPECT_TRUE(streams.back()->socket().ClosedByPeer(5s));
  // With that connection gone, the count settles at 15.
  streams.pop_back();
  EXPECT_TRUE(AwaitStates(port(), {{"running", 0}, {"streams", 15}}));
  streams.push_back(OpenStream(port()));
  // The reopened stream takes the freed slot and works.
  streams.back()->SendFrame(kBinary, Bytes(Noise(512, 1)));
  EXPECT_EQ(streams.back()->ReadText().value_or("(nothing)"), R"({"probability":0.5})");
  streams.clear();
  EXPECT_TRUE(AwaitStates(port(), {{"running", 0}, {"streams", 0}}));

  // Forty-one uploads whose bodies are held back: forty take the upload slots and wait for their
  // bodies, the last to arrive is refused at once.
  const auto wav = test_support::WavBytes(test_support::Tone(0.1));
  // The same request for all 41 connections.
  const auto request = MultipartRequest("/v1/vad/speech_timestamps", {{"file", wav, "a.wav"}});
  std::vector<std::unique_ptr<test_support::TcpConnection>> slow;
  for (int i = 0; i < 41; ++i) {
    slow.push_back(std::make_unique<test_support::TcpConnection>(port()));
    // Sends all but the last 10 bytes, so each accepted upload waits for the rest of its body.
    slow.back()->Send(request.substr(0, request.size() - 10));
  }
  // The refusal comes while the other forty still wait for their bodies.
  std::optional<std::size_t> refused_upload;
  // Which connection is refused depends on the order the server took them. So each is polled for 5
  // ms in turn, for up to 10 s, until one has an answer.
  std::string refusal;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!refused_upload && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < slow.size() && !refused_upload; ++i) {
      refusal = slow[i]->ReceiveSome(5ms);
      if (!refusal.empty()) refused_upload = i;
    }
  }
  ASSERT_TRUE(refused_upload.has_value());
  // The first bytes read and the rest up to the close make one response.
  const auto response =
      test_support::ParseHttpResponse(refusal + slow[*refused_upload]->ReceiveAll(5s));
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, R"({"detail":"server busy"})");
  int answered = 0;
  for (std::size_t i = 0; i < slow.size(); ++i) {
    if (i == *refused_upload) continue;
    // The held-back 10 bytes complete each body, and all 40 waiting uploads must then be answered
    // 200.
    slow[i]->Send(request.substr(request.size() - 10));
    if (test_support::ParseHttpResponse(slow[i]->ReceiveAll(20s)).status == 200) ++answered;
  }
  EXPECT_EQ(answered, 40);
  // With the slots free again, a plain upload succeeds, and the server exits with status 0.
  EXPECT_EQ(HttpExchange(port(), request).status, 200);
  EXPECT_EQ(server->Shutdown(), 0);
}

// Forty clients post a minute of audio each and vanish once the body is sent, taking every upload
// slot. Computing all forty would keep the server busy for seconds; no block is computed once a
// hang-up is noticed, so the server idles at once, and the next upload is answered.
TEST(Departures, UploadsWhoseClientsVanishAreNotComputed) {
  TempDir dir;
  WriteConstantModel(dir.path());
  auto server = StartServer(dir.path());
  // Builds a multipart upload of a tone of the given length in seconds.
  const auto upload = [](double seconds) {
    const std::string wav = test_support::WavBytes(test_support::Tone(seconds));
    return MultipartRequest("/v1/vad/speech_timestamps", {{"file", wav, "a.wav"}});
  };
  EXPECT_LT(test_support::BusySecondsAfterVanishingClients(*server, upload(60.0), 40), 0.2);
  const auto start = std::chrono::steady_clock::now();
  const auto answer = HttpExchange(server->port(), upload(1.0));
  // The next upload, one second of audio, must be answered within one second of sending, so no
  // abandoned work delays it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(server->Shutdown(), 0);
}

// A small random model: the answers must be those of the same model run in this process.
TEST(RandomModel, AnswersMatchTheModel) {
  TempDir dir;
  test_support::WriteSileroVadDir(dir.path(), /*seed=*/21);
  // The same directory is loaded here to compute the expected answers.
  const SileroVAD model(dir.path());
  auto server = StartServer(dir.path());

  std::vector<std::vector<float>> messages;
  std::uint32_t seed = 5;
  // The sizes include 0, sizes just under and over 512, and multiples of it, so the replies cover
  // null, one chunk and several. The seeds run from 5 to 14.
  for (int count : {1, 511, 700, 2000, 0, 5000, 17, 512, 1023, 3}) {
    messages.push_back(Noise(count, seed++));
  }
  const auto expected = ExpectedReplies(model, messages);
  auto client = OpenStream(server->port());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    client->SendFrame(kBinary, Bytes(messages[i]));
    EXPECT_EQ(client->ReadText().value_or("(nothing)"), expected[i]);
  }
  // The stream client is dropped before the upload part.
  client.reset();

  // Three seconds and 77 samples, sent as float32 WAV. The expected body is computed from these
  // same samples, so the server must see them unchanged.
  const auto samples = Noise(16000 * 3 + 77, 99);
  const auto wav = test_support::WavBytes(samples, test_support::WavFormat::kFloat32);
  // The local options mirror the two form fields; the rest stay at the model's defaults.
  TimestampOptions options = model.default_timestamp_options;
  options.threshold = 0.3f;
  options.min_speech_duration_ms = 0;
  const auto response = Upload(server->port(), wav,
                               {Field("threshold", "0.3"), Field("min_speech_duration_ms", "0")});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, TimestampsBody(ProbabilitiesToTimestamps(
                               model.PredictProbabilities(samples),
                               static_cast<std::int64_t>(samples.size()), options)));
  EXPECT_EQ(server->Shutdown(), 0);
}

// Eight uploads and four streams at once on the real model: every answer is the one the model
// gives alone, and the counters return to zero.
TEST(RealModel, ConcurrentUploadsAndStreams) {
  ASSERT_TRUE(std::filesystem::exists(kRealModel / "config.json"))
      << "the real model is missing: run scripts/fetch-silero-vad.sh";
  TempDir dir;
  const auto names = test_support::RunPython(
      "tests/models/silero_vad/onnx_reference.py",
      {(kRealModel.parent_path() / "package/silero_vad/data/silero_vad.onnx").string(),
       dir.path().string()});
  std::vector<std::vector<float>> recordings;
  std::istringstream lines(names);
  for (std::string name; std::getline(lines, name);) {
    const auto bytes = test_support::ReadFile(dir.path() / (name + ".f32"));
    // The file holds raw float32 samples, so its byte count divided by 4 is the sample count.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    recordings.push_back(std::move(samples));
  }
  ASSERT_EQ(recordings.size(), 4u);

  const SileroVAD model(kRealModel);
  struct UploadCase {
    std::string wav;
    std::string expected;
  };
  std::vector<UploadCase> uploads;
  for (const auto& samples : recordings) {
    for (auto format : {test_support::WavFormat::kPcm16, test_support::WavFormat::kFloat32}) {
      auto wav = test_support::WavBytes(samples, format);
      // Expected answers use the decoded samples, so the PCM16 upload is checked against its
      // quantised audio rather than the float originals.
      const auto decoded = qwen3_asr::DecodeWav(wav);
      uploads.push_back({std::move(wav), TimestampsBody(ProbabilitiesToTimestamps(
                                             model.PredictProbabilities(decoded),
                                             static_cast<std::int64_t>(decoded.size()),
                                             model.default_timestamp_options))});
    }
  }
  struct StreamCase {
    std::vector<std::vector<float>> messages;
    std::vector<std::string> expected;
  };
  std::vector<StreamCase> streams;
  for (std::size_t r = 0; r < recordings.size(); ++r) {
    StreamCase stream;
    // Steps of 700, 1600, 2500 and 3400 samples for the four recordings; the last message of each
    // may be shorter.
    const std::size_t step = 700 + 900 * r;  // message sizes that cut chunks anywhere
    for (std::size_t at = 0; at < recordings[r].size(); at += step) {
      const auto end = std::min(recordings[r].size(), at + step);
      stream.messages.emplace_back(recordings[r].begin() + static_cast<std::ptrdiff_t>(at),
                                   recordings[r].begin() + static_cast<std::ptrdiff_t>(end));
    }
    stream.expected = ExpectedReplies(model, stream.messages);
    streams.push_back(std::move(stream));
  }

  auto server = StartServer(kRealModel);
  const int port = server->port();
  std::vector<std::unique_ptr<WebsocketClient>> clients;
  for (std::size_t i = 0; i < streams.size(); ++i) clients.push_back(OpenStream(port));
  // All four streams are open before any upload starts.
  EXPECT_TRUE(AwaitStates(port, {{"running", 0}, {"streams", 4}}));

  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (const auto& upload : uploads) {
    // Each upload thread holds a reference to its own case. Mismatches are counted atomically and
    // reported with ADD_FAILURE from the thread.
    threads.emplace_back([&, &upload = upload] {
      const auto response = Upload(port, upload.wav);
      if (response.status != 200 || response.body != upload.expected) {
        ADD_FAILURE() << "upload answered " << response.status << " " << response.body;
        ++wrong;
      }
    });
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    // Each stream thread sends its messages in order and waits for each reply before the next,
    // matching ExpectedReplies' one reply per message.
    threads.emplace_back([&, i] {
      for (std::size_t m = 0; m < streams[i].messages.size(); ++m) {
        clients[i]->SendFrame(kBinary, Bytes(streams[i].messages[m]));
        const auto reply = clients[i]->ReadText(60s).value_or("(nothing)");
        if (reply != streams[i].expected[m]) {
          ADD_FAILURE() << "stream " << i << " message " << m << ": " << reply << " instead of "
                        << streams[i].expected[m];
          ++wrong;
        }
      }
    });
  }
  int most_running = 0;
  // Samples the running count every 5 ms while the workers run; most_running is read only after
  // the join.
  std::thread watcher([&] {
    while (!done) {
      const auto states = Health(port);
      // Only an object answer is sampled; anything else is skipped.
      if (states.is_object()) most_running = std::max(most_running, states.value("running", 0));
      std::this_thread::sleep_for(5ms);
    }
  });
  for (auto& thread : threads) thread.join();
  done = true;
  watcher.join();
  EXPECT_EQ(wrong, 0);
  // At least one request must have been seen running, and never more than the eight uploads.
  EXPECT_GE(most_running, 1);
  EXPECT_LE(most_running, 8);

  for (auto& client : clients) {
    client->SendFrame(kClose, "");
    // Each stream is closed by the client and must then be closed by the server, before the counts
    // are expected back at zero.
    EXPECT_TRUE(client->ClosedByServer());
  }
  EXPECT_TRUE(AwaitStates(port, {{"running", 0}, {"streams", 0}}));
  EXPECT_EQ(server->Shutdown(), 0);
}

}  // namespace
}  // namespace silero_vad
