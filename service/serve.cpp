#include "service/served_model.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <civetweb.h>
#include <nlohmann/json.hpp>

#include "core/mlx_runtime.h"
#include "core/worker.h"
#include "service/command_line.h"
#include "service/limits.h"
#include "service/memory_return.h"
#include "service/routes.h"
#include "service/supervision.h"

namespace asr_service {
namespace {

constexpr auto kLoadPollInterval = std::chrono::milliseconds(20);

void WriteErrorLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// A start-up failure: a "failed" event in supervised mode, a line on standard error otherwise.
void ReportFailure(bool supervised, const std::string& reason) {
  if (supervised) {
    nlohmann::ordered_json event;
    event["event"] = "failed";
    event["reason"] = reason;
    Emit(event);
  } else {
    WriteErrorLine(reason);
  }
}

[[noreturn]] void StopNow(const std::string& reason) {
  if (reason == "shutdown") Emit({{"event", "stopped"}});
  std::_Exit(0);
}

}  // namespace

int Serve(int argc, char** argv, const std::vector<ServedKind>& kinds) {
  const auto started = std::chrono::steady_clock::now();

  // Blocked before any thread exists, so every later thread inherits the mask and only the
  // signal thread ever receives these four.
  sigset_t signals;
  sigemptyset(&signals);
  for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&signals, number);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a closed socket then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  SetUpAllocator();

  Arguments arguments;
  try {
    arguments = ParseArguments(argc, argv, kinds);
  } catch (const std::exception& e) {
    WriteErrorLine(std::string(argc > 0 ? argv[0] : "server") + ": " + e.what());
    return 2;
  } catch (...) {
    WriteErrorLine(std::string(argc > 0 ? argv[0] : "server") + ": invalid arguments");
    return 2;
  }
  const bool supervised = arguments.supervised;
  const std::string listening = arguments.host + ":" + std::to_string(arguments.port);
  // CivetWeb lets a dotted part above 255 spill into the part before it (127.0.0.256 listens on
  // 127.0.1.0) and looks names up, so it could listen elsewhere than the address announced. Only
  // the plain dotted form is taken, and the refusal comes before the model loads.
  if (!IsDottedIPv4(arguments.host)) {
    ReportFailure(supervised, "cannot listen on " + listening);
    return 1;
  }
  qwen3_asr::PrepareArrayRuntime();

  // Shared with the detached threads, so it stays valid for as long as any of them may call it,
  // also after this function has returned.
  auto stop = std::make_shared<StopSignal>();
  std::unique_ptr<ServedModel> model;
  std::unique_ptr<qwen3_asr::TranscriptionWorker> worker;
  std::atomic<bool> loaded{false};
  std::thread loader;
  try {
    StartSignalThread(stop, signals);
    if (supervised) StartInputThread(stop);
    // The factory runs on the worker's own thread, so the model lives where its jobs run. This
    // frame outlives the loader: it is joined below or the process ends first.
    loader = std::thread([&] {
      try {
        auto created = std::make_unique<qwen3_asr::TranscriptionWorker>(
            [&] { model = arguments.kind->factory(std::filesystem::path(arguments.model_path)); });
        worker = std::move(created);
        loaded.store(true);
      } catch (const std::exception& e) {
        ReportFailure(supervised, std::string("model load failed: ") + e.what());
        std::_Exit(1);
      } catch (...) {
        ReportFailure(supervised, "model load failed: unknown error");
        std::_Exit(1);
      }
    });
  } catch (const std::exception& e) {
    ReportFailure(supervised, std::string("cannot start the server: ") + e.what());
    return 1;
  }

  // A stop while loading ends the process at once: nothing is waited for or cancelled.
  while (!loaded.load(std::memory_order_acquire)) {
    const std::string reason = stop->Reason();
    if (!reason.empty()) StopNow(reason);
    std::this_thread::sleep_for(kLoadPollInterval);
  }
  loader.join();

  HandlerContext context{worker.get(), model.get(), ValidUtf8(arguments.model_name)};
  mg_init_library(0);
  const std::string threads = std::to_string(kServerThreads);
  const std::string request_timeout = std::to_string(kRequestTimeoutMs);
  const std::string websocket_timeout = std::to_string(kWebsocketIdleTimeout.count());
  const char* options[] = {"listening_ports",
                           listening.c_str(),
                           "num_threads",
                           threads.c_str(),
                           "request_timeout_ms",
                           request_timeout.c_str(),
                           "websocket_timeout_ms",
                           websocket_timeout.c_str(),
                           nullptr};
  mg_callbacks callbacks;
  std::memset(&callbacks, 0, sizeof(callbacks));
  callbacks.begin_request = CheckRequest;
  callbacks.end_request = NoteRequestEnd;
  mg_context* server = mg_start(&callbacks, &context, options);
  if (server == nullptr) {
    ReportFailure(supervised, "cannot listen on " + listening);
    worker.reset();
    model.reset();
    return 1;
  }

  mg_server_port ports[1];
  std::memset(ports, 0, sizeof(ports));
  mg_get_server_ports(server, 1, ports);
  const int port = ports[0].port;

  UploadMemory().SetLimit(model->UploadMemoryLimit());
  StartMemoryReturn([busy_worker = worker.get()] {
    return !busy_worker->RequestStates().empty() || UploadMemory().held() > 0;
  });
  try {
    AddInfoRoutes(server, &context);
    if (model->Transcribes()) AddTranscriptionRoute(server, &context);
    model->AddHandlers(server, *worker);
    AddFallbackRoutes(server);
  } catch (const std::exception& e) {
    ReportFailure(supervised, std::string("model load failed: ") + e.what());
    std::_Exit(1);
  }

  const double startup_s = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::steady_clock::now() - started)
                                                   .count()) /
                           1e9;
  if (supervised) {
    nlohmann::ordered_json ready;
    ready["event"] = "ready";
    ready["host"] = arguments.host;
    ready["port"] = port;
    ready["model_name"] = arguments.model_name;
    ready["server_pid"] = static_cast<int>(getpid());
    ready["startup_s"] = std::round(startup_s * 1000.0) / 1000.0;
    Emit(ready);
  } else {
    std::ostringstream line;
    line << "serving " << arguments.model_name << " on " << arguments.host << ":" << port
         << " after " << startup_s << " s";
    WriteErrorLine(line.str());
  }

  const std::string reason = stop->Wait();
  worker->CancelAll();
  // CivetWeb is not stopped and no destructor runs: open connections are simply dropped.
  StopNow(reason);
}

int Serve(int argc, char** argv, const ServedKind& kind) {
  return Serve(argc, argv, std::vector<ServedKind>{kind});
}

}  // namespace asr_service
