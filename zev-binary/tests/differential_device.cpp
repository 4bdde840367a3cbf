/*
 * Creates the context on device 0, passing a failure back as a Result, and hands out its default
 * stream.
 */
#include "differential_device.hpp"

namespace zev::differential {

namespace safe = vorlin::driver::safe;

vorlin::driver::result::Result<std::shared_ptr<safe::CudaContext>> open_device() {
  return safe::CudaContext::create(0);
}

std::shared_ptr<safe::CudaStream> host_stream(safe::CudaContext& context) {
  return context.default_stream();
}

}  // namespace zev::differential
