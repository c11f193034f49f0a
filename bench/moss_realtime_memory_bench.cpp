// moss_stt_diarize_httpd's memory under fast realtime clients, on the realistic MOSS model of
// moss_bench (bench/moss_model.h). A session's pending audio has no cap: every appended second
// waits as 64,000 bytes of float32 until a 4 s final window takes it, and at this size a window
// takes far longer to decode than a fast client needs to send four seconds.
//
// BM_FastClients/clients:N starts the server, opens N sessions and has each append 1 s messages
// as fast as its socket takes them, for --send-seconds or until the server has grown by
// --max-growth-mb (or the machine is down to 1.5 GB available), so that a run never takes the
// machine's memory; a session's pending buffer being copied to a larger one at that moment still
// adds its size once more. The server's resident set is sampled every second. Then every session but
// the first is closed and the first commits; the first --commit-windows + 1 finals after the
// commit are timed, and the server is stopped in the middle of the flush (it exits at once).
//
// Counters:
//   audio_min_sent          minutes of audio sent, all sessions together
//   audio_s_per_s           seconds of audio sent per second of wall time
//   baseline_rss_mb         the server's resident set once loaded
//   growth_mb_per_audio_min least-squares slope of the per-second resident samples over the
//                           audio sent so far, while sending
//   peak_rss_mb             the server's resident peak (VmHWM) over the whole run
//   after_close_rss_mb      resident 5 s after the other sessions closed (N > 1)
//   finals_while_sending    final windows decoded while the sessions were sending
//   commit_first_final_s    from the commit to its first final (the decode in flight, if any)
//   window_decode_s         mean time between the commit's next finals: one 4 s window
//   commit_windows          4 s windows the commit of the first session has to decode
//   commit_est_h            measured first final + the other windows at window_decode_s, in hours
//   commit_all_est_h        the same for all N sessions committing together (one worker)
//   limit_hit               1 when the growth or machine limit ended the sending early
//   stop_status             the server's exit status when stopped during the flush (0 expected)
//
// Only the first final windows of the commit are measured: the commit of several minutes of
// fast-sent audio decodes hours of windows. commit_est_h is extrapolated.
//
// Options (before Google Benchmark's own): --send-seconds S (default 60), --max-growth-mb M
// (default 2000), --clients 1,16 (default), --commit-windows K (default 1), --samples FILE (the
// per-second samples as "clients,seconds,audio_s_sent,rss_mb" lines).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bench/moss_model.h"
#include "bench/process_memory.h"
#include "tests/support/realtime_audio.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"
#include "tests/support/websocket_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench_support::Seconds;
using nlohmann::json;

constexpr double kMb = 1e6;
constexpr double kMachineFloorBytes = 1.5e9;
constexpr int kWindowSamples = 64000;
constexpr int kFlushWholeBelow = 128000;

struct Settings {
  double send_seconds = 60;
  double max_growth_mb = 2000;
  std::vector<int> clients = {1, 16};
  int commit_windows = 1;
  std::string samples_file;
};
Settings settings;

// Written on first use; removed when the program ends (nearly 2 GB).
const std::filesystem::path& ModelDirectory() {
  static test_support::TempDir dir;
  static const bool written = [] {
    bench_moss::WriteRealisticMoss(dir.path());
    return true;
  }();
  (void)written;
  return dir.path();
}

// One session: a sender appending as fast as its socket takes it, and a reader that notes when
// each final arrives.
class FastClient {
 public:
  FastClient(int port, const std::string& append) : socket_(port), append_(append) {
    if (socket_.Upgrade("/v1/realtime") != 101) throw std::runtime_error("upgrade refused");
    reader_ = std::thread([this] { Read(); });
  }
  ~FastClient() {
    reading_ = false;
    reader_.join();
  }

  void SendUntil(const std::atomic<bool>& stop) {
    while (!stop.load() && socket_.SendText(append_)) seconds_sent_.fetch_add(1);
  }
  bool Commit() { return socket_.SendText(R"({"type":"input_audio_buffer.commit"})"); }

  long seconds_sent() const { return seconds_sent_.load(); }
  int errors() const { return errors_.load(); }
  std::size_t finals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finals_.size();
  }
  // Arrival time of final `index` (from 0), waiting for it; no value when none comes in time.
  std::optional<Clock::time_point> AwaitFinal(std::size_t index, std::chrono::minutes timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [&] { return finals_.size() > index; })) return {};
    return finals_[index];
  }

 private:
  void Read() {
    while (reading_.load()) {
      const auto frame = socket_.ReadFrame(200ms);
      if (!frame) {
        if (socket_.socket().ended()) return;
        continue;
      }
      if (frame->opcode != 1) continue;
      const json event = json::parse(frame->payload);
      if (event.value("type", "") == "error") errors_.fetch_add(1);
      if (event.value("is_final", false)) {
        std::lock_guard<std::mutex> lock(mutex_);
        finals_.push_back(Clock::now());
        arrived_.notify_all();
      }
    }
  }

  test_support::WebsocketClient socket_;
  const std::string& append_;
  std::atomic<long> seconds_sent_{0};
  std::atomic<int> errors_{0};
  std::atomic<bool> reading_{true};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Clock::time_point> finals_;
  std::thread reader_;
};

// Final windows a flush of `pending` samples decodes: 4 s at a time, the last below 8 s whole.
long FlushWindows(long pending) {
  long windows = 0;
  for (; pending >= kFlushWholeBelow; pending -= kWindowSamples) ++windows;
  return windows + (pending > 0 ? 1 : 0);
}

// Least-squares slope of y over x.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double d = n * sxx - sx * sx;
  return d > 0 ? (n * sxy - sx * sy) / d : 0.0;
}

void BM_FastClients(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string append =
      json({{"type", "input_audio_buffer.append"},
            {"audio", test_support::Pcm16Base64(test_support::Speechlike(1.0))}})
          .dump();
  for (auto _ : state) {
    test_support::ServerProcess server(MOSS_STT_DIARIZE_HTTPD,
                                       {"--model-path", ModelDirectory().string()}, 60min);
    const std::string pid = std::to_string(server.process().pid());
    const auto rss = [&] { return bench_memory::StatusBytes("VmRSS", pid); };
    const double baseline = rss();

    std::vector<std::unique_ptr<FastClient>> clients;
    for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<FastClient>(server.port(), append));
    const auto sent = [&] {
      long seconds = 0;
      for (const auto& client : clients) seconds += client->seconds_sent();
      return static_cast<double>(seconds);
    };

    // Send, sampling every second and checking the limits every 50 ms.
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    const auto start = Clock::now();
    for (auto& client : clients) senders.emplace_back([&, c = client.get()] { c->SendUntil(stop); });
    std::vector<double> audio{0.0}, resident{baseline};
    std::ofstream samples;
    if (!settings.samples_file.empty()) samples.open(settings.samples_file, std::ios::app);
    bool limit_hit = false;
    auto next_sample = start + 1s;
    while (!stop.load()) {
      std::this_thread::sleep_for(50ms);
      const double now_rss = rss();
      if (now_rss - baseline >= settings.max_growth_mb * kMb ||
          bench_memory::AvailableBytes() < kMachineFloorBytes) {
        limit_hit = true;
        stop = true;
      }
      if (Seconds(start) >= settings.send_seconds) stop = true;
      if (Clock::now() >= next_sample || stop.load()) {
        next_sample += 1s;
        audio.push_back(sent());
        resident.push_back(now_rss);
        if (samples) {
          samples << count << ',' << Seconds(start) << ',' << audio.back() << ','
                  << now_rss / kMb << '\n';
        }
      }
    }
    for (auto& sender : senders) sender.join();
    const double send_time = Seconds(start);
    const double total_sent = sent();
    std::size_t finals_while_sending = 0;
    for (auto& client : clients) finals_while_sending += client->finals();

    // Only the first session stays; the others' pending audio should be given back.
    double after_close = 0;
    if (count > 1) {
      clients.resize(1);
      std::this_thread::sleep_for(5s);
      after_close = rss();
    }
    FastClient& first = *clients.front();
    const std::size_t before = first.finals();
    const long windows =
        FlushWindows(first.seconds_sent() * 16000 - static_cast<long>(before) * kWindowSamples);
    const auto committed = Clock::now();
    first.Commit();
    std::vector<Clock::time_point> finals;
    for (int i = 0; i <= settings.commit_windows; ++i) {
      const auto at = first.AwaitFinal(before + i, 120min);
      if (!at) break;
      finals.push_back(*at);
    }
    const double peak = bench_memory::StatusBytes("VmHWM", pid);
    int errors = 0;
    for (auto& client : clients) errors += client->errors();
    state.counters["stop_status"] = server.Shutdown(60s);
    clients.clear();

    if (finals.size() < 2) {
      state.SkipWithError("the commit's finals did not arrive");
      continue;
    }
    const double first_final = std::chrono::duration<double>(finals.front() - committed).count();
    const double window =
        std::chrono::duration<double>(finals.back() - finals.front()).count() / (finals.size() - 1);
    std::vector<double> audio_minutes;
    for (double seconds : audio) audio_minutes.push_back(seconds / 60.0);
    state.counters["audio_min_sent"] = total_sent / 60.0;
    state.counters["audio_s_per_s"] = total_sent / send_time;
    state.counters["baseline_rss_mb"] = baseline / kMb;
    state.counters["growth_mb_per_audio_min"] = Slope(audio_minutes, resident) / kMb;
    state.counters["peak_rss_mb"] = peak / kMb;
    if (count > 1) state.counters["after_close_rss_mb"] = after_close / kMb;
    state.counters["finals_while_sending"] = static_cast<double>(finals_while_sending);
    state.counters["commit_first_final_s"] = first_final;
    state.counters["window_decode_s"] = window;
    state.counters["commit_windows"] = static_cast<double>(windows);
    const double commit = first_final + static_cast<double>(windows - 1) * window;
    state.counters["commit_est_h"] = commit / 3600.0;
    // Every session holds about as much as the first; their windows share the one worker.
    state.counters["commit_all_est_h"] = count * static_cast<double>(windows) * window / 3600.0;
    state.counters["limit_hit"] = limit_hit ? 1 : 0;
    state.counters["error_events"] = errors;
  }
}

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> values;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const auto end = std::min(text.find(',', begin), text.size());
    values.push_back(std::stoi(text.substr(begin, end - begin)));
    begin = end + 1;
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = bench_support::TakeOwnOptions(
      argc, argv,
      {{"--send-seconds", [](const std::string& v) { settings.send_seconds = std::stod(v); }},
       {"--max-growth-mb", [](const std::string& v) { settings.max_growth_mb = std::stod(v); }},
       {"--clients", [](const std::string& v) { settings.clients = ParseList(v); }},
       {"--commit-windows",
        [](const std::string& v) { settings.commit_windows = std::max(1, std::stoi(v)); }},
       {"--samples", [](const std::string& v) { settings.samples_file = v; }}});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  auto* runs = benchmark::RegisterBenchmark("BM_FastClients", BM_FastClients)
                   ->ArgNames({"clients"})
                   ->Iterations(1)
                   ->Unit(benchmark::kSecond)
                   ->UseRealTime();
  for (int clients : settings.clients) runs->Arg(clients);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
