// Streams and events.
#include "driver/common.hpp"

using namespace zev_emu;

namespace {

// Creates, queries, waits on and destroys streams and events under the state's lock, with stale
// handles noted and refused. Recording an event gives it a fresh Mark and enqueues an Op that sets
// the mark when the stream gets there. Stream waits, host waits, queries and timings all look at a
// Mark, not at the Event, so recording again or destroying the event leaves earlier waits as they
// were. An event without a mark counts as complete, except for timing, which needs both ends
// recorded.
std::shared_ptr<Event> find_event(State& s, CUevent handle) {
  auto it = s.events.find(reinterpret_cast<uintptr_t>(handle));
  if (it == s.events.end()) {
    note_stale_handle(s, reinterpret_cast<uintptr_t>(handle));
    return nullptr;
  }
  return it->second;
}

constexpr unsigned kEventDisableTiming = 2;
constexpr unsigned kEventInterprocess = 4;

}  // namespace

extern "C" {

CUresult cuStreamCreate(CUstream* phStream, unsigned int Flags) {
  ZEV_DRIVER_ENTRY();
  // Bit 0 is the one flag accepted; cuStreamGetFlags returns the stored value.
  if (!phStream || (Flags & ~1u) != 0) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CURRENT_CONTEXT(ctx);
  *phStream = create_stream(s, *ctx, Flags)->handle;
  return CUDA_SUCCESS;
}

CUresult cuStreamGetFlags(CUstream hStream, unsigned int* flags) {
  ZEV_DRIVER_ENTRY();
  if (!flags) return CUDA_ERROR_INVALID_VALUE;
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  *flags = stream->flags;
  return CUDA_SUCCESS;
}

CUresult cuStreamSynchronize(CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  synchronize_stream(s, lock, stream);
  // Read after the wait, so a failure in the work just waited for is returned by this call. The
  // local shared_ptr keeps the stream alive meanwhile, even if its handle is destroyed.
  return sticky_status(*stream->ctx);
}

CUresult cuStreamQuery(CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  // Equal counters mean that nothing queued is left to complete; the call does not wait.
  return stream->completed == stream->enqueued ? CUDA_SUCCESS : CUDA_ERROR_NOT_READY;
}

CUresult cuStreamWaitEvent(CUstream hStream, CUevent hEvent, unsigned int Flags) {
  ZEV_DRIVER_ENTRY();
  if (Flags != 0) return CUDA_ERROR_INVALID_VALUE;
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  std::shared_ptr<Event> event = find_event(s, hEvent);
  if (!event) return CUDA_ERROR_INVALID_HANDLE;
  if (!event->last) return CUDA_SUCCESS;  // never recorded: nothing to wait for
  Op op;
  // The Op has no work of its own and just holds the stream back until this mark is reached. The
  // mark is taken now, so a later cuEventRecord does not move the wait.
  op.after_marks.push_back(event->last);
  enqueue(s, stream, std::move(op));
  return CUDA_SUCCESS;
}

CUresult cuStreamDestroy_v2(CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  // Searches s.streams directly, not through resolve_stream, so a handle missing from that map
  // cannot be destroyed.
  auto it = s.streams.find(reinterpret_cast<uintptr_t>(hStream));
  if (it == s.streams.end()) {
    note_stale_handle(s, reinterpret_cast<uintptr_t>(hStream));
    return CUDA_ERROR_INVALID_HANDLE;
  }
  // Work already queued still runs; the handle is gone at once.
  destroy_stream(s, std::shared_ptr<Stream>(it->second));
  return CUDA_SUCCESS;
}

CUresult cuEventCreate(CUevent* phEvent, unsigned int Flags) {
  ZEV_DRIVER_ENTRY();
  if (!phEvent || (Flags & ~0x7u) != 0) return CUDA_ERROR_INVALID_VALUE;
  // An interprocess event must have timing disabled: flags 4 are refused, 6 are accepted.
  if ((Flags & kEventInterprocess) && !(Flags & kEventDisableTiming)) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  ZEV_CURRENT_CONTEXT(ctx);
  auto event = std::make_shared<Event>();
  event->handle = reinterpret_cast<CUevent>(new_handle(s, Kind::event));
  event->ctx = ctx;
  event->flags = Flags;
  s.events[reinterpret_cast<uintptr_t>(event->handle)] = event;
  *phEvent = event->handle;
  return CUDA_SUCCESS;
}

CUresult cuEventRecord(CUevent hEvent, CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  std::shared_ptr<Event> event = find_event(s, hEvent);
  if (!event) return CUDA_ERROR_INVALID_HANDLE;
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  // An event can be recorded only in streams of its own context, whereas cuStreamWaitEvent makes
  // no such check.
  if (stream->ctx != event->ctx) return CUDA_ERROR_INVALID_HANDLE;
  // A new mark for each record, never a reset of the old one, which earlier waits may still hold.
  auto mark = std::make_shared<Mark>();
  event->last = mark;
  Op op;
  // Time and flag are set in the same step, and readers test `reached` before they use `time`.
  op.finish = [mark] {
    mark->reached = true;
    mark->time = Clock::now();
  };
  enqueue(s, stream, std::move(op));
  return CUDA_SUCCESS;
}

CUresult cuEventQuery(CUevent hEvent) {
  ZEV_DRIVER_ENTRY();
  std::shared_ptr<Event> event = find_event(s, hEvent);
  if (!event) return CUDA_ERROR_INVALID_HANDLE;
  return !event->last || event->last->reached ? CUDA_SUCCESS : CUDA_ERROR_NOT_READY;
}

CUresult cuEventSynchronize(CUevent hEvent) {
  ZEV_DRIVER_ENTRY();
  std::shared_ptr<Event> event = find_event(s, hEvent);
  if (!event) return CUDA_ERROR_INVALID_HANDLE;
  // The local copy matters because the wait releases the lock: another thread may record the event
  // again meanwhile, and this call must go on waiting for the mark it started with.
  if (std::shared_ptr<Mark> mark = event->last) s.cv.wait(lock, [&] { return mark->reached; });
  return sticky_status(*event->ctx);
}

CUresult cuEventElapsedTime(float* pMilliseconds, CUevent hStart, CUevent hEnd) {
  ZEV_DRIVER_ENTRY();
  if (!pMilliseconds) return CUDA_ERROR_INVALID_VALUE;
  std::shared_ptr<Event> start = find_event(s, hStart);
  std::shared_ptr<Event> end = find_event(s, hEnd);
  if (!start || !end) return CUDA_ERROR_INVALID_HANDLE;
  // Timing disabled on either event is enough to refuse.
  if ((start->flags | end->flags) & kEventDisableTiming) return CUDA_ERROR_INVALID_HANDLE;
  if (!start->last || !end->last) return CUDA_ERROR_INVALID_HANDLE;
  if (!start->last->reached || !end->last->reached) return CUDA_ERROR_NOT_READY;
  // Host clock time between the two marks, in milliseconds; negative if the end mark was reached
  // first.
  const std::chrono::duration<float, std::milli> elapsed = end->last->time - start->last->time;
  *pMilliseconds = elapsed.count();
  return CUDA_SUCCESS;
}

// Not an entry of the 12.6 table: the CUDA 13 header maps cuEventElapsedTime to it, so clients
// built against that header call it. The same measurement.
CUresult cuEventElapsedTime_v2(float* pMilliseconds, CUevent hStart, CUevent hEnd);
// Takes no lock here, because the function it calls does so itself.
CUresult cuEventElapsedTime_v2(float* pMilliseconds, CUevent hStart, CUevent hEnd) {
  return cuEventElapsedTime(pMilliseconds, hStart, hEnd);
}

CUresult cuEventDestroy_v2(CUevent hEvent) {
  ZEV_DRIVER_ENTRY();
  // Queued records and waits keep their marks; the handle is gone at once.
  if (s.events.erase(reinterpret_cast<uintptr_t>(hEvent)) == 0) {
    note_stale_handle(s, reinterpret_cast<uintptr_t>(hEvent));
    return CUDA_ERROR_INVALID_HANDLE;
  }
  return CUDA_SUCCESS;
}

}  // extern "C"
