/*
 * Stores, looks up and deletes secrets in the freedesktop Secret Service over D-Bus, using sd-bus
 * from libsystemd, which is loaded the first time a keyring operation runs. Each public call goes
 * through withClient. It checks that the function table loaded, builds a Client, connects, opens a
 * "plain" session, runs one operation, and lets the Client's destructor close the session and the
 * bus. Every operation first unlocks the chosen collection: login if the service lists it,
 * otherwise the default alias. Lookup and removal then search that collection by the "service" and
 * "username" attributes. Any prompt the service returns is shown and awaited through its Completed
 * signal.
 */
#include "platform/secret_service.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/dynlib.hpp"

namespace lumora::secret_service {
namespace {

constexpr char kBusName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
constexpr char kItemInterface[] = "org.freedesktop.Secret.Item";
constexpr char kPromptInterface[] = "org.freedesktop.Secret.Prompt";
constexpr char kSessionInterface[] = "org.freedesktop.Secret.Session";
// Preferred only when the Collections property lists this exact path; otherwise the default alias
// is used.
constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";
constexpr char kDefaultCollection[] = "/org/freedesktop/secrets/aliases/default";
constexpr char kContentType[] = "text/plain; charset=utf8";
// Object path the service returns in place of a prompt when no user interaction is needed.
constexpr char kNoPrompt[] = "/";

// libsystemd is loaded on the first keyring operation, like the other heavy
// libraries, so that commands that never touch the keyring do not map it.
// Only its C API is used, through these typed pointers.
struct SdBus {
  decltype(&sd_bus_new) bus_new = nullptr;
  decltype(&sd_bus_open_user) open_user = nullptr;
  decltype(&sd_bus_set_address) set_address = nullptr;
  decltype(&sd_bus_set_bus_client) set_bus_client = nullptr;
  decltype(&sd_bus_start) start = nullptr;
  decltype(&sd_bus_set_method_call_timeout) set_method_call_timeout = nullptr;
  decltype(&sd_bus_is_ready) is_ready = nullptr;
  decltype(&sd_bus_process) process = nullptr;
  decltype(&sd_bus_wait) wait = nullptr;
  decltype(&sd_bus_close_unref) close_unref = nullptr;
  decltype(&sd_bus_message_new_method_call) new_method_call = nullptr;
  decltype(&sd_bus_message_unref) message_unref = nullptr;
  decltype(&sd_bus_message_sensitive) message_sensitive = nullptr;
  decltype(&sd_bus_message_append) append = nullptr;
  decltype(&sd_bus_message_append_basic) append_basic = nullptr;
  decltype(&sd_bus_message_append_array) append_array = nullptr;
  decltype(&sd_bus_message_open_container) open_container = nullptr;
  decltype(&sd_bus_message_close_container) close_container = nullptr;
  decltype(&sd_bus_message_read) read = nullptr;
  decltype(&sd_bus_message_read_basic) read_basic = nullptr;
  decltype(&sd_bus_message_read_array) read_array = nullptr;
  decltype(&sd_bus_message_enter_container) enter_container = nullptr;
  decltype(&sd_bus_message_exit_container) exit_container = nullptr;
  decltype(&sd_bus_message_skip) skip = nullptr;
  decltype(&sd_bus_call) call = nullptr;
  decltype(&sd_bus_match_signal) match_signal = nullptr;
  decltype(&sd_bus_slot_unref) slot_unref = nullptr;
  decltype(&sd_bus_error_free) error_free = nullptr;
  std::string load_error;
};

// The lambda runs once, on the first call, as a function-local static. A failed library open or
// symbol lookup leaves load_error set, and callers must check it before using any pointer in the
// table.
const SdBus& sdbus() {
  static const SdBus loaded = [] {
    SdBus s;
    const Result<void*> opened = dynlib::Open(dynlib::kSystemd);
    if (!opened) {
      s.load_error = opened.error().text();
      return s;
    }
    void* lib = *opened;
    const bool ok =
        dynlib::LoadSymbol(lib, "sd_bus_new", s.bus_new) &&
        dynlib::LoadSymbol(lib, "sd_bus_open_user", s.open_user) &&
        dynlib::LoadSymbol(lib, "sd_bus_set_address", s.set_address) &&
        dynlib::LoadSymbol(lib, "sd_bus_set_bus_client", s.set_bus_client) &&
        dynlib::LoadSymbol(lib, "sd_bus_start", s.start) &&
        dynlib::LoadSymbol(lib, "sd_bus_set_method_call_timeout", s.set_method_call_timeout) &&
        dynlib::LoadSymbol(lib, "sd_bus_is_ready", s.is_ready) &&
        dynlib::LoadSymbol(lib, "sd_bus_process", s.process) &&
        dynlib::LoadSymbol(lib, "sd_bus_wait", s.wait) &&
        dynlib::LoadSymbol(lib, "sd_bus_close_unref", s.close_unref) &&
        dynlib::LoadSymbol(lib, "sd_bus_message_new_method_call", s.new_method_call) &&
        dynlib::LoadSymbol(lib, "sd_bus_message_unref", s.message_unref) &&
        dynlib::LoadSymbol(lib, "sd_bus_message_sensitive", s.message_sensitive) &&
        dynlib::LoadSymbol(lib, "sd_bus_message_append", s.append) &&
        dynlib::LoadSymbol(lib, "sd_bus_message_append_basic", s.append_basic) &&
        dynlib::LoadSymbol(lib, "sd_bus_message_append_array", s.append_array) &&
        dynlib::LoadSymbol(lib, "sd_bus_message_open_container", s.open_container) &&
        dynlib::LoadSymbol(lib, "sd_bus_message_close_container", s.close_container) &&
        dynlib::LoadSymbol(lib, "sd_bus_message_read", s.read) &&
        dynlib::LoadSymbol(lib, "sd_bus_message_read_basic", s.read_basic) &&
        dynlib::LoadSymbol(lib, "sd_bus_message_read_array", s.read_array) &&
        dynlib::LoadSymbol(lib, "sd_bus_message_enter_container", s.enter_container) &&
        dynlib::LoadSymbol(lib, "sd_bus_message_exit_container", s.exit_container) &&
        dynlib::LoadSymbol(lib, "sd_bus_message_skip", s.skip) &&
        dynlib::LoadSymbol(lib, "sd_bus_call", s.call) &&
        dynlib::LoadSymbol(lib, "sd_bus_match_signal", s.match_signal) &&
        dynlib::LoadSymbol(lib, "sd_bus_slot_unref", s.slot_unref) &&
        dynlib::LoadSymbol(lib, "sd_bus_error_free", s.error_free);
    // The && chain stops at the first missing symbol, so later pointers stay null; a non-empty
    // load_error marks the whole table as unusable.
    if (!ok) s.load_error = dynlib::MissingSymbolText(dynlib::kSystemd);
    return s;
  }();
  return loaded;
}

using Clock = std::chrono::steady_clock;

// sd-bus takes its time-outs in microseconds, for example 5000 ms becomes 5000000.
uint64_t microseconds(std::chrono::milliseconds ms) {
  return static_cast<uint64_t>(ms.count()) * 1000u;
}

// sd-bus returns negative errno values, so the sign is dropped first; -ETIMEDOUT and ETIMEDOUT
// give the same text.
std::string errnoText(int r) { return std::strerror(r < 0 ? -r : r); }

// A message owned by this side; unreferenced when it goes out of scope.
class Message {
 public:
  explicit Message(const SdBus& api) : api_(api) {}
  // The message is unreferenced on every exit path, including a request that was never filled
  // because new_method_call or call failed.
  ~Message() { api_.message_unref(m_); }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  sd_bus_message* get() const { return m_; }
  // Hands sd-bus the slot to store a newly created message in, which this object then owns.
  sd_bus_message** out() { return &m_; }

 private:
  const SdBus& api_;
  sd_bus_message* m_ = nullptr;
};

// A failed call's reason as a short text that tells the user what went wrong.
std::string describe(const sd_bus_error& error, int r) {
  // The checks run in a fixed order: a missing service first, then time-outs, then the server's
  // own message, then the error name, then the errno text. For example, r = -ETIMEDOUT with an
  // empty error gives "the Secret Service did not answer in time".
  const std::string_view name = error.name ? error.name : "";
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return "no Secret Service on the session bus";
  }
  if (r == -ETIMEDOUT || name == "org.freedesktop.DBus.Error.Timeout" ||
      name == "org.freedesktop.DBus.Error.TimedOut" ||
      name == "org.freedesktop.DBus.Error.NoReply") {
    return "the Secret Service did not answer in time";
  }
  if (error.message != nullptr && error.message[0] != '\0') return error.message;
  if (!name.empty()) return std::string(name);
  return errnoText(r);
}

// Whether the Completed signal of a prompt has arrived, and its answer.
struct PromptState {
  // Lives on awaitPrompt's stack. The match slot that points at it is released before that
  // function returns.
  const SdBus* api = nullptr;
  bool completed = false;
  bool dismissed = false;
};

int onPromptCompleted(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = static_cast<PromptState*>(userdata);
  int dismissed = 0;
  // A Completed signal whose boolean cannot be read counts as dismissed, so a malformed answer
  // fails the operation instead of passing it.
  if (state->api->read(m, "b", &dismissed) < 0) dismissed = 1;
  state->completed = true;
  state->dismissed = dismissed != 0;
  // Returning 0 lets sd_bus_process continue normally after the signal is handled.
  return 0;
}

// One connection to the session bus with one open Secret Service session.
class Client {
 public:
  Client(const SdBus& api, const Options& options) : api_(api), options_(options) {}

  ~Client() {
    // bus_ stays null when withClient never got as far as connecting; a session exists only once
    // OpenSession has succeeded.
    if (bus_ == nullptr) return;
    if (!session_.empty()) {
      // The session dies with the connection anyway, so a failure is ignored.
      Message reply(api_);
      call(session_, kSessionInterface, "Close", reply, [](sd_bus_message*) { return 0; });
    }
    api_.close_unref(bus_);
  }

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status open() {
    LUMORA_TRY(connect());
    Message reply(api_);
    LUMORA_TRY(call(kServicePath, kServiceInterface, "OpenSession", reply,
                    [&](sd_bus_message* m) { return api_.append(m, "sv", "plain", "s", ""); }));
    const char* session = nullptr;
    // The reply is (v output, o session); the output variant is skipped because plain needs none.
    // The session path is stored for every later secret.
    if (api_.skip(reply.get(), "v") < 0 || api_.read(reply.get(), "o", &session) < 0) {
      return Fail("unexpected answer to OpenSession");
    }
    session_ = session;
    return {};
  }

  Status store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& value) {
    const Result<std::string> collection = unlockedCollection();
    if (!collection) return Fail(collection.error());
    Message reply(api_);
    LUMORA_TRY(call(*collection, kCollectionInterface, "CreateItem", reply, [&](sd_bus_message* m) {
      // Marks the request as holding sensitive data, because it carries the secret.
      api_.message_sensitive(m);
      // The properties dictionary has 2 entries: the attributes dictionary, with its 2 pairs
      // (service, username), and the label.
      int r = api_.append(m, "a{sv}", 2, "org.freedesktop.Secret.Item.Attributes", "a{ss}", 2,
                          "service", service.c_str(), "username", account.c_str(),
                          "org.freedesktop.Secret.Item.Label", "s", label.c_str());
      if (r >= 0) r = appendSecret(m, value);
      // The trailing true is CreateItem's replace flag, so an item with the same attributes is
      // overwritten rather than duplicated.
      if (r >= 0) r = api_.append(m, "b", 1);
      return r;
    }));
    const char* item = nullptr;
    const char* prompt = nullptr;
    if (api_.read(reply.get(), "oo", &item, &prompt) < 0) {
      return Fail("unexpected answer to CreateItem");
    }
    // A prompt path other than "/" means the item is created only after the user answers that
    // prompt.
    if (std::string_view(prompt) != kNoPrompt) {
      LUMORA_TRY(awaitPrompt(prompt, "creating the item"));
    }
    return {};
  }

  Result<std::string> lookup(const std::string& service, const std::string& account) {
    const Result<std::string> item = findItem(service, account);
    if (!item) return Fail(item.error());
    Message reply(api_);
    LUMORA_TRY(call(*item, kItemInterface, "GetSecret", reply,
                    [&](sd_bus_message* m) { return api_.append(m, "o", session_.c_str()); }));
    // The reply holds the secret, so it is marked sensitive too.
    api_.message_sensitive(reply.get());
    const void* value = nullptr;
    size_t size = 0;
    const char* ignored = nullptr;
    const void* parameters = nullptr;
    size_t parameters_size = 0;
    sd_bus_message* m = reply.get();
    // The secret is a struct (session path, parameters, value, content type). The fields must be
    // read in that order; the content type is left unread.
    if (api_.enter_container(m, SD_BUS_TYPE_STRUCT, "oayays") <= 0 ||
        api_.read(m, "o", &ignored) < 0 ||
        api_.read_array(m, 'y', &parameters, &parameters_size) < 0 ||
        api_.read_array(m, 'y', &value, &size) < 0) {
      return Fail("unexpected answer to GetSecret");
    }
    // value points into the reply, so it is copied before reply is destroyed. An empty array may
    // give no pointer, hence the size check.
    return size == 0 ? std::string() : std::string(static_cast<const char*>(value), size);
  }

  Status remove(const std::string& service, const std::string& account) {
    const Result<std::string> item = findItem(service, account);
    if (!item) return Fail(item.error());
    Message reply(api_);
    LUMORA_TRY(call(*item, kItemInterface, "Delete", reply, [](sd_bus_message*) { return 0; }));
    const char* prompt = nullptr;
    // Delete answers only with a prompt path.
    if (api_.read(reply.get(), "o", &prompt) < 0) return Fail("unexpected answer to Delete");
    if (std::string_view(prompt) != kNoPrompt) LUMORA_TRY(awaitPrompt(prompt, "deleting the item"));
    return {};
  }

 private:
  // Connects and completes the bus's handshake within the call time-out. The
  // library itself would wait for a bus that accepts the connection but never
  // answers for much longer, so the handshake is driven here.
  Status connect() {
    int r = 0;
    // An empty address opens the user's session bus. Otherwise the given address is opened and
    // registered as a bus client before starting.
    if (options_.bus_address.empty()) {
      r = api_.open_user(&bus_);
    } else {
      r = api_.bus_new(&bus_);
      if (r >= 0) r = api_.set_address(bus_, options_.bus_address.c_str());
      if (r >= 0) r = api_.set_bus_client(bus_, 1);
      if (r >= 0) r = api_.start(bus_);
    }
    if (r < 0) return Fail("cannot connect to the D-Bus session bus: " + errnoText(r));
    // Every later call on this bus uses the same time-out.
    api_.set_method_call_timeout(bus_, microseconds(options_.call_timeout));

    const auto deadline = Clock::now() + options_.call_timeout;
    while (api_.is_ready(bus_) <= 0) {
      r = api_.process(bus_, nullptr);
      if (r < 0) return Fail("cannot connect to the D-Bus session bus: " + errnoText(r));
      // A positive result means process did some work and may have more, so it runs again before
      // waiting. Zero means it is idle, so the loop waits for the time left. With a 5000 ms
      // time-out and 4200 ms already spent, the wait is at most 800 ms.
      if (r > 0) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fail("the D-Bus session bus did not answer in time");
      r = api_.wait(bus_, microseconds(left));
      // An interrupted wait is not an error; the loop simply runs process again.
      if (r < 0 && r != -EINTR) {
        return Fail("cannot connect to the D-Bus session bus: " + errnoText(r));
      }
    }
    return {};
  }

  // Calls `member` on the Secret Service object at `path`; `arguments`
  // appends the call's arguments and returns a negative errno on failure.
  template <class Arguments>
  Status call(const std::string& path, const char* interface, const char* member, Message& reply,
              Arguments arguments) {
    Message request(api_);
    int r = api_.new_method_call(bus_, request.out(), kBusName, path.c_str(), interface, member);
    // The arguments callback runs only when the message was created, and its errno joins the same
    // failure text.
    if (r >= 0) r = arguments(request.get());
    if (r < 0) return Fail(std::string("cannot build the ") + member + " call: " + errnoText(r));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    r = api_.call(bus_, request.get(), microseconds(options_.call_timeout), &error, reply.out());
    // A default Status is success, so only a failed call sets it. error_free runs on both paths to
    // release whatever the call filled in.
    Status status;
    if (r < 0) status = Fail(describe(error, r));
    api_.error_free(&error);
    return status;
  }

  int appendSecret(sd_bus_message* m, const std::string& value) {
    // The fields must follow the struct signature (oayays) in this order. The parameters array is
    // empty because the plain algorithm needs none.
    int r = api_.open_container(m, SD_BUS_TYPE_STRUCT, "oayays");
    if (r >= 0) r = api_.append_basic(m, SD_BUS_TYPE_OBJECT_PATH, session_.c_str());
    if (r >= 0) r = api_.append_array(m, 'y', "", 0);
    if (r >= 0) r = api_.append_array(m, 'y', value.data(), value.size());
    if (r >= 0) r = api_.append_basic(m, SD_BUS_TYPE_STRING, kContentType);
    if (r >= 0) r = api_.close_container(m);
    return r;
  }

  // Returns with the message positioned after the array, so a caller can read the field that
  // follows, as unlock does for the prompt path.
  Result<std::vector<std::string>> readPaths(sd_bus_message* m) {
    std::vector<std::string> paths;
    if (api_.enter_container(m, SD_BUS_TYPE_ARRAY, "o") <= 0) return Fail("unexpected answer");
    for (;;) {
      const char* path = nullptr;
      const int r = api_.read_basic(m, SD_BUS_TYPE_OBJECT_PATH, &path);
      if (r < 0) return Fail("unexpected answer");
      // read_basic returns 0 at the end of the array.
      if (r == 0) break;
      paths.emplace_back(path);
    }
    if (api_.exit_container(m) < 0) return Fail("unexpected answer");
    return paths;
  }

  // The login collection when the keyring has one, else the default alias,
  // unlocked.
  Result<std::string> unlockedCollection() {
    Message reply(api_);
    LUMORA_TRY(call(
        kServicePath, "org.freedesktop.DBus.Properties", "Get", reply,
        [&](sd_bus_message* m) { return api_.append(m, "ss", kServiceInterface, "Collections"); }));
    // Properties.Get wraps the value in a variant, which must be entered before the array of
    // object paths can be read.
    if (api_.enter_container(reply.get(), SD_BUS_TYPE_VARIANT, "ao") <= 0) {
      return Fail("unexpected answer to the Collections property");
    }
    const Result<std::vector<std::string>> listed = readPaths(reply.get());
    if (!listed) return Fail("unexpected answer to the Collections property");
    std::string path = kDefaultCollection;
    for (const std::string& collection : *listed) {
      if (collection == kLoginCollection) path = kLoginCollection;
    }
    // The chosen collection is unlocked on every operation, which may show a prompt.
    LUMORA_TRY(unlock(path, "keyring collection is locked"));
    return path;
  }

  Result<std::string> findItem(const std::string& service, const std::string& account) {
    const Result<std::string> collection = unlockedCollection();
    if (!collection) return Fail(collection.error());
    Message reply(api_);
    LUMORA_TRY(
        call(*collection, kCollectionInterface, "SearchItems", reply, [&](sd_bus_message* m) {
          return api_.append(m, "a{ss}", 2, "service", service.c_str(), "username",
                             account.c_str());
        }));
    const Result<std::vector<std::string>> found = readPaths(reply.get());
    if (!found) return Fail("unexpected answer to SearchItems");
    // An empty search result is the only failure with this text, and IsNotFound relies on that.
    if (found->empty()) return Fail(kNotFoundText);
    // Only the first match is used, and it is unlocked before its path is returned.
    LUMORA_TRY(unlock(found->front(), "keyring item is locked"));
    return found->front();
  }

  Status unlock(const std::string& path, const std::string& what) {
    Message reply(api_);
    LUMORA_TRY(call(kServicePath, kServiceInterface, "Unlock", reply,
                    [&](sd_bus_message* m) { return api_.append(m, "ao", 1, path.c_str()); }));
    const Result<std::vector<std::string>> unlocked = readPaths(reply.get());
    const char* prompt = nullptr;
    if (!unlocked || api_.read(reply.get(), "o", &prompt) < 0) {
      return Fail("unexpected answer to Unlock");
    }
    // With a prompt, the prompt's answer decides the result. Without one, an empty unlocked list
    // means the object is still locked.
    if (std::string_view(prompt) != kNoPrompt) return awaitPrompt(prompt, what);
    if (unlocked->empty()) return Fail(what);
    return {};
  }

  // Shows the prompt and waits for its Completed signal, at most the prompt
  // time-out, so that an unanswered prompt cannot hang the program.
  Status awaitPrompt(const std::string& path, const std::string& what) {
    PromptState state;
    state.api = &api_;
    sd_bus_slot* slot = nullptr;
    // The match is registered before Prompt is called, so a Completed signal sent right away is
    // not missed.
    int r = api_.match_signal(bus_, &slot, kBusName, path.c_str(), kPromptInterface, "Completed",
                              onPromptCompleted, &state);
    if (r < 0) return Fail(what + ": cannot watch the prompt: " + errnoText(r));
    const Status waited = [&]() -> Status {
      Message shown(api_);
      LUMORA_TRY(call(path, kPromptInterface, "Prompt", shown,
                      [&](sd_bus_message* m) { return api_.append(m, "s", ""); }));
      const auto deadline = Clock::now() + options_.prompt_timeout;
      while (!state.completed) {
        r = api_.process(bus_, nullptr);
        if (r < 0) return Fail(what + ": lost the session bus: " + errnoText(r));
        if (r > 0) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          // Nothing more to do about a prompt that does not answer.
          Message dismissed(api_);
          // The Dismiss result is ignored; the time-out failure is returned either way.
          call(path, kPromptInterface, "Dismiss", dismissed, [](sd_bus_message*) { return 0; });
          return Fail(what + ": no answer to the prompt within " + waitText());
        }
        r = api_.wait(bus_, microseconds(left));
        if (r < 0 && r != -EINTR) return Fail(what + ": lost the session bus: " + errnoText(r));
      }
      if (state.dismissed) return Fail(what + ": the prompt was dismissed");
      return {};
    }();
    // Released only after the loop ends, so the callback can never outlive state.
    api_.slot_unref(slot);
    return waited;
  }

  std::string waitText() const {
    const auto ms = options_.prompt_timeout.count();
    // Whole seconds print as seconds, for example 60000 ms gives "60s" and 1500 ms gives "1500ms".
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  }

  const SdBus& api_;
  const Options& options_;
  sd_bus* bus_ = nullptr;
  std::string session_;
};

// Runs one operation on a fresh connection and session.
template <class Operation>
auto withClient(const Options& options, Operation operation)
    -> decltype(operation(std::declval<Client&>())) {
  const SdBus& api = sdbus();
  // A load failure is reported before any pointer in the table is used.
  if (!api.load_error.empty()) return Fail(api.load_error);
  Client client(api, options);
  LUMORA_TRY(client.open());
  // The Client is destroyed on return, which closes the session and the connection after each
  // operation.
  return operation(client);
}

}  // namespace

Status Set(const Options& options, const std::string& service, const std::string& account,
           const std::string& label, const std::string& secret) {
  return withClient(options,
                    [&](Client& client) { return client.store(service, account, label, secret); });
}

Result<std::string> Get(const Options& options, const std::string& service,
                        const std::string& account) {
  return withClient(options, [&](Client& client) { return client.lookup(service, account); });
}

Status Delete(const Options& options, const std::string& service, const std::string& account) {
  return withClient(options, [&](Client& client) { return client.remove(service, account); });
}

// Matches only an error whose text is exactly kNotFoundText, which findItem produces when a search
// comes back empty.
bool IsNotFound(const Error& error) { return error.text() == kNotFoundText; }

}  // namespace lumora::secret_service
