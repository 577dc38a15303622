#pragma once
// The threads of a batch read of previews: the caller's own and at most
// three helpers (four in all), started by the first batch that needs them
// and kept waiting for the next batch until the pool is destroyed, so a
// scan reading batch after batch starts its helpers once. The owner (one
// scan's reader of batches) destroys it before the scan ends; the
// destructor joins every helper.
//
//   run(jobs, job): job(i) once for every i < jobs, spread over the caller
//     and the helpers; returns when every call has returned. `job` must not
//     throw.
//
// Thread-safe: run may be called from several threads; their batches take
// turns.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::analysis {

class PreviewPool {
 public:
  static constexpr std::size_t MAX_THREADS = 4;

  PreviewPool() = default;
  ~PreviewPool();
  PreviewPool(const PreviewPool&) = delete;
  PreviewPool& operator=(const PreviewPool&) = delete;

  void run(std::size_t jobs, const std::function<void(std::size_t)>& job);

 private:
  void help();
  void take_jobs();

  std::mutex turn_;  // one batch at a time
  std::mutex mutex_;
  std::condition_variable started_;
  std::condition_variable finished_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t jobs_ = 0;
  std::size_t next_ = 0;
  std::size_t batch_ = 0;  // counts batches, so a helper sees a new one
  std::size_t busy_ = 0;   // helpers not yet done with the current batch
  bool closing_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace quorvane::analysis
