/*
 * Turns driver statuses into text from two sources: our own table gives identifiers, the driver
 * gives names and descriptions. The out-of-fuel status is answered before either is asked, as the
 * driver does not know it. to_string() still yields a text when the driver's lookup fails.
 */
#include "driver/result.hpp"

#include "driver/sys.hpp"
#include "lib.hpp"
#include "vorlin/cuda_status.hpp"

namespace vorlin::driver::result {
namespace {

constexpr const char kOutOfFuelName[] = "ZEV_ERROR_OUT_OF_FUEL";
constexpr const char kOutOfFuelDescription[] = "ran out of fuel";
constexpr const char kNoDescription[] = "<Failure when calling cuGetErrorString()>";

}  // namespace

const char* status_identifier(CUresult code) {
  if (code == ZEV_ERROR_OUT_OF_FUEL) return kOutOfFuelName;
  return status::name_of(status::kDriverStatuses, code);
}

Expected<const char*, DriverError> DriverError::error_name() const {
  if (code_ == ZEV_ERROR_OUT_OF_FUEL) return kOutOfFuelName;
  const char* text = nullptr;
  const CUresult status = sys::cuGetErrorName(code_, &text);
  if (status != CUDA_SUCCESS) return DriverError(status);
  return text;
}

Expected<const char*, DriverError> DriverError::error_string() const {
  if (code_ == ZEV_ERROR_OUT_OF_FUEL) return kOutOfFuelDescription;
  const char* text = nullptr;
  const CUresult status = sys::cuGetErrorString(code_, &text);
  if (status != CUDA_SUCCESS) return DriverError(status);
  return text;
}

std::string DriverError::to_string() const {
  const char* identifier = status_identifier(code_);
  // A code the table lacks is shown as its decimal number, for example 12345.
  const std::string name = identifier != nullptr ? identifier : std::to_string(code_);
  const auto description = error_string();
  // A failed lookup and a successful one that left a null pointer both take the fallback text.
  const char* text =
      description.ok() && description.value() != nullptr ? description.value() : kNoDescription;
  return "DriverError(" + name + ", " + quote(text) + ")";
}

}  // namespace vorlin::driver::result
