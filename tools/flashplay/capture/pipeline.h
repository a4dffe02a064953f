// The capture's frames on their way to the outputs, on threads of their own: the thread that
// takes the pictures only copies each one into the queue, so that it takes the next one when it
// is due whatever the outputs are doing. Pictures become straight alpha once, outputs prepare
// them on as many threads as the machine has cores, and each output writes its frames in order.
// The queue is bounded: when the outputs fall that far behind, Push says so and the capture ends
// rather than pass an old picture off as a new one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/frame_sink.h"
#include "recycler.h"

namespace flashplay {

// A picture as the view showed it: premultiplied BGRA, rows top-down without padding.
struct Picture {
  int width = 0, height = 0;
  std::uint32_t paint = 0;  // the view's repaint it shows
  std::vector<std::uint8_t> bgra;
};

class OutputPipeline {
 public:
  struct Limits {
    // What the frames waiting for the outputs may hold together: their pictures, the pictures'
    // straight forms and what the outputs made of them.
    std::size_t maxBytes = std::size_t{512} << 20;
    std::size_t maxFrames = 10000;  // frames that repeat a picture cost almost nothing
    int threads = 0;  // 0: one for every core
  };
  struct Stats {
    std::size_t queued = 0;     // frames not yet written by every output
    std::uint64_t written = 0;  // frames every output has written
    std::size_t bytes = 0, peakBytes = 0;
    double oldestAt = 0;  // the time of the oldest frame not yet written, when one is queued
    std::string slowest;  // the output with the most frames still to write, when one has any
  };

  // `opaque`: the pictures come from an opaque surface, whose alpha bytes mean nothing.
  OutputPipeline(std::vector<FrameSink*> sinks, bool opaque, Limits limits);
  ~OutputPipeline();  // cancels what is still queued
  OutputPipeline(const OutputPipeline&) = delete;
  OutputPipeline& operator=(const OutputPipeline&) = delete;

  // Queues frame `index` (the one after the last queued) showing `picture`, the picture of
  // `atSeconds`. False, and nothing queued, when the queue is full or an output has failed.
  bool Push(std::shared_ptr<const Picture> picture, int index, double atSeconds);
  enum class Drained { kDone, kFailed, kWaiting };
  // Waits up to `timeout` for every queued frame to be written: kFailed (error() says why) if
  // an output failed, kWaiting if frames are still on their way.
  Drained Drain(std::chrono::milliseconds timeout);
  // Drops the queued frames and waits for the work under way; the outputs are then the
  // caller's again.
  void Cancel();
  // The same, but a write still under way after `bound` (into a reader that stopped reading,
  // say) is cancelled, and given as long again to return. False when a write is still under
  // way after that; Stuck() names its outputs, which are not the caller's, and the pipeline
  // cannot be destroyed until their writes return. Other work is waited for to its end.
  bool Cancel(std::chrono::milliseconds bound);
  // The outputs whose work is still under way.
  std::vector<FrameSink*> Stuck() const;

  // The first output failure, or empty.
  std::string error() const;
  Stats stats() const;
  int threads() const { return static_cast<int>(m_workers.size()); }
  std::size_t maxBytes() const { return m_limits.maxBytes; }
  std::size_t maxFrames() const { return m_limits.maxFrames; }

 private:
  struct Slot {
    enum class State { kWaiting, kRunning, kDone } state = State::kWaiting;
    std::shared_ptr<const Prepared> result;
  };
  // One picture and what was made of it, shared by the consecutive frames that show it.
  struct Entry {
    std::shared_ptr<const Picture> picture;
    std::shared_ptr<const Image> straight;  // once converted
    bool converting = false;
    std::vector<Slot> prepared;  // for each output that prepares pictures, not frames
    int frames = 0;              // the queued frames that show it
    std::size_t bytes = 0;       // counted in m_bytes
  };
  struct Job {
    int index = 0;
    double at = 0;
    Entry* entry = nullptr;
    std::vector<Slot> prepared;  // for each output that prepares every frame
    int unwritten = 0;           // outputs that have not written it
  };
  struct Lane {
    FrameSink* sink = nullptr;
    bool eachFrame = false;
    std::size_t slot = 0;  // in Entry::prepared or Job::prepared
    bool busy = false;
    int next = 0;  // the frame it writes next
  };
  struct Task {
    enum class Kind { kNone, kConvert, kPrepare, kWrite } kind = Kind::kNone;
    Entry* entry = nullptr;
    Job* job = nullptr;
    Lane* lane = nullptr;
  };

  void Work();
  Task FindTask();  // under m_lock
  common::Status Run(const Task& task);
  void Finished(const Task& task, common::Status done);  // under m_lock
  Job* JobOf(int index);                                      // under m_lock
  void Count(Entry& entry, std::size_t bytes);                // under m_lock
  void DropFinishedJobs();                                    // under m_lock

  const std::vector<FrameSink*> m_sinks;
  const bool m_opaque;
  const Limits m_limits;
  std::vector<Lane> m_lanes;
  std::size_t m_pictureSlots = 0, m_frameSlots = 0;
  // Straight forms, kept for the next pictures.
  Recycler<Image> m_images{16};

  mutable std::mutex m_lock;  // guards everything below
  std::condition_variable m_changed;
  std::deque<Job> m_jobs;  // by index, from m_jobs.front().index
  std::list<Entry> m_entries;
  Entry* m_last = nullptr;  // the entry of the last frame queued
  int m_running = 0;        // tasks under way
  bool m_stop = false, m_cancelled = false;
  std::string m_error;
  std::size_t m_bytes = 0, m_peakBytes = 0;
  std::uint64_t m_written = 0;

  std::vector<void*> m_threads;  // the workers' own handles, for cancelling their writes
  std::vector<std::thread> m_workers;  // last: started once everything above is ready
};

}  // namespace flashplay
