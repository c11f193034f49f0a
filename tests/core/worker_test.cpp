/*
 * Tests TranscriptionWorker, which runs an init function and then every job on one thread of its
 * own. Submit queues a work function with a shared cancel flag and a callback; the worker runs
 * each job in order, hands the callback either the result or the exception, and frees the work
 * before calling it. Transcribe wraps Submit and blocks for the result, cancelling the job when
 * its caller's abandon check returns true; CancelAll and the destructor set every flag and still
 * complete each job with TranscriptionCancelled. RequestStates reports how many jobs are running
 * and queued, and the tests hold the worker on a BlockingJob so that the queue and cancellation
 * can be observed.
 */
#include "core/worker.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

namespace qwen3_asr {
namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

// The flag is shared because the worker, the job and the submitter all read or set it after Submit
// returns.
Flag NewFlag(bool value = false) { return std::make_shared<std::atomic<bool>>(value); }

TranscriptionResult ResultWithText(std::string text) {
  TranscriptionResult result;
  result.text = std::move(text);
  return result;
}

// What one job's callback received.
struct Outcome {
  // Exactly one of the two is expected to be set: a result on success, an exception on failure or
  // cancel.
  std::optional<TranscriptionResult> result;
  std::exception_ptr error;
};

// Records the order in which work functions and callbacks run, from the worker thread.
class Journal {
 public:
  // Entries come from the worker thread and are read from the test thread, so both sides take the
  // lock.
  void Add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  // Mutable so that the const entries() can still lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A job that reports when it has started and then holds the worker until released. It also
// returns early, as cancelled, when its flag is set.
class BlockingJob {
 public:
  // The work captures this, so the BlockingJob must outlive the job; each test declares it before
  // the worker or lets the job end before it goes out of scope.
  TranscriptionWorker::Work Work() {
    return [this](const std::atomic<bool>& cancel) {
      // A promise can be set once, so a BlockingJob's work may run only once.
      started_.set_value();
      // Polling every millisecond lets the job notice its cancel flag while it waits; the flag is
      // the only way out when Release is never called.
      while (release_.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (cancel.load()) throw TranscriptionCancelled();
      }
      return ResultWithText("blocking");
    };
  }
  // get_future may be called only once on a promise, so WaitUntilStarted may be called only once
  // per job.
  void WaitUntilStarted() { started_.get_future().wait(); }
  void Release() { release_promise_.set_value(); }

 private:
  std::promise<void> started_;
  std::promise<void> release_promise_;
  // Initialised after release_promise_ because members are built in declaration order; placing it
  // above that member would call get_future on an unbuilt promise.
  std::shared_future<void> release_ = release_promise_.get_future().share();
};

// ASSERT_TRUE in a void helper returns from the helper only; the calling test goes on.
void ExpectCancelled(const std::exception_ptr& error) {
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const TranscriptionCancelled& e) {
    EXPECT_STREQ(e.what(), "transcription cancelled");
  } catch (...) {
    ADD_FAILURE() << "expected TranscriptionCancelled";
  }
}

// The constructor runs init on the new thread and waits for it, so loaded is already true when it
// returns, and the job and its callback then run on that same thread.
TEST(TranscriptionWorker, LoadsAndRunsEveryJobOnItsOwnThread) {
  std::thread::id init_thread;
  bool loaded = false;
  TranscriptionWorker worker([&] {
    init_thread = std::this_thread::get_id();
    loaded = true;
  });
  ASSERT_TRUE(loaded);  // the constructor returns only after init
  EXPECT_NE(init_thread, std::this_thread::get_id());

  std::thread::id work_thread;
  std::thread::id done_thread;
  std::promise<void> done;
  worker.Submit(
      [&](const std::atomic<bool>&) {
        work_thread = std::this_thread::get_id();
        return TranscriptionResult{};
      },
      NewFlag(),
      [&](std::optional<TranscriptionResult>, std::exception_ptr) {
        done_thread = std::this_thread::get_id();
        done.set_value();
      });
  done.get_future().wait();
  EXPECT_EQ(work_thread, init_thread);
  EXPECT_EQ(done_thread, init_thread);
}

// The gate job holds the worker while all six jobs are queued; the journal then alternates work
// and done, so each callback runs before the next job starts.
TEST(TranscriptionWorker, RunsJobsAndCallbacksInSubmissionOrder) {
  TranscriptionWorker worker([] {});
  BlockingJob gate;
  worker.Submit(gate.Work(), NewFlag(), [](auto, auto) {});
  gate.WaitUntilStarted();

  Journal journal;
  constexpr int kJobs = 6;
  std::latch all_done(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    const std::string name = std::to_string(i);
    worker.Submit(
        [&journal, name](const std::atomic<bool>&) {
          journal.Add("work " + name);
          return ResultWithText(name);
        },
        NewFlag(),
        [&journal, &all_done, name](std::optional<TranscriptionResult> result, std::exception_ptr) {
          journal.Add("done " + name + " " + (result ? result->text : "none"));
          all_done.count_down();
        });
  }
  gate.Release();
  all_done.wait();

  std::vector<std::string> expected;
  for (int i = 0; i < kJobs; ++i) {
    expected.push_back("work " + std::to_string(i));
    expected.push_back("done " + std::to_string(i) + " " + std::to_string(i));
  }
  EXPECT_EQ(journal.entries(), expected);
}

// Only states with a non-zero count appear, so an idle worker reports an empty map.
TEST(TranscriptionWorker, RequestStatesReportRunningAndQueuedJobs) {
  TranscriptionWorker worker([] {});
  EXPECT_TRUE(worker.RequestStates().empty());

  BlockingJob gate;
  worker.Submit(gate.Work(), NewFlag(), [](auto, auto) {});
  gate.WaitUntilStarted();
  EXPECT_EQ(worker.RequestStates(), (std::map<std::string, std::int32_t>{{"running", 1}}));

  std::latch all_done(2);
  for (int i = 0; i < 2; ++i) {
    worker.Submit([](const std::atomic<bool>&) { return TranscriptionResult{}; }, NewFlag(),
                  [&](auto, auto) { all_done.count_down(); });
  }
  EXPECT_EQ(worker.RequestStates(),
            (std::map<std::string, std::int32_t>{{"queued", 2}, {"running", 1}}));

  gate.Release();
  all_done.wait();
  // A callback runs after its job has left the running state, so the last one leaves it idle.
  EXPECT_TRUE(worker.RequestStates().empty());
}

// A flag set before the job starts makes the worker skip the work and pass TranscriptionCancelled
// to the callback with no result; Transcribe rethrows the same exception.
TEST(TranscriptionWorker, JobCancelledBeforeStartFailsWithoutRunning) {
  TranscriptionWorker worker([] {});
  std::atomic<bool> work_called = false;
  const auto work = [&](const std::atomic<bool>&) {
    work_called = true;
    return TranscriptionResult{};
  };

  std::promise<Outcome> outcome;
  worker.Submit(work, NewFlag(true),
                [&](std::optional<TranscriptionResult> result, std::exception_ptr error) {
                  outcome.set_value({std::move(result), error});
                });
  const Outcome received = outcome.get_future().get();
  EXPECT_FALSE(received.result.has_value());
  ExpectCancelled(received.error);

  EXPECT_THROW(worker.Transcribe(work, NewFlag(true)), TranscriptionCancelled);
  EXPECT_FALSE(work_called);
}

// CancelAll sets the running job's flag and every queued flag before it returns, as the checks
// right after it show; the queued work never runs, and the callbacks fire in queue order.
TEST(TranscriptionWorker, CancelAllStopsTheRunningJobAndFailsQueuedOnesInOrder) {
  TranscriptionWorker worker([] {});
  BlockingJob running;  // never released: it ends only through its flag
  const Flag running_flag = NewFlag();
  Journal journal;
  std::latch all_done(4);
  const auto record = [&](std::string name) {
    return [&journal, &all_done, name](std::optional<TranscriptionResult> result,
                                       std::exception_ptr error) {
      EXPECT_FALSE(result.has_value()) << name;
      ExpectCancelled(error);
      journal.Add("done " + name);
      all_done.count_down();
    };
  };
  worker.Submit(running.Work(), running_flag, record("running"));
  running.WaitUntilStarted();

  std::vector<Flag> queued_flags;
  for (const char* name : {"a", "b", "c"}) {
    queued_flags.push_back(NewFlag());
    worker.Submit(
        [&journal, name](const std::atomic<bool>&) {
          journal.Add(std::string("work ") + name);
          return TranscriptionResult{};
        },
        queued_flags.back(), record(name));
  }

  worker.CancelAll();
  EXPECT_TRUE(running_flag->load());
  for (const auto& flag : queued_flags) EXPECT_TRUE(flag->load());
  all_done.wait();
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"done running", "done a", "done b", "done c"}));
}

// An exception type that carries a value, to tell the thrown object from any other.
struct MarkedError {
  int mark;
};

// An init that throws makes the constructor rethrow the same exception object, whatever its type,
// and only once the worker thread has ended.
TEST(TranscriptionWorker, FailingInitIsRethrownAfterTheThreadEnds) {
  // Set by a thread-local object of the worker thread when that thread ends.
  static std::atomic<bool> thread_ended;
  // A thread_local object is destroyed when its thread exits, so this destructor marks the end of
  // the worker thread.
  struct EndOfThread {
    ~EndOfThread() { thread_ended = true; }
  };
  const auto mark_thread = [] {
    // Built on first use in the thread that calls mark_thread, which is the worker thread running
    // init.
    thread_local EndOfThread end_of_thread;
    (void)end_of_thread;
  };

  {
    SCOPED_TRACE("standard exception");
    thread_ended = false;
    try {
      TranscriptionWorker worker([&] {
        mark_thread();
        throw std::runtime_error("model directory has no config.json");
      });
      ADD_FAILURE() << "constructor returned";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "model directory has no config.json");
    }
    EXPECT_TRUE(thread_ended);
  }
  {
    SCOPED_TRACE("exception of any type");
    thread_ended = false;
    try {
      TranscriptionWorker worker([&] {
        mark_thread();
        throw MarkedError{42};
      });
      ADD_FAILURE() << "constructor returned";
    } catch (const MarkedError& e) {
      EXPECT_EQ(e.mark, 42);
    }
    EXPECT_TRUE(thread_ended);
  }
  {
    SCOPED_TRACE("empty init");
    // An empty init is called like any other and throws std::bad_function_call out of the
    // constructor.
    EXPECT_THROW(TranscriptionWorker{std::function<void()>()}, std::bad_function_call);
  }
}

// A job submitted from a callback goes to the back of the queue, behind jobs that were submitted
// while the gate job ran.
TEST(TranscriptionWorker, JobSubmittedFromACallbackRunsAfterThoseAlreadyQueued) {
  TranscriptionWorker worker([] {});
  BlockingJob gate;
  Journal journal;
  std::promise<void> last_done;
  const auto job = [&](std::string name) {
    return [&journal, name](const std::atomic<bool>&) {
      journal.Add(name);
      return TranscriptionResult{};
    };
  };

  worker.Submit(gate.Work(), NewFlag(), [&](auto, auto) {
    worker.Submit(job("from callback"), NewFlag(), [&](auto, auto) { last_done.set_value(); });
  });
  gate.WaitUntilStarted();
  worker.Submit(job("queued 1"), NewFlag(), [](auto, auto) {});
  worker.Submit(job("queued 2"), NewFlag(), [](auto, auto) {});
  gate.Release();
  last_done.get_future().wait();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"queued 1", "queued 2", "from callback"}));
}

// An exception from a callback is caught, one line is written to stderr, and the worker goes on to
// the next job. A std::exception adds its type name from typeid after a colon, any other type
// gives the bare line, and an empty callback shows up as std::bad_function_call.
TEST(TranscriptionWorker, CallbackThatThrowsIsReportedAndTheWorkerGoesOn) {
  struct Case {
    const char* name;
    TranscriptionWorker::Done done;
    std::string line;
  };
  const Case cases[] = {
      {"standard exception", [](auto, auto) { throw std::runtime_error("callback failed"); },
       std::string("transcription callback failed: ") + typeid(std::runtime_error).name() + "\n"},
      {"exception of any type", [](auto, auto) { throw MarkedError{1}; },
       "transcription callback failed\n"},
      {"empty callback", TranscriptionWorker::Done(),
       std::string("transcription callback failed: ") + typeid(std::bad_function_call).name() +
           "\n"},
  };
  TranscriptionWorker worker([] {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stderr capture must cover the callback, which runs before the following Transcribe job, so
    // the captured text is complete once Transcribe returns.
    testing::internal::CaptureStderr();
    worker.Submit([](const std::atomic<bool>&) { return TranscriptionResult{}; }, NewFlag(),
                  c.done);
    // The next job runs only after the callback above has returned or thrown.
    EXPECT_EQ(
        worker
            .Transcribe([](const std::atomic<bool>&) { return ResultWithText("next"); }, NewFlag())
            .text,
        "next");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

// What the work holds (an upload's samples) is freed before its callback wakes the submitter,
// whether the work ran, failed or was cancelled before it started.
TEST(TranscriptionWorker, WorkIsReleasedBeforeItsCallback) {
  TranscriptionWorker worker([] {});
  for (const bool cancelled : {false, true}) {
    for (const bool fails : {false, true}) {
      SCOPED_TRACE(std::string(cancelled ? "cancelled" : "run") + (fails ? ", failing" : ""));
      auto samples = std::make_shared<std::vector<float>>(16000);
      const std::weak_ptr<std::vector<float>> watch = samples;
      std::promise<bool> released;
      worker.Submit(
          [samples = std::move(samples), fails](const std::atomic<bool>&) {
            if (fails) throw std::runtime_error("failed");
            return ResultWithText(std::to_string(samples->size()));
          },
          NewFlag(cancelled),
          [&released, watch](auto, auto) { released.set_value(watch.expired()); });
      EXPECT_TRUE(released.get_future().get());
    }
  }
}

// Transcribe returns the job's result with every field intact and rethrows whatever the job threw,
// including non-standard types.
TEST(TranscriptionWorker, TranscribeReturnsTheResultOrRethrowsTheJobsException) {
  TranscriptionWorker worker([] {});
  TranscriptionResult expected;
  expected.text = "hello world";
  expected.language = "English";
  expected.generated_token_count = 7;
  expected.finish_reason = FinishReason::kLength;
  expected.segments.push_back(
      {0.5, 1.25, "speaker_0", "hello", std::nullopt, "happy", std::nullopt});

  const auto result =
      worker.Transcribe([&](const std::atomic<bool>&) { return expected; }, NewFlag());
  EXPECT_EQ(result.text, expected.text);
  EXPECT_EQ(result.language, expected.language);
  EXPECT_EQ(result.generated_token_count, 7);
  EXPECT_EQ(result.finish_reason, FinishReason::kLength);
  EXPECT_EQ(SpeakerSegmentsJson(result.segments), SpeakerSegmentsJson(expected.segments));

  try {
    worker.Transcribe(
        [](const std::atomic<bool>&) -> TranscriptionResult {
          throw std::invalid_argument("audio must be mono, got 2 channels");
        },
        NewFlag());
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "audio must be mono, got 2 channels");
  }
  try {
    worker.Transcribe([](const std::atomic<bool>&) -> TranscriptionResult { throw MarkedError{9}; },
                      NewFlag());
    ADD_FAILURE() << "no exception";
  } catch (const MarkedError& e) {
    EXPECT_EQ(e.mark, 9);
  }
  // An empty work function fails when called, and Transcribe rethrows that std::bad_function_call;
  // a null flag is refused by Submit itself with std::invalid_argument.
  EXPECT_THROW(worker.Transcribe(TranscriptionWorker::Work(), NewFlag()), std::bad_function_call);
  EXPECT_THROW(worker.Submit(TranscriptionWorker::Work(), nullptr, [](auto, auto) {}),
               std::invalid_argument);
}

// A caller that gives up on its job (its client has gone) cancels it: queued, it never runs;
// running, it sees its flag; either way Transcribe throws TranscriptionCancelled. A caller that
// does not give up is asked until the job ends and gets its result.
TEST(TranscriptionWorker, TranscribeCancelsAJobItsCallerAbandons) {
  // The third argument of Transcribe is asked while it waits; returning true cancels the job.
  TranscriptionWorker worker([] {});
  BlockingJob ahead;  // released once the queued job's flag is set
  worker.Submit(ahead.Work(), NewFlag(), [](auto, auto) {});
  ahead.WaitUntilStarted();
  const Flag queued_flag = NewFlag();
  // This thread releases the job ahead only after Transcribe has set the queued job's flag, so the
  // worker reaches that job already cancelled and skips it.
  std::thread release([&] {
    while (!queued_flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ahead.Release();
  });
  std::atomic<bool> queued_ran = false;
  EXPECT_THROW(worker.Transcribe(
                   [&](const std::atomic<bool>&) {
                     queued_ran = true;
                     return TranscriptionResult{};
                   },
                   queued_flag, [] { return true; }),
               TranscriptionCancelled);
  release.join();
  EXPECT_FALSE(queued_ran);

  BlockingJob running;  // never released: it ends only through its flag
  const Flag running_flag = NewFlag();
  // The abandon check first waits until the job is running, so the cancel lands on a running job,
  // which throws through its flag.
  EXPECT_THROW(worker.Transcribe(running.Work(), running_flag,
                                 [&] {
                                   running.WaitUntilStarted();
                                   return true;
                                 }),
               TranscriptionCancelled);
  EXPECT_TRUE(running_flag->load());

  int asked = 0;
  // A caller that never abandons is asked repeatedly during the 350 ms job and still gets its
  // result.
  const auto kept = worker.Transcribe(
      [](const std::atomic<bool>&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        return ResultWithText("kept");
      },
      NewFlag(), [&] {
        ++asked;
        return false;
      });
  EXPECT_EQ(kept.text, "kept");
  EXPECT_GE(asked, 2);
}

// Several threads submit, cancel and read the states at once, as request threads do; built with
// ThreadSanitizer this is where a missing lock would show. Each submitter's jobs keep its order.
TEST(TranscriptionWorker, ConcurrentSubmittersEachSeeEveryJobCompleteInOrder) {
  // 4 submitters each queue 40 jobs, reading RequestStates after every Submit, while submitter 0
  // calls CancelAll every 10 jobs; cancelled jobs still run their callbacks, so every job is
  // counted.
  constexpr int kSubmitters = 4;
  constexpr int kJobsEach = 40;
  TranscriptionWorker worker([] {});
  std::vector<std::vector<int>> completed(kSubmitters);  // written by the worker thread only
  std::latch all_done(kSubmitters * kJobsEach);
  std::latch start(kSubmitters);
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      // The latch holds every thread until all four are ready, so their calls overlap.
      start.arrive_and_wait();
      for (int i = 0; i < kJobsEach; ++i) {
        worker.Submit([](const std::atomic<bool>&) { return TranscriptionResult{}; }, NewFlag(),
                      [&, s, i](auto, auto) {
                        // Each callback appends its own index, and the vectors are read only after
                        // all_done, once the last callback has run.
                        completed[s].push_back(i);
                        all_done.count_down();
                      });
        const auto states = worker.RequestStates();
        for (const auto& [name, count] : states) {
          // Running is at most one job, and a listed queued count is always above zero.
          EXPECT_TRUE((name == "running" && count == 1) || (name == "queued" && count > 0))
              << name << " " << count;
        }
        if (s == 0 && i % 10 == 0) worker.CancelAll();
      }
    });
  }
  for (auto& submitter : submitters) submitter.join();
  all_done.wait();
  std::vector<int> in_order(kJobsEach);
  for (int i = 0; i < kJobsEach; ++i) in_order[i] = i;
  for (int s = 0; s < kSubmitters; ++s) EXPECT_EQ(completed[s], in_order) << "submitter " << s;
}

// Each round multiplies the weights by round and sums them: 1 + ... + 100 is 5050, so round 3
// gives 15150.
TEST(TranscriptionWorker, JobsEvaluateArrayGraphsOnTheWorkerThread) {
  // Weights are evaluated by init on the worker thread; every job then evaluates a graph over
  // them there, and the worker releases the array cache whenever it runs out of work.
  mlx::core::array weights = mlx::core::array(0.0f);
  TranscriptionWorker worker([&] {
    weights = mlx::core::arange(1.0f, 101.0f, 1.0f);  // 1 .. 100
    mlx::core::eval(weights);
  });
  for (int round = 1; round <= 3; ++round) {
    const auto result = worker.Transcribe(
        [&](const std::atomic<bool>&) {
          auto total = mlx::core::sum(mlx::core::multiply(weights, mlx::core::array(round)));
          // item<float> forces evaluation of the graph inside the job, on the worker thread.
          return ResultWithText(std::to_string(static_cast<int>(total.item<float>())));
        },
        NewFlag());
    EXPECT_EQ(result.text, std::to_string(5050 * round));
  }
}

// Leaving the scope destroys the worker with one job running and three queued; every callback
// fires with TranscriptionCancelled before the destructor returns, and no queued work runs.
TEST(TranscriptionWorker, DestructorCancelsAndCompletesEveryJob) {
  Journal journal;
  std::atomic<int> callbacks = 0;
  BlockingJob running;  // never released: it ends only through its flag
  {
    TranscriptionWorker worker([] {});
    worker.Submit(running.Work(), NewFlag(),
                  [&](std::optional<TranscriptionResult> result, std::exception_ptr error) {
                    EXPECT_FALSE(result.has_value());
                    ExpectCancelled(error);
                    ++callbacks;
                  });
    running.WaitUntilStarted();
    for (int i = 0; i < 3; ++i) {
      worker.Submit(
          [&journal](const std::atomic<bool>&) {
            journal.Add("work");
            return TranscriptionResult{};
          },
          NewFlag(),
          [&](std::optional<TranscriptionResult> result, std::exception_ptr error) {
            EXPECT_FALSE(result.has_value());
            ExpectCancelled(error);
            ++callbacks;
          });
    }
  }
  EXPECT_EQ(callbacks, 4);
  EXPECT_TRUE(journal.entries().empty());
}

}  // namespace
}  // namespace qwen3_asr
