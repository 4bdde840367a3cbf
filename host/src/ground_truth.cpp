/*
 * Runs the exact search on the challenge, catches the solution it saves, and passes that to the
 * judge, which supplies the optimal distance. A failure of the search or of the judging is thrown
 * as a runtime_error.
 */
#include "ground_truth.hpp"

#include <fmt/core.h>

#include <chrono>

#include "exact_search.hpp"

namespace zev::tool {

GroundTruth ground_truth(const Device& device, const vs::Challenge& challenge) {
  fmt::print(stderr, "zev-host: computing the exact nearest neighbours of {} queries ...\n",
             challenge.num_queries);
  const auto start = std::chrono::steady_clock::now();
  std::optional<vs::Solution> found;
  // The lambda captures nothing and reaches `found` through the untyped pointer, so the pointer's
  // type and the cast must stay in step. A second save would replace the first.
  zev::SaveSolution save{&found, [](void* into, const zev::Solution& s) -> zev::Result<void> {
                           *static_cast<std::optional<vs::Solution>*>(into) = s;
                           return zev::Result<void>::success();
                         }};
  const zev::Result<void> solved = zev::examples::exact_search::solve_challenge(
      challenge, save, std::nullopt, device.module, device.context->default_stream(),
      zev::HostInfo{});
  if (!solved.ok() || !found) {
    throw std::runtime_error("the exact search for the ground truth failed: " +
                             std::string(solved.ok() ? "no answer" : solved.error().message()));
  }
  const Judgement judged = judge(challenge, *found, device);
  if (judged.json["ok"] != true) {
    throw std::runtime_error("the ground truth could not be judged: " +
                             judged.json.value("error", std::string("unknown error")));
  }
  fmt::print(
      stderr, "zev-host: ground truth ready in {:.1f} ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  // The indexes are moved out only here, after judge has read them.
  return {std::move(found->indexes), judged.json["average_distance"].get<float>()};
}

}  // namespace zev::tool
