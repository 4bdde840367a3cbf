// cuGetErrorName and cuGetErrorString of the emulated driver. Identifiers come from the shared
// status table; the descriptions are the emulator's own short explanations.
#include <string>

#include "core/emulator.hpp"
#include "emulator/driver_api.hpp"
#include "vorlin/cuda_status.hpp"

namespace {

// Turns a driver status code into text for the caller, either its identifier or a one-line
// explanation. The two entry points use separate sources: identifiers come from the shared status
// table, explanations from the table here, so a code added to only one of them makes one call
// succeed and the other fail. Both write the output pointer first and derive their result from
// whether it is null. The explanation call may then replace the fixed text with a longer one,
// built in a buffer that belongs to the calling thread.
struct Description {
  int code;
  // Points to a string literal, so it stays good for the life of the program and can be handed to
  // callers without a copy.
  const char* text;
};

// Ascending codes, one per driver status of release 12.6.
constexpr Description kDescriptions[] = {
    {0, "no error"},
    {1, "an argument is outside the accepted range of values"},
    {2, "the device could not provide the requested memory"},
    {3, "the driver has not been initialised with cuInit"},
    {4, "the driver is shutting down"},
    {5, "profiling is disabled for this process"},
    {6, "the profiler has not been initialised"},
    {7, "profiling has already been started"},
    {8, "profiling has already been stopped"},
    {34, "a stub of the driver library was loaded in place of the real driver"},
    {46, "the device cannot be used at the moment"},
    {100, "no CUDA device is present"},
    {101, "the device ordinal does not name a usable device"},
    {102, "the device has no licence for this operation"},
    {200, "the device code image is not valid"},
    {201, "no valid context is bound, or the context handle is not valid"},
    {202, "the context is already current on this thread"},
    {205, "a mapping operation failed"},
    {206, "an unmapping operation failed"},
    {207, "the array is mapped and cannot be destroyed"},
    {208, "the resource is already mapped"},
    {209, "the device code has no image for this device"},
    {210, "the resource has already been acquired"},
    {211, "the resource is not mapped"},
    {212, "the mapped resource is not an array"},
    {213, "the mapped resource is not a pointer"},
    {214, "the device reported an uncorrectable memory error"},
    {215, "the limit is not supported by the device"},
    {216, "the context is already in use by another thread"},
    {217, "peer access is not supported between these devices"},
    {218, "the PTX code could not be compiled"},
    {219, "the graphics interoperability context is not valid"},
    {220, "an uncorrectable error was seen on an NVLink connection"},
    {221, "the PTX compiler library was not found"},
    {222, "the PTX code uses a version this driver does not support"},
    {223, "just-in-time compilation of PTX is disabled"},
    {224, "the execution affinity is not supported by the device"},
    {225, "the code uses device-side synchronisation that is not supported here"},
    {300, "the device source is not valid"},
    {301, "the file was not found"},
    {302, "a symbol of a shared object could not be resolved"},
    {303, "a shared object failed to initialise"},
    {304, "an operating system call failed"},
    {400, "the handle does not name a live resource"},
    {401, "the resource is not in a state that allows the operation"},
    {402, "the query would lose information"},
    {500, "the named symbol or resource was not found"},
    {600, "the queued work has not finished yet"},
    {700, "the device accessed an invalid address"},
    {701, "the launch needs more resources than the device offers"},
    {702, "the kernel ran longer than the device allows"},
    {703, "the launch uses an incompatible texturing mode"},
    {704, "peer access has already been enabled"},
    {705, "peer access has not been enabled"},
    {708, "the primary context of the device is already active"},
    {709, "the context has been destroyed"},
    {710, "a device-side assertion failed"},
    {711, "too many peers are connected to the device"},
    {712, "the host memory range is already registered"},
    {713, "the host memory range is not registered"},
    {714, "the device call stack overflowed"},
    {715, "the device met an illegal instruction"},
    {716, "the device made a misaligned memory access"},
    {717, "the device used an address in the wrong address space"},
    {718, "the device program counter became invalid"},
    {719, "the kernel failed while running"},
    {720, "the cooperative launch is larger than the device can run at once"},
    {800, "the operation is not permitted"},
    {801, "the operation is not supported"},
    {802, "the system is not ready for CUDA work"},
    {803, "the driver and the kernel module do not match"},
    {804, "forward compatibility is not supported on this device"},
    {805, "the connection to the multi-process service failed"},
    {806, "a call to the multi-process service failed"},
    {807, "the multi-process service is not ready"},
    {808, "the multi-process service has reached its client limit"},
    {809, "the multi-process service has reached its connection limit"},
    {810, "the multi-process service ended this client"},
    {811, "dynamic parallelism is not supported here"},
    {812, "the dynamic parallelism versions of the code do not match"},
    {900, "the operation is not allowed while a stream is being captured"},
    {901, "the stream capture has been invalidated by an earlier error"},
    {902, "the operation would merge two separate captures"},
    {903, "the capture was not started on this stream"},
    {904, "the capture has work that was not joined back"},
    {905, "the operation would cross the boundary of a capture"},
    {906, "the operation would wait on the legacy stream during capture"},
    {907, "the event was recorded during a capture and cannot be used here"},
    {908, "the capture was started by another thread"},
    {909, "the wait timed out"},
    {910, "the graph update was not possible"},
    {911, "an external device reported an error"},
    {912, "the cluster size is not valid"},
    {913, "the function has not been loaded"},
    {914, "the resource type is not valid"},
    {915, "the resource configuration is not valid"},
    {999, "an unknown error occurred"},
};

// Scans the table from the start and returns the text of the first entry whose code is equal, so
// 34 stops at the stub library entry. The codes have gaps: 9, for example, matches nothing and
// gives null. cuGetErrorString relies on that null to tell an unknown status from a known one.
const char* description_of(int code) {
  // The scan compares for equality only and does not depend on the ascending order; that order
  // serves the reader. With a duplicate code, the earlier entry would win.
  for (const Description& d : kDescriptions) {
    if (d.code == code) return d.text;
  }
  return nullptr;
}

}  // namespace

// An unknown status is an invalid value: the output is set to null, as the driver does.
extern "C" CUresult cuGetErrorName(CUresult error, const char** pStr) {
  // There is nowhere to write the result, so this must come before the first store through pStr.
  if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *pStr = vorlin::status::name_of(vorlin::status::kDriverStatuses, error);
  // The stored pointer decides the result: a name means success, and null means the status table
  // has no such code.
  return *pStr != nullptr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

// A status that the calling thread last got with an explanation (a kernel that faulted, a
// module that did not load) reads "<description>: <explanation>"; the text lives until the
// thread's next such status.
extern "C" CUresult cuGetErrorString(CUresult error, const char** pStr) {
  // Tested before anything is written, as in cuGetErrorName.
  if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *pStr = description_of(error);
  // An unknown status ends here with the output already null, so the code below can build a
  // std::string from *pStr, which must not be null.
  if (*pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // Null means there is no further explanation for this status, and the caller keeps the pointer
  // into the table.
  if (const char* detail = zev_emu::error_detail(error)) {
    // The caller receives a bare pointer, so the joined text has to outlive this call. One buffer
    // per thread keeps threads from overwriting each other's text, but a later call on the same
    // thread that finds an explanation reuses it, and the pointer returned earlier must then no
    // longer be read.
    thread_local std::string text;
    // At this point *pStr still refers to the table's literal, not to the buffer, so assigning to
    // the buffer does not disturb its own input. Status 700 with the explanation "x" becomes "the
    // device accessed an invalid address: x".
    text = std::string(*pStr) + ": " + detail;
    *pStr = text.c_str();
  }
  // Reached with either text; a missing explanation is not an error.
  return CUDA_SUCCESS;
}
