// The host's part of the differential driver: the device's context and the stream the host hands
// the module. Compiled without the metering pass, as the host is; metered code may not make a
// context or stream of its own.
#pragma once

#include <memory>

#include "driver/safe/core.hpp"

namespace zev::differential {

vorlin::driver::result::Result<std::shared_ptr<vorlin::driver::safe::CudaContext>> open_device();
std::shared_ptr<vorlin::driver::safe::CudaStream> host_stream(
    vorlin::driver::safe::CudaContext& context);

}  // namespace zev::differential
