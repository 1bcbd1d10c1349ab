#include "platform/secret_service.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string_view>

#include "platform/keyring/module_api.hpp"

namespace lumora::secret_service {
namespace {

constexpr char kModuleName[] = "liblumora-keyring.so";

struct Module {
  const lumora_keyring_api* api = nullptr;
  std::string load_error;
};

std::string executableDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string_view path(buf, static_cast<std::size_t>(n));
  return std::string(path.substr(0, path.rfind('/')));
}

// The module is looked up only beside the executable (the build tree) and in
// the installed lib/lumora, never through the library search path, so that no
// other library of that name can be picked up.
const Module& module() {
  static const Module loaded = [] {
    Module m;
    const std::string dir = executableDir();
    if (dir.empty()) {
      m.load_error = "cannot load the keyring module: cannot locate the executable";
      return m;
    }
    std::string errors;
    for (const std::string& path :
         {dir + "/" + kModuleName, dir + "/../lib/lumora/" + kModuleName}) {
      void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) {
        errors += errors.empty() ? "" : "; ";
        errors += ::dlerror();
        continue;
      }
      auto entry = reinterpret_cast<lumora_keyring_entry_fn>(::dlsym(lib, LUMORA_KEYRING_ENTRY));
      const lumora_keyring_api* api = entry ? entry() : nullptr;
      if (api == nullptr || api->abi != LUMORA_KEYRING_ABI) {
        m.load_error = "cannot load the keyring module: " + path + " does not match this program";
        return m;
      }
      m.api = api;
      return m;
    }
    m.load_error = "cannot load the keyring module: " + errors;
    return m;
  }();
  return loaded;
}

void appendTo(void* context, const char* data, std::size_t size) {
  static_cast<std::string*>(context)->append(data, size);
}

// Runs one module operation and turns its status into a Status.
template <class Call>
Status run(const Options& options, const std::string& service, const std::string& account,
           Call call) {
  const Module& m = module();
  if (m.api == nullptr) return Fail(m.load_error);
  std::string error_text;
  const lumora_keyring_request request{
      options.bus_address.c_str(),
      static_cast<unsigned>(options.call_timeout.count()),
      static_cast<unsigned>(options.prompt_timeout.count()),
      service.c_str(),
      account.c_str(),
      appendTo,
      &error_text,
  };
  switch (call(*m.api, request)) {
    case LUMORA_KEYRING_OK:
      return {};
    case LUMORA_KEYRING_NOT_FOUND:
      return Fail(kNotFoundText);
    default:
      return Fail(error_text.empty() ? "the keyring could not be used" : error_text);
  }
}

}  // namespace

Status Set(const Options& options, const std::string& service, const std::string& account,
           const std::string& label, const std::string& secret) {
  return run(options, service, account,
             [&](const lumora_keyring_api& api, const lumora_keyring_request& request) {
               return api.store(&request, label.c_str(), secret.data(), secret.size());
             });
}

Result<std::string> Get(const Options& options, const std::string& service,
                        const std::string& account) {
  std::string secret;
  LUMORA_TRY(run(options, service, account,
                 [&](const lumora_keyring_api& api, const lumora_keyring_request& request) {
                   return api.lookup(&request, appendTo, &secret);
                 }));
  return secret;
}

Status Delete(const Options& options, const std::string& service, const std::string& account) {
  return run(options, service, account,
             [](const lumora_keyring_api& api, const lumora_keyring_request& request) {
               return api.remove(&request);
             });
}

bool IsNotFound(const Error& error) { return error.text() == kNotFoundText; }

}  // namespace lumora::secret_service
