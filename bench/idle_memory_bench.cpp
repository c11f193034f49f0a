// What a server keeps resident once it is idle again after large requests, request after request:
// memory a request freed should go back to the system, so that the idle size does not ratchet up
// with each large upload or round of large realtime messages; and what that costs the first
// request after the memory has gone back.
//
// BM_VadUploads: qwen3_asr_httpd --model-kind silero_vad on the real Silero VAD model
// (.deps/silero-vad/model; the tiny random model of the tests when it is missing), --uploads
// PCM16 uploads of --upload-seconds of audio each to "/v1/vad/speech_timestamps", one after
// another.
// BM_TranscriptionUploads: nemotron_asr_httpd on the tiny Nemotron model of the tests, the same
// uploads to "/v1/audio/transcriptions".
// BM_RealtimeRounds: nemotron_asr_httpd on the same model, --rounds rounds of --sessions realtime
// sessions at once, each sending one append of just under 16 MiB (the largest message a server
// reads), waiting for the first event back and leaving.
//
// After each upload or round the benchmark waits until "/health" reports nothing running for
// half a second, then three seconds more (a server gives its free memory back once it has been
// idle for two), and reads the server's resident size (VmRSS). Each benchmark prints its series
// as a line "<name> idle MB: <loaded> | <after 1> <after 2> ...", and reports:
//   loaded_mb     resident size of the idle server once loaded, before any request
//   first_mb      resident size after the first request
//   last_mb       resident size after the last request
//   peak_mb       resident peak (VmHWM) over the whole series
//   request_s     median time of one upload (client's view: sending, the work, the answer), or
//                 of one round from the first connection to the last session's first event
//
// BM_VadFirstAfterReturn/seconds:<S>: the VAD server of BM_VadUploads, the time of the first
// upload after the server has given its memory back against uploads back to back, for uploads of
// --small-seconds (a body under 1 MiB) and of --upload-seconds. Only a large request (a body of
// 1 MiB or more) makes a return due, so each of --time-rounds rounds is: one upload of
// --upload-seconds, idle as above (the return done), then one upload of S seconds (the first after
// the return) and --back-to-back more right after it, each on a new connection. With
// --lead-seconds the round starts with an upload of that length instead: with a small one, the
// small uploads' rounds make no return due, which shows what the idle pause alone costs their
// first upload (the large uploads make a return due themselves). Prints the rounds' ratios as a
// line "<name> first / back to back: <round 1> <round 2> ...", and reports:
//   ratio         median over the rounds of the first upload's time over the median time of the
//                 round's back-to-back uploads
//   ratio_min, ratio_max   the smallest and largest of the rounds' ratios
//   first_s, back_to_back_s   median time of a first upload and of a back-to-back one
//
// Options (before Google Benchmark's own): --uploads N (default 12), --upload-seconds S (300),
// --rounds N (4), --sessions N (16), --small-seconds S (4), --time-rounds N (11), --back-to-back N
// (5), --lead-seconds S (--upload-seconds), --qwen3-asr-httpd PATH and --nemotron-asr-httpd PATH
// (other builds of the servers, older ones to compare).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bench/process_memory.h"
#include "tests/support/http_client.h"
#include "tests/support/nemotron_dir.h"
#include "tests/support/realtime_audio.h"
#include "tests/support/realtime_flood.h"
#include "tests/support/server_process.h"
#include "tests/support/silero_vad_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"
#include "tests/support/websocket_client.h"

namespace {

using namespace std::chrono_literals;
using bench_support::Seconds;
using nlohmann::json;

constexpr double kMb = 1e6;
// The longest realtime message a server reads (kMaxWebsocketMessageBytes), less room for the
// event's other bytes.
constexpr std::size_t kLargestMessage = (std::size_t{16} << 20) - 64;

// Waited after the server is idle before its resident size is read: time to give memory back.
constexpr auto kSettle = std::chrono::seconds(3);

struct Settings {
  int uploads = 12;
  double upload_seconds = 300;
  int rounds = 4;
  int sessions = 16;
  double small_seconds = 4;
  int time_rounds = 11;
  int back_to_back = 5;
  std::optional<double> lead_seconds;
  std::string qwen3_asr_httpd = QWEN3_ASR_HTTPD;
  std::string nemotron_asr_httpd = NEMOTRON_ASR_HTTPD;
};
Settings settings;

const std::filesystem::path kRealVad = PROJECT_SOURCE_DIR "/.deps/silero-vad/model";
constexpr char kVadRoute[] = "/v1/vad/speech_timestamps";

// The tiny Nemotron model of the server's tests: "a" at every decoded frame.
void WriteNemotron(const std::filesystem::path& dir) {
  test_support::NemotronFixture fixture;
  fixture.max_symbols = 1;
  fixture.right_context = 13;
  test_support::WriteForcedNemotron(dir, fixture, /*id=*/4);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Waits until the server is idle, then kSettle more for its memory to go back; false when it does
// not go idle.
bool AwaitReturn(int port) {
  if (!test_support::AwaitIdle(port, 10min)) return false;
  std::this_thread::sleep_for(kSettle);
  return true;
}

// Runs `request` `count` times on `server`, reading its idle resident size before the first and
// after each; prints the series and sets the counters. `request` returns false on a failure.
void Series(benchmark::State& state, const std::string& name, test_support::ServerProcess& server,
            int count, const std::function<bool()>& request) {
  const std::string pid = std::to_string(server.process().pid());
  const auto resident = [&] { return bench_memory::StatusBytes("VmRSS", pid) / kMb; };
  test_support::AwaitIdle(server.port(), 10min);
  const double loaded = resident();
  std::vector<double> idle;
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!request()) {
      state.SkipWithError("a request failed");
      return;
    }
    times.push_back(Seconds(start));
    if (!AwaitReturn(server.port())) {
      state.SkipWithError("the server did not go idle");
      return;
    }
    idle.push_back(resident());
  }
  std::string line = name + " idle MB: " + std::to_string(static_cast<int>(loaded + 0.5)) + " |";
  for (double mb : idle) line += " " + std::to_string(static_cast<int>(mb + 0.5));
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  state.counters["loaded_mb"] = loaded;
  state.counters["first_mb"] = idle.front();
  state.counters["last_mb"] = idle.back();
  state.counters["peak_mb"] = bench_memory::StatusBytes("VmHWM", pid) / kMb;
  state.counters["request_s"] = Median(times);
}

std::string UploadRequest(const std::string& path, double seconds) {
  return test_support::MultipartRequest(
      path, {{"file", test_support::WavBytes(test_support::Speechlike(seconds)), "a.wav"}});
}

bool Upload(int port, const std::string& request) {
  return test_support::HttpExchange(port, request, 30min).status == 200;
}

void Uploads(benchmark::State& state, const std::string& name, test_support::ServerProcess& server,
             const std::string& path) {
  const std::string request = UploadRequest(path, settings.upload_seconds);
  for (auto _ : state) {
    Series(state, name, server, settings.uploads, [&] { return Upload(server.port(), request); });
  }
}

// qwen3_asr_httpd serving the real Silero VAD model, or the tiny random one written into `tiny`
// when the real one is missing.
std::unique_ptr<test_support::ServerProcess> VadServer(const test_support::TempDir& tiny) {
  std::filesystem::path model = kRealVad;
  if (!std::filesystem::exists(model / "model.safetensors")) {
    test_support::WriteSileroVadDir(tiny.path(), /*seed=*/3);
    model = tiny.path();
  }
  return std::make_unique<test_support::ServerProcess>(
      settings.qwen3_asr_httpd,
      std::vector<std::string>{"--model-kind", "silero_vad", "--model-path", model.string()});
}

void BM_VadUploads(benchmark::State& state) {
  test_support::TempDir tiny;
  const auto server = VadServer(tiny);
  Uploads(state, "vad_uploads", *server, kVadRoute);
  server->Shutdown();
}

void BM_VadFirstAfterReturn(benchmark::State& state, const std::string& name, double seconds) {
  test_support::TempDir tiny;
  const auto server = VadServer(tiny);
  const int port = server->port();
  const std::string lead =
      UploadRequest(kVadRoute, settings.lead_seconds.value_or(settings.upload_seconds));
  const std::string request = UploadRequest(kVadRoute, seconds);
  for (auto _ : state) {
    std::vector<double> ratios;
    std::vector<double> firsts;
    std::vector<double> back_to_back;
    for (int round = 0; round < settings.time_rounds; ++round) {
      if (!Upload(port, lead) || !AwaitReturn(port)) {
        state.SkipWithError("the round's lead upload failed or the server did not go idle");
        return;
      }
      std::vector<double> times;
      for (int i = 0; i <= settings.back_to_back; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!Upload(port, request)) {
          state.SkipWithError("an upload failed");
          return;
        }
        times.push_back(Seconds(start));
      }
      firsts.push_back(times.front());
      times.erase(times.begin());
      ratios.push_back(firsts.back() / Median(times));
      back_to_back.insert(back_to_back.end(), times.begin(), times.end());
    }
    std::string line = name + " first / back to back:";
    for (double ratio : ratios) {
      char text[16];
      std::snprintf(text, sizeof text, " %.3f", ratio);
      line += text;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    state.counters["ratio"] = Median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["first_s"] = Median(firsts);
    state.counters["back_to_back_s"] = Median(back_to_back);
  }
  server->Shutdown();
}

void BM_TranscriptionUploads(benchmark::State& state) {
  test_support::TempDir dir;
  WriteNemotron(dir.path());
  test_support::ServerProcess server(settings.nemotron_asr_httpd,
                                     {"--model-path", dir.path().string()});
  Uploads(state, "transcription_uploads", server, "/v1/audio/transcriptions");
  server.Shutdown();
}

// The append: base64 PCM16 of a Speechlike recording just long enough to fill the message.
std::string LargestAppend() {
  const std::string head = R"({"type":"input_audio_buffer.append","audio":")";
  const std::size_t base64 = kLargestMessage - head.size() - 2;
  const double seconds = static_cast<double>(base64 / 4 * 3 / 2) / 16000.0;
  const std::string event =
      head + test_support::Pcm16Base64(test_support::Speechlike(seconds)) + "\"}";
  if (event.size() > kLargestMessage) throw std::logic_error("the append is too long");
  return event;
}

void BM_RealtimeRounds(benchmark::State& state) {
  test_support::TempDir dir;
  WriteNemotron(dir.path());
  test_support::ServerProcess server(settings.nemotron_asr_httpd,
                                     {"--model-path", dir.path().string()});
  const std::string append = LargestAppend();
  for (auto _ : state) {
    Series(state, "realtime_rounds", server, settings.rounds, [&] {
      std::vector<std::unique_ptr<test_support::WebsocketClient>> sessions;
      for (int i = 0; i < settings.sessions; ++i) {
        sessions.push_back(std::make_unique<test_support::WebsocketClient>(server.port()));
        if (sessions.back()->Upgrade("/v1/realtime") != 101) return false;
      }
      std::vector<std::thread> senders;
      for (auto& session : sessions) {
        senders.emplace_back([&, s = session.get()] { s->SendText(append); });
      }
      for (auto& sender : senders) sender.join();
      // The session's first event after the append: its audio is in and being decoded.
      for (auto& session : sessions) {
        if (!session->ReadFrame(5min)) return false;
      }
      return true;  // the sessions leave here
    });
  }
  server.Shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  const auto at_least_one = [](const std::string& value) { return std::max(1, std::stoi(value)); };
  std::vector<char*> args = bench_support::TakeOwnOptions(
      argc, argv,
      {{"--uploads", [&](const std::string& v) { settings.uploads = at_least_one(v); }},
       {"--upload-seconds", [](const std::string& v) { settings.upload_seconds = std::stod(v); }},
       {"--rounds", [&](const std::string& v) { settings.rounds = at_least_one(v); }},
       {"--sessions", [&](const std::string& v) { settings.sessions = at_least_one(v); }},
       {"--small-seconds", [](const std::string& v) { settings.small_seconds = std::stod(v); }},
       {"--time-rounds", [&](const std::string& v) { settings.time_rounds = at_least_one(v); }},
       {"--back-to-back", [&](const std::string& v) { settings.back_to_back = at_least_one(v); }},
       {"--lead-seconds", [](const std::string& v) { settings.lead_seconds = std::stod(v); }},
       {"--qwen3-asr-httpd", [](const std::string& v) { settings.qwen3_asr_httpd = v; }},
       {"--nemotron-asr-httpd", [](const std::string& v) { settings.nemotron_asr_httpd = v; }}});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  const auto after_return = [](double seconds) {
    char name[64];
    std::snprintf(name, sizeof name, "BM_VadFirstAfterReturn/seconds:%g", seconds);
    return benchmark::RegisterBenchmark(name, BM_VadFirstAfterReturn, std::string(name), seconds);
  };
  for (auto* run :
       {benchmark::RegisterBenchmark("BM_VadUploads", BM_VadUploads),
        benchmark::RegisterBenchmark("BM_TranscriptionUploads", BM_TranscriptionUploads),
        benchmark::RegisterBenchmark("BM_RealtimeRounds", BM_RealtimeRounds),
        after_return(settings.small_seconds), after_return(settings.upload_seconds)}) {
    run->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
