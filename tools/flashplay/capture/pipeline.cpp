/*
 * Takes captured pictures frame by frame and, on worker threads, converts each to straight alpha,
 * has each output prepare it, and writes it. Push queues a Job per frame; successive frames with
 * the same picture share one Entry, so conversion happens once for them. Each worker loops in
 * Work: FindTask claims a task under m_lock, Run does the slow part outside it, and Finished
 * records the outcome under it again, which may unlock further tasks. Workers, Drain and Cancel
 * all wait on m_changed. After the first error or a Cancel, FindTask hands out nothing more.
 */
#include "pipeline.h"

#include <windows.h>

#include <algorithm>
#include <exception>
#include <new>

#include "base/files.h"

namespace flashplay {

OutputPipeline::OutputPipeline(std::vector<FrameSink*> sinks, bool opaque, Limits limits)
    : m_sinks(std::move(sinks)), m_opaque(opaque), m_limits(limits) {
  for (FrameSink* sink : m_sinks) {
    Lane lane;
    lane.sink = sink;
    lane.eachFrame = sink->PreparesEachFrame();
    // Slots are numbered separately for the two kinds of output, because per-frame results live in
    // the Job and per-picture results in the Entry. Outputs of kinds frame, picture, frame get
    // slots 0, 0 and 1.
    lane.slot = lane.eachFrame ? m_frameSlots++ : m_pictureSlots++;
    m_lanes.push_back(lane);
  }
  int threads = m_limits.threads;
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (m_sinks.empty()) threads = 0;
  for (int i = 0; i < threads; ++i) m_workers.emplace_back([this] { Work(); });
}

OutputPipeline::~OutputPipeline() {
  Cancel();
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Set under the lock so that a worker between testing its condition and going to sleep cannot
    // miss the notification.
    m_stop = true;
  }
  m_changed.notify_all();
  for (std::thread& worker : m_workers) worker.join();
  // The handles are closed after the joins, when no worker can still add one.
  for (void* thread : m_threads) CloseHandle(thread);
}

bool OutputPipeline::Push(std::shared_ptr<const Picture> picture, int index, double atSeconds) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_error.empty() || m_cancelled) return false;
    if (m_jobs.size() >= m_limits.maxFrames) return false;
    // Pictures are compared by pointer, and only with the latest one: pushing A, A, B, A makes
    // three entries.
    Entry* entry = m_last && m_last->picture == picture ? m_last : nullptr;
    if (!entry) {
      // The picture and its straight form; the outputs' own share is counted as it comes.
      const std::size_t need = picture->bgra.size() * 2;
      // With an empty queue the byte limit is not applied; otherwise a picture bigger than the
      // limit could never be queued.
      if (!m_jobs.empty() && m_bytes + need > m_limits.maxBytes) return false;
      if (m_last && m_last->frames == 0) {
        m_bytes -= std::min(m_bytes, m_last->bytes);
        m_entries.remove_if([this](const Entry& e) { return &e == m_last; });
      }
      // Jobs and tasks keep raw pointers to entries, so the container must not move its elements
      // when others come or go.
      entry = &m_entries.emplace_back();
      entry->picture = std::move(picture);
      entry->prepared.resize(m_pictureSlots);
      Count(*entry, entry->picture->bgra.capacity());
      m_last = entry;
    }
    if (m_jobs.empty()) {
      // Numbering may start anywhere when the queue is empty. While it is not, indexes must follow
      // one another without gaps, because JobOf finds a frame by subtraction.
      for (Lane& lane : m_lanes) lane.next = index;
    }
    Job& job = m_jobs.emplace_back();
    job.index = index;
    job.at = atSeconds;
    job.entry = entry;
    job.prepared.resize(m_frameSlots);
    job.unwritten = static_cast<int>(m_lanes.size());
    ++entry->frames;
    DropFinishedJobs();  // a capture without outputs is done with a frame at once
  }
  m_changed.notify_all();
  return true;
}

OutputPipeline::Drained OutputPipeline::Drain(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(m_lock);
  m_changed.wait_for(hold, timeout, [this] {
    // A timeout, or a cancel that has not yet cleared the queue, gives kWaiting; an error gives
    // kFailed even if nothing is left to do.
    return !m_error.empty() || m_cancelled || (m_jobs.empty() && m_running == 0);
  });
  if (!m_error.empty()) return Drained::kFailed;
  return m_jobs.empty() && m_running == 0 ? Drained::kDone : Drained::kWaiting;
}

void OutputPipeline::Cancel() { Cancel(std::chrono::milliseconds::max()); }

bool OutputPipeline::Cancel(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> hold(m_lock);
  m_cancelled = true;
  auto idle = [this] { return m_running == 0; };
  // The maximum stands for no bound and takes the plain wait, since adding it to the current time
  // would overflow.
  if (bound == std::chrono::milliseconds::max()) {
    m_changed.wait(hold, idle);
  } else if (!m_changed.wait_for(hold, bound, idle)) {
    // A synchronous write that waits returns, failed, once it is cancelled; the workers
    // not writing are not affected.
    for (void* thread : m_threads) CancelSynchronousIo(thread);
    if (!m_changed.wait_for(hold, bound, idle)) {
      // Converting and preparing always end, however long they take: only a write may wait
      // for ever. (No task starts once cancelled, so no write starts meanwhile.)
      auto writing = [this] {
        return std::any_of(m_lanes.begin(), m_lanes.end(), [](const Lane& l) { return l.busy; });
      };
      m_changed.wait(hold, [&] { return idle() || writing(); });
      // The queue is left intact here, because the write still running reads its job and entry.
      // The bound is spent twice before this point: with 500 ms, false comes after a second at the
      // earliest.
      if (!idle()) return false;
    }
  }
  m_jobs.clear();
  m_entries.clear();
  m_last = nullptr;
  m_bytes = 0;
  for (Lane& lane : m_lanes) lane.busy = false;
  hold.unlock();
  m_changed.notify_all();
  return true;
}

std::vector<FrameSink*> OutputPipeline::Stuck() const {
  std::lock_guard<std::mutex> hold(m_lock);
  std::vector<FrameSink*> stuck;
  // A lane is busy exactly while its write runs, so after a Cancel that returned false these are
  // the outputs holding it up.
  for (const Lane& lane : m_lanes)
    if (lane.busy) stuck.push_back(lane.sink);
  return stuck;
}

std::string OutputPipeline::error() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_error;
}

OutputPipeline::Stats OutputPipeline::stats() const {
  std::lock_guard<std::mutex> hold(m_lock);
  Stats stats{
      m_jobs.size(), m_written, m_bytes, m_peakBytes, m_jobs.empty() ? 0.0 : m_jobs.front().at, {}};
  if (!m_jobs.empty()) {
    // A queued frame implies at least one lane, as Push drops frames at once when there are none.
    const Lane* slowest = &m_lanes.front();
    for (const Lane& lane : m_lanes)
      if (lane.next < slowest->next) slowest = &lane;
    stats.slowest = slowest->sink->Describe();
  }
  return stats;
}

void OutputPipeline::Work() {
  HANDLE self = nullptr;
  // GetCurrentThread returns a pseudo handle that means the calling thread wherever it is used;
  // Cancel needs a real one, with the THREAD_TERMINATE right CancelSynchronousIo requires.
  if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                      THREAD_TERMINATE, FALSE, 0)) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_threads.push_back(self);
  }
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      // The condition has a side effect: FindTask marks what it returns as taken. Raising
      // m_running under the same lock keeps Drain and Cancel from seeing an idle pipeline in
      // between.
      m_changed.wait(hold, [&] {
        if (m_stop) return true;
        task = FindTask();
        return task.kind != Task::Kind::kNone;
      });
      if (task.kind == Task::Kind::kNone) return;
      ++m_running;
    }
    common::Status done;
    // An exception leaving a thread's function would end the process, so it becomes an ordinary
    // failure.
    try {
      done = Run(task);
    } catch (const std::bad_alloc&) {
      done = common::Status::Failure("out of memory");
    } catch (const std::exception& e) {
      done = common::Status::Failure(e.what());
    }
    {
      std::lock_guard<std::mutex> hold(m_lock);
      --m_running;
      Finished(task, std::move(done));
    }
    // One finished task can enable several, such as a preparation per output after a conversion,
    // so all waiters are woken.
    m_changed.notify_all();
  }
}

// Writes first, so that memory drains, then the preparations of the earliest frames, so that
// the outputs can write them next, then conversions.
OutputPipeline::Task OutputPipeline::FindTask() {
  if (m_cancelled || !m_error.empty()) return {};
  for (Lane& lane : m_lanes) {
    if (lane.busy) continue;
    // Only the lane's next frame is considered, and one write at a time, so each output receives
    // its frames in order while outputs may be at different frames.
    Job* job = JobOf(lane.next);
    if (!job || !job->entry->straight) continue;
    const Slot& slot = lane.eachFrame ? job->prepared[lane.slot] : job->entry->prepared[lane.slot];
    if (slot.state != Slot::State::kDone) continue;
    lane.busy = true;
    return {Task::Kind::kWrite, job->entry, job, &lane};
  }
  for (Job& job : m_jobs) {
    if (!job.entry->straight) continue;
    for (Lane& lane : m_lanes) {
      Slot& slot = lane.eachFrame ? job.prepared[lane.slot] : job.entry->prepared[lane.slot];
      if (slot.state != Slot::State::kWaiting) continue;
      // Preparations for one output can overlap on several workers. A picture shown in frames 5, 6
      // and 7 is prepared once for a per-picture output, with index 5, and written three times.
      slot.state = Slot::State::kRunning;
      return {Task::Kind::kPrepare, job.entry, &job, &lane};
    }
  }
  for (Job& job : m_jobs) {
    if (job.entry->straight || job.entry->converting) continue;
    job.entry->converting = true;
    return {Task::Kind::kConvert, job.entry, &job, nullptr};
  }
  return {};
}

// Outside the lock: what a task reads was set before the task was found and stays until it
// has finished (an entry lives while a queued frame shows it, a frame while an output has
// not written it).
common::Status OutputPipeline::Run(const Task& task) {
  switch (task.kind) {
    case Task::Kind::kConvert: {
      const Picture& picture = *task.entry->picture;
      std::shared_ptr<Image> straight = m_images.Get();
      FromPremultipliedBgra(picture.bgra.data(), picture.width, picture.height,
                            static_cast<std::size_t>(picture.width) * 4, m_opaque, straight.get());
      std::lock_guard<std::mutex> hold(m_lock);
      Count(*task.entry, straight->rgba.capacity());
      // Published only when complete, since FindTask takes a non-null straight image as ready.
      task.entry->straight = std::move(straight);
      return {};
    }
    case Task::Kind::kPrepare: {
      std::shared_ptr<const Prepared> result;
      common::Status prepared =
          task.lane->sink->Prepare(*task.entry->straight, task.job->index, &result);
      std::lock_guard<std::mutex> hold(m_lock);
      Slot& slot = task.lane->eachFrame ? task.job->prepared[task.lane->slot]
                                        : task.entry->prepared[task.lane->slot];
      if (result) {
        if (task.lane->eachFrame) {
          // Kept out of the entry's bytes, because a per-frame result is released right after its
          // write, not with the picture.
          m_bytes += result->bytes();
          m_peakBytes = std::max(m_peakBytes, m_bytes);
        } else {
          Count(*task.entry, result->bytes());
        }
      }
      slot.result = std::move(result);
      return prepared;
    }
    case Task::Kind::kWrite: {
      const Slot& slot = task.lane->eachFrame ? task.job->prepared[task.lane->slot]
                                              : task.entry->prepared[task.lane->slot];
      return task.lane->sink->Write(*task.entry->straight, task.job->index, task.job->at,
                                    slot.result);
    }
    case Task::Kind::kNone: break;
  }
  return {};
}

void OutputPipeline::Finished(const Task& task, common::Status done) {
  const bool ok = done.ok();
  // The first error is kept. The text must not be empty, since an empty m_error means no failure.
  if (!ok && m_error.empty())
    m_error = done.message.empty() ? "an output failed" : NumberedMessage(done);
  switch (task.kind) {
    case Task::Kind::kConvert: task.entry->converting = false; break;
    case Task::Kind::kPrepare: {
      Slot& slot = task.lane->eachFrame ? task.job->prepared[task.lane->slot]
                                        : task.entry->prepared[task.lane->slot];
      slot.state = Slot::State::kDone;
      break;
    }
    case Task::Kind::kWrite: {
      Lane& lane = *task.lane;
      lane.busy = false;
      // After a failure the lane does not advance, so the frame stays queued.
      if (!ok) break;
      ++lane.next;
      if (lane.eachFrame) {
        Slot& slot = task.job->prepared[lane.slot];
        // Subtracted before DropFinishedJobs can destroy the job; the minimum keeps the unsigned
        // total from wrapping below zero.
        if (slot.result) m_bytes -= std::min(m_bytes, slot.result->bytes());
        slot.result.reset();
      }
      --task.job->unwritten;
      DropFinishedJobs();
      break;
    }
    case Task::Kind::kNone: break;
  }
}

OutputPipeline::Job* OutputPipeline::JobOf(int index) {
  // With frames 40 to 44 queued, 42 gives position 2, and 45 gives null until it is pushed.
  if (m_jobs.empty() || index < m_jobs.front().index || index > m_jobs.back().index) return nullptr;
  return &m_jobs[static_cast<std::size_t>(index - m_jobs.front().index)];
}

void OutputPipeline::Count(Entry& entry, std::size_t bytes) {
  entry.bytes += bytes;
  m_bytes += bytes;
  m_peakBytes = std::max(m_peakBytes, m_bytes);
}

void OutputPipeline::DropFinishedJobs() {
  // Looking at the front is enough: every lane writes in order, so no later frame can finish
  // first.
  while (!m_jobs.empty() && m_jobs.front().unwritten == 0) {
    Entry* entry = m_jobs.front().entry;
    m_jobs.pop_front();
    ++m_written;
    // The last picture stays while the capture may queue it again.
    if (--entry->frames == 0 && entry != m_last) {
      m_bytes -= std::min(m_bytes, entry->bytes);
      m_entries.remove_if([entry](const Entry& e) { return &e == entry; });
    }
  }
}

}  // namespace flashplay
