// Device modules for the emulator: CPU shared libraries that export the kernel table of
// zev_kernel_abi.h. A file is opened with dlopen; an image in memory must be the bytes of such a
// library (an ELF file), which is written to a memfd and opened from there. Anything else, PTX
// text included, is not an image this device can run.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <iterator>

#include "core/emulator.hpp"

namespace zev_emu {

Module::~Module() {
  if (library) dlclose(library);
  if (fd >= 0) close(fd);
}

namespace {


// Checks the marker and connects the module to the launch state and the block services; says
// what is wrong otherwise.
bool is_device_module(void* library, std::string& why) {
  const auto* abi = static_cast<const uint32_t*>(dlsym(library, "zev_device_module_abi"));
  auto* slot = static_cast<ZevThreadStateFn*>(dlsym(library, "zev_thread_state"));
  auto* services = static_cast<const ZevBlockServices**>(dlsym(library, "zev_block_services"));
  if (!abi || !slot || !services) {
    why = "it is not a device module for the emulator (no ZEV_DEVICE_MODULE() in its sources)";
    return false;
  }
  if (*abi != ZEV_KERNEL_ABI_VERSION) {
    why = "it was built for version " + std::to_string(*abi) + " of the emulator's kernel "
          "interface, this emulator has version " + std::to_string(ZEV_KERNEL_ABI_VERSION) +
          ": rebuild it with this zev_device.hpp";
    return false;
  }
  *slot = launch_state_address;
  *services = block_services();
  return true;
}

std::string loader_error() {
  const char* text = dlerror();
  std::string why = text ? text : "the loader refused it";
  // An extern __shared__ array that the module's build did not define.
  if (why.find("undefined symbol") != std::string::npos) {
    why += " (an extern __shared__ array or __device__ variable that no source defines? device "
           "modules built with zev_add_device_module get their extern __shared__ arrays "
           "defined)";
  }
  return why;
}

CUresult refused(const std::string& origin, const std::string& why) {
  State& s = state();  // callers hold the state's lock
  note_failure(s, CUDA_ERROR_INVALID_IMAGE, "cannot load the device module " + origin + ": " + why);
  return CUDA_ERROR_INVALID_IMAGE;
}

// The file size of an ELF image: the end of the furthest section, segment or header table.
bool elf_image_size(const void* image, size_t& size) {
  const auto* bytes = static_cast<const unsigned char*>(image);
  // Byte by byte: a short text must not be read past its end.
  for (int i = 0; i < SELFMAG; ++i) {
    if (bytes[i] != static_cast<unsigned char>(ELFMAG[i])) return false;
  }
  if (bytes[EI_CLASS] != ELFCLASS64) return false;
  Elf64_Ehdr header;
  std::memcpy(&header, bytes, sizeof header);
  if (header.e_type != ET_DYN || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_phentsize != sizeof(Elf64_Phdr)) {
    return false;
  }
  uint64_t end = sizeof header;
  end = std::max<uint64_t>(end, header.e_phoff + uint64_t{header.e_phnum} * sizeof(Elf64_Phdr));
  end = std::max<uint64_t>(end, header.e_shoff + uint64_t{header.e_shnum} * sizeof(Elf64_Shdr));
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, bytes + header.e_phoff + i * sizeof ph, sizeof ph);
    end = std::max<uint64_t>(end, ph.p_offset + ph.p_filesz);
  }
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, bytes + header.e_shoff + i * sizeof sh, sizeof sh);
    if (sh.sh_type != SHT_NOBITS) end = std::max<uint64_t>(end, sh.sh_offset + sh.sh_size);
  }
  size = end;
  return true;
}

// Opens the bytes of a shared library through a memfd. The memfd stays open while the module
// lives, so that its /proc path names this load alone and the loader never takes it for an
// earlier one.
CUresult open_image(const void* image, size_t size, const std::string& origin,
                    std::shared_ptr<Module>& module, std::string& why) {
  const int fd = memfd_create("zev-device-module", MFD_CLOEXEC);
  if (fd < 0) return CUDA_ERROR_OPERATING_SYSTEM;
  const auto* bytes = static_cast<const char*>(image);
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n <= 0) {
      close(fd);
      return CUDA_ERROR_OPERATING_SYSTEM;
    }
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    why = loader_error();
    close(fd);
    return CUDA_ERROR_INVALID_IMAGE;
  }
  module = std::make_shared<Module>();
  module->library = library;
  module->fd = fd;
  module->origin = origin;
  if (!is_device_module(library, why)) {
    module.reset();
    return CUDA_ERROR_INVALID_IMAGE;
  }
  return CUDA_SUCCESS;
}

CUresult register_module(State& s, Context& ctx, std::shared_ptr<Module> module, CUmodule* out) {
  module->ctx = &ctx;
  module->handle = reinterpret_cast<CUmodule>(new_handle(s, Kind::module));
  s.modules[reinterpret_cast<uintptr_t>(module->handle)] = module;
  *out = module->handle;
  return CUDA_SUCCESS;
}

bool library_in_use(State& s, void* library) {
  for (auto& [handle, m] : s.modules) {
    if (m->library == library) return true;
  }
  return false;
}

}  // namespace

CUresult load_module_file(State& s, std::unique_lock<std::mutex>& lock, Context& ctx,
                          const char* path, CUmodule* out) {
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return CUDA_ERROR_FILE_NOT_FOUND;
  lock.unlock();  // library constructors may run; keep the device going meanwhile
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  std::string why = library ? "" : loader_error();
  lock.lock();
  if (!library) return refused(path, why);
  if (!is_device_module(library, why)) {
    dlclose(library);
    return refused(path, why);
  }
  if (!library_in_use(s, library)) {
    auto module = std::make_shared<Module>();
    module->library = library;
    module->origin = path;
    return register_module(s, ctx, std::move(module), out);
  }
  // The loader hands out one instance per file, but every load of a module has globals of its
  // own: a second load of a file in use goes through a copy in memory.
  dlclose(library);
  lock.unlock();
  std::ifstream file(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::shared_ptr<Module> module;
  const CUresult status = file ? open_image(bytes.data(), bytes.size(), path, module, why)
                               : CUDA_ERROR_FILE_NOT_FOUND;
  lock.lock();
  if (status == CUDA_ERROR_INVALID_IMAGE) return refused(path, why);
  if (status != CUDA_SUCCESS) return status;
  return register_module(s, ctx, std::move(module), out);
}

CUresult load_module_image(State& s, std::unique_lock<std::mutex>& lock, Context& ctx,
                           const void* image, CUmodule* out) {
  size_t size = 0;
  if (!elf_image_size(image, size)) {
    return refused("from an image in memory", "it is not a shared library built for the emulator (GPU code "
                            "images and PTX text run on GPUs only)");
  }
  std::shared_ptr<Module> module;
  std::string why;
  lock.unlock();
  const CUresult status = open_image(image, size, "an image in memory", module, why);
  lock.lock();
  if (status == CUDA_ERROR_INVALID_IMAGE) return refused("from an image in memory", why);
  if (status != CUDA_SUCCESS) return status;
  return register_module(s, ctx, std::move(module), out);
}

}  // namespace zev_emu
