// Exact nearest-neighbour search of one instance, written by `zev-host generate --out DIR`, two
// ways on the same number of CPU threads:
//   FAISS   IndexFlatL2 over database.fvecs, add + search of queries.fvecs for the top 1
//           (OpenMP and OpenBLAS on T threads)
//   module  the example module's entry_point on the emulator, on the instance that instance.json
//           names, generated again on the device (emulator kernels on T threads, its cuBLAS on
//           OpenBLAS with T threads); checked to be bit for bit the files' vectors first
//   sgemm   the floor under both: one OpenBLAS cblas_sgemm (T threads) of the whole product the
//           search needs, database^T (database_size x 250) times queries (250 x num_queries),
//           into a buffer allocated and touched once before the timing
// Each is timed `--repeat` times, alternately; the report gives the median of each and their
// ratios, and checks that both found the same answers (or, where the indexes differ, database
// vectors at the same distance). Exit status 1 when an answer differs.
//
//   exact_search_faiss_bench DIR [--threads T] [--repeat R] [--hyperparameters JSON]
//                            [--module PATH] [--device-module PATH]   (other builds of the
//                            example module and of the device module, to compare with)
#include <cblas.h>
#include <faiss/IndexFlat.h>
#include <faiss/utils/distances.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "library_path.hpp"
#include "vector_search/mod.hpp"
#include "zev/host/module.hpp"
#include "zev/host/vector_files.hpp"
#include "zev/metering.hpp"

namespace {

namespace vs = zev::challenges::vector_search;
namespace safe = vorlin::driver::safe;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "exact_search_faiss_bench: %s\n", message.c_str());
  std::exit(2);
}

template <class T>
T must(vorlin::driver::result::Result<T> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error().to_string());
  return std::move(r).value();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The thread counts of OpenMP, OpenBLAS and the emulator are read when the libraries start, so a
// process that does not have them starts itself again with them (and with the emulator's
// library path).
void ensure_environment(int threads, char** argv) {
  const std::string t = std::to_string(threads);
  bool same = true;
  for (const char* name : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "ZEV_EMULATOR_THREADS"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || t != v) {
      setenv(name, t.c_str(), 1);
      same = false;
    }
  }
  if (!same) {
    setenv("LD_LIBRARY_PATH", "", 1);  // makes ensure_library_path start the process again
  }
  vorlin::testing::ensure_library_path(ZEV_EMULATOR_LIB_DIR, argv);
}

vs::Seed parse_seed(const std::string& hex) {
  vs::Seed seed{};
  if (hex.size() != 64) fail("instance.json: bad seed");
  for (std::size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return seed;
}

double distance(const float* a, const float* b, std::uint32_t dims) {
  double squares = 0;
  for (std::uint32_t d = 0; d < dims; ++d) {
    const double diff = static_cast<double>(a[d]) - b[d];
    squares += diff * diff;
  }
  return std::sqrt(squares);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s DIR [--threads T] [--repeat R] [--hyperparameters JSON] "
                 "[--module PATH] [--device-module PATH]\n"
                 "DIR is written by: zev-host generate --out DIR --track num_queries=N\n",
                 argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  int threads = 4;
  int repeat = 3;
  std::optional<std::string> hyperparameters;
  std::string module_path = EXACT_SEARCH_MODULE;
  std::string device_module_path = ZEV_DEVICE_MODULE_PATH;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--threads") {
      threads = std::atoi(argv[i + 1]);
    } else if (key == "--repeat") {
      repeat = std::atoi(argv[i + 1]);
    } else if (key == "--hyperparameters") {
      hyperparameters = argv[i + 1];
    } else if (key == "--module") {
      module_path = argv[i + 1];
    } else if (key == "--device-module") {
      device_module_path = argv[i + 1];
    } else {
      fail("unknown option " + key);
    }
  }
  if (threads < 1 || repeat < 1) fail("--threads and --repeat must be at least 1");
  ensure_environment(threads, argv);
  __fuel_remaining.store(std::numeric_limits<std::int64_t>::max() / 2);

  std::ifstream json_file(dir + "/instance.json");
  if (!json_file) fail("cannot open " + dir + "/instance.json");
  const nlohmann::json instance = nlohmann::json::parse(json_file);
  const zev::host::VectorSet db = zev::host::read_fvecs(dir + "/database.fvecs");
  const zev::host::VectorSet q = zev::host::read_fvecs(dir + "/queries.fvecs");
  const std::uint32_t dims = db.dims;
  if (db.count != instance["database_size"].get<std::uint64_t>() ||
      q.count != instance["num_queries"].get<std::uint64_t>() || q.dims != dims) {
    fail("the .fvecs files do not match instance.json");
  }
  std::printf("instance: %s (%llu database vectors, %llu queries), %d threads, %d repetitions\n",
              instance["track"].get<std::string>().c_str(),
              static_cast<unsigned long long>(db.count), static_cast<unsigned long long>(q.count),
              threads, repeat);

  // The module's side: the same instance on the emulated device.
  auto context = must(safe::CudaContext::create(0), "cannot open device 0");
  auto device_module =
      must(context->load_module(safe::Ptx::from_file(device_module_path)), "device module");
  const vs::Track track{static_cast<std::uint32_t>(q.count)};
  auto generated = vs::Challenge::generate_instance(parse_seed(instance["seed"]), track,
                                                    device_module, context->default_stream());
  if (!generated) fail(std::string(generated.error().message()));
  const vs::Challenge& challenge = generated.value();
  {
    const auto stream = context->default_stream();
    if (must(stream->memcpy_dtov(challenge.database_vectors), "read back") != db.floats ||
        must(stream->memcpy_dtov(challenge.query_vectors), "read back") != q.floats) {
      fail("the device's instance is not the one in " + dir);
    }
  }
  zev::host::LoadedModule module(module_path.c_str());
  std::printf("module: %s, device module: %s\n", module_path.c_str(), device_module_path.c_str());

  std::vector<float> products(db.count * q.count, 1.0f);
  std::vector<double> faiss_times, module_times, sgemm_times;
  std::vector<faiss::Index::idx_t> faiss_labels(q.count);
  std::vector<float> faiss_distances(q.count);
  std::vector<std::uint64_t> module_answers;
  for (int r = 0; r < repeat; ++r) {
    {
      const auto start = Clock::now();
      cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, static_cast<int>(db.count),
                  static_cast<int>(q.count), static_cast<int>(dims), 1.0f, db.floats.data(),
                  static_cast<int>(dims), q.floats.data(), static_cast<int>(dims), 0.0f,
                  products.data(), static_cast<int>(db.count));
      sgemm_times.push_back(seconds_since(start));
    }
    {
      omp_set_num_threads(threads);
      const auto start = Clock::now();
      faiss::IndexFlatL2 index(static_cast<faiss::Index::idx_t>(dims));
      index.add(static_cast<faiss::Index::idx_t>(db.count), db.floats.data());
      index.search(static_cast<faiss::Index::idx_t>(q.count), q.floats.data(), 1,
                   faiss_distances.data(), faiss_labels.data());
      faiss_times.push_back(seconds_since(start));
    }
    {
      module.set_fuel_remaining(std::numeric_limits<std::int64_t>::max() / 2);
      std::optional<vs::Solution> saved;
      zev::SaveSolution save{&saved, [](void* c, const zev::Solution& s) -> zev::Result<void> {
                               *static_cast<std::optional<vs::Solution>*>(c) = s;
                               return zev::Result<void>::success();
                             }};
      zev::Hyperparameters text;
      if (hyperparameters) text.emplace(*hyperparameters);
      const auto start = Clock::now();
      zev::Result<void> result = module.entry_point(challenge, save, std::move(text), device_module,
                                                    context->fuel_check_stream(), zev::HostInfo{});
      module_times.push_back(seconds_since(start));
      if (!result.ok()) fail("the module failed: " + std::string(result.error().message()));
      if (!saved) fail("the module saved no solution");
      module_answers = std::move(saved->indexes);
    }
  }

  std::uint64_t same_index = 0, same_distance = 0, different = 0;
  for (std::uint64_t i = 0; i < q.count; ++i) {
    const std::uint64_t a = static_cast<std::uint64_t>(faiss_labels[i]);
    const std::uint64_t b = module_answers[i];
    if (a == b) {
      ++same_index;
      continue;
    }
    const float* query = &q.floats[i * dims];
    const double da = a < db.count ? distance(query, &db.floats[a * dims], dims) : INFINITY;
    const double db_ = b < db.count ? distance(query, &db.floats[b * dims], dims) : INFINITY;
    if (std::fabs(da - db_) <= 1e-6 * std::max(da, db_)) {
      ++same_distance;
    } else {
      ++different;
      if (different <= 5) {
        std::printf("query %llu: FAISS %llu at %.7g, module %llu at %.7g\n",
                    static_cast<unsigned long long>(i), static_cast<unsigned long long>(a), da,
                    static_cast<unsigned long long>(b), db_);
      }
    }
  }
  std::printf("FAISS's BLAS path: from %d queries, blocks of %d queries x %d database vectors\n",
              faiss::distance_compute_blas_threshold, faiss::distance_compute_blas_query_bs,
              faiss::distance_compute_blas_database_bs);
  const double faiss_s = median(faiss_times);
  const double module_s = median(module_times);
  const double sgemm_s = median(sgemm_times);
  std::printf("OpenBLAS sgemm of the whole product: %.4f s (median of %d)\n", sgemm_s, repeat);
  std::printf("FAISS IndexFlatL2 add+search: %.4f s (median of %d)\n", faiss_s, repeat);
  std::printf("example module on the emulator (entry_point): %.4f s (median of %d)\n", module_s,
              repeat);
  std::printf("ratio module / FAISS: %.2f\n", module_s / faiss_s);
  std::printf("ratio module / sgemm: %.2f\n", module_s / sgemm_s);
  std::printf(
      "answers: %llu the same index, %llu another index at the same distance, %llu "
      "different\n",
      static_cast<unsigned long long>(same_index), static_cast<unsigned long long>(same_distance),
      static_cast<unsigned long long>(different));
  return different == 0 ? 0 : 1;
}
