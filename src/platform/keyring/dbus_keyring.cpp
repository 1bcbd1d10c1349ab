// The Secret Service client over sdbus-c++, built as liblumora-keyring.so.
// sdbus-c++ reports failures by throwing; every exception is caught in the
// entry functions at the bottom and turned into a status and an error text.

#include <poll.h>

#include <sdbus-c++/sdbus-c++.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/keyring/module_api.hpp"

namespace {

// Well-known names and paths of the Secret Service; the login collection is preferred when the
// service lists it, otherwise the default alias is used.
constexpr char kBusName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
constexpr char kItemInterface[] = "org.freedesktop.Secret.Item";
constexpr char kPromptInterface[] = "org.freedesktop.Secret.Prompt";
constexpr char kSessionInterface[] = "org.freedesktop.Secret.Session";
constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";
constexpr char kDefaultCollection[] = "/org/freedesktop/secrets/aliases/default";
constexpr char kContentType[] = "text/plain; charset=utf8";
// Secret Service methods that may need the user's confirmation return this path in place of a
// prompt object when no prompt is needed.
constexpr char kNoPrompt[] = "/";

// (session, parameters, value, content type), the Secret Service's secret struct.
using Secret =
    sdbus::Struct<sdbus::ObjectPath, std::vector<uint8_t>, std::vector<uint8_t>, std::string>;
using Attributes = std::map<std::string, std::string>;

// Thrown only when a search matches no item; guarded turns it into LUMORA_KEYRING_NOT_FOUND
// without sending any text to the error sink.
struct NotFound {};

// Its what() text reaches the caller through the error sink, by way of guarded's std::exception
// handler.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Clock = std::chrono::steady_clock;

// Opens the bus connection, giving up after `limit`. sd-bus waits for the
// bus's handshake without any time-out, so a bus daemon that accepts the
// connection but never answers would hang the program. The attempt runs on
// its own thread; when it is given up, that thread is left behind blocked
// and closes its connection itself should the bus ever answer.
std::unique_ptr<sdbus::IConnection> connectWithin(const std::string& address,
                                                  std::chrono::milliseconds limit) {
  // Shared through a shared_ptr, so it lives until both the caller and the detached thread are
  // done with it; the mutex guards every field.
  struct Attempt {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    std::unique_ptr<sdbus::IConnection> connection;
    std::string error;
  };
  auto attempt = std::make_shared<Attempt>();
  // The thread holds its own copies of the shared_ptr and the address, because the caller's string
  // and stack may be gone once it gives up.
  std::thread([attempt, address] {
    std::unique_ptr<sdbus::IConnection> connection;
    std::string error;
    try {
      connection = address.empty() ? sdbus::createSessionBusConnection()
                                   : sdbus::createSessionBusConnectionWithAddress(address);
    } catch (const sdbus::Error& e) {
      error = e.getMessage();
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard lock(attempt->mutex);
    attempt->done = true;
    // Once the caller has given up, the connection stays in the local variable and is destroyed
    // when the lambda returns.
    if (!attempt->abandoned) {
      attempt->connection = std::move(connection);
      attempt->error = std::move(error);
    }
    attempt->finished.notify_all();
  }).detach();

  std::unique_lock lock(attempt->mutex);
  // The predicate covers spurious wake-ups and a thread that finished before the wait began; false
  // means done was still unset at the limit.
  if (!attempt->finished.wait_for(lock, limit, [&] { return attempt->done; })) {
    // Set under the lock, so the thread sees it when it later takes the lock and keeps its
    // connection to itself.
    attempt->abandoned = true;
    throw Failure("the D-Bus session bus did not answer in time");
  }
  // An empty connection means creation threw; error then holds the exception's text.
  if (!attempt->connection) {
    throw Failure("cannot connect to the D-Bus session bus: " + attempt->error);
  }
  return std::move(attempt->connection);
}

class Client {
 public:
  explicit Client(const lumora_keyring_request& request)
      : prompt_timeout_(std::chrono::milliseconds(request.prompt_timeout_ms)) {
    // A null bus_address means the session bus named by the environment. call_timeout_ms bounds
    // both the connect and every later method call.
    connection_ = connectWithin(request.bus_address ? request.bus_address : "",
                                std::chrono::milliseconds(request.call_timeout_ms));
    connection_->setMethodCallTimeout(std::chrono::milliseconds(request.call_timeout_ms));
    service_ = sdbus::createProxy(*connection_, kBusName, kServicePath);
    sdbus::Variant output;
    // Opens a session with the "plain" algorithm, which takes an empty string as input. Only the
    // returned session path is kept, since every Secret and GetSecret call must name it.
    service_->callMethod("OpenSession")
        .onInterface(kServiceInterface)
        .withArguments(std::string("plain"), sdbus::Variant(std::string()))
        .storeResultsTo(output, session_);
  }

  // The destructor also runs while guarded unwinds from an exception, so any error here is
  // swallowed rather than thrown.
  ~Client() {
    try {
      if (!session_.empty()) {
        sdbus::createProxy(*connection_, kBusName, session_)
            ->callMethod("Close")
            .onInterface(kSessionInterface);
      }
    } catch (...) {
      // The session dies with the connection anyway.
    }
  }

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // CreateItem is called with its replace flag set, so an existing item with the same attributes
  // is overwritten rather than duplicated. The secret's parameters are empty, and the returned
  // item path is not used.
  void store(const std::string& label, const Attributes& attributes, const std::string& value) {
    auto collection = unlockedCollection();
    std::map<std::string, sdbus::Variant> properties;
    properties["org.freedesktop.Secret.Item.Label"] = sdbus::Variant(label);
    properties["org.freedesktop.Secret.Item.Attributes"] = sdbus::Variant(attributes);
    const Secret secret(session_, std::vector<uint8_t>{},
                        std::vector<uint8_t>(value.begin(), value.end()), kContentType);
    sdbus::ObjectPath item;
    sdbus::ObjectPath prompt;
    collection->callMethod("CreateItem")
        .onInterface(kCollectionInterface)
        .withArguments(properties, secret, true)
        .storeResultsTo(item, prompt);
    if (prompt != kNoPrompt) awaitPrompt(prompt, "creating the item");
  }

  std::string lookup(const Attributes& attributes) {
    auto item = findItem(attributes);
    Secret secret;
    item->callMethod("GetSecret")
        .onInterface(kItemInterface)
        .withArguments(session_)
        .storeResultsTo(secret);
    // Member 2 of the secret struct holds the value bytes. These may include NUL bytes, which the
    // string keeps because it is built from the byte range.
    const auto& value = secret.get<2>();
    return std::string(value.begin(), value.end());
  }

  void remove(const Attributes& attributes) {
    auto item = findItem(attributes);
    sdbus::ObjectPath prompt;
    item->callMethod("Delete").onInterface(kItemInterface).storeResultsTo(prompt);
    if (prompt != kNoPrompt) awaitPrompt(prompt, "deleting the item");
  }

 private:
  std::unique_ptr<sdbus::IProxy> proxyFor(const std::string& path) {
    return sdbus::createProxy(*connection_, kBusName, path);
  }

  // Example: if Collections lists only a session collection, the path stays the default alias; if
  // it includes the login collection, that path is chosen.
  std::unique_ptr<sdbus::IProxy> unlockedCollection() {
    const sdbus::Variant listed =
        service_->getProperty("Collections").onInterface(kServiceInterface);
    std::string path = kDefaultCollection;
    for (const auto& collection : listed.get<std::vector<sdbus::ObjectPath>>()) {
      if (collection == kLoginCollection) path = kLoginCollection;
    }
    unlock(path, "keyring collection is locked");
    return proxyFor(path);
  }

  // Only the first match is used. The item itself may be locked even when its collection is not,
  // so it is unlocked as well.
  std::unique_ptr<sdbus::IProxy> findItem(const Attributes& attributes) {
    auto collection = unlockedCollection();
    std::vector<sdbus::ObjectPath> found;
    collection->callMethod("SearchItems")
        .onInterface(kCollectionInterface)
        .withArguments(attributes)
        .storeResultsTo(found);
    if (found.empty()) throw NotFound{};
    unlock(found.front(), "keyring item is locked");
    return proxyFor(found.front());
  }

  // Unlock returns the paths it could unlock at once, plus a prompt path. When no prompt is
  // offered and nothing was unlocked, the object cannot be opened and `what` becomes the error
  // text.
  void unlock(const std::string& path, const std::string& what) {
    std::vector<sdbus::ObjectPath> unlocked;
    sdbus::ObjectPath prompt;
    service_->callMethod("Unlock")
        .onInterface(kServiceInterface)
        .withArguments(std::vector<sdbus::ObjectPath>{sdbus::ObjectPath(path)})
        .storeResultsTo(unlocked, prompt);
    if (prompt != kNoPrompt) {
      awaitPrompt(prompt, what);
    } else if (unlocked.empty()) {
      throw Failure(what);
    }
  }

  // Shows the prompt and waits for its Completed signal, at most the prompt
  // time-out, so that an unanswered prompt cannot hang the program.
  void awaitPrompt(const sdbus::ObjectPath& path, const std::string& what) {
    auto prompt = proxyFor(path);
    bool completed = false;
    bool dismissed = false;
    // The handler is registered before Prompt is called, so a Completed signal that arrives at
    // once is not missed. It writes to locals by reference, which is why the proxy is unregistered
    // before they go out of scope.
    prompt->uponSignal("Completed")
        .onInterface(kPromptInterface)
        .call([&](bool was_dismissed, const sdbus::Variant&) {
          completed = true;
          dismissed = was_dismissed;
        });
    prompt->finishRegistration();
    prompt->callMethod("Prompt").onInterface(kPromptInterface).withArguments(std::string());

    const auto deadline = Clock::now() + prompt_timeout_;
    while (!completed) {
      // Handles one queued message per call, running the Completed handler when it is that
      // message. It returns true while there may be more, so the queue is drained before blocking.
      if (connection_->processPendingRequest()) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // At the deadline the prompt is dismissed, so the service does not leave it open on screen.
      if (left.count() <= 0) {
        try {
          prompt->callMethod("Dismiss").onInterface(kPromptInterface);
        } catch (const sdbus::Error&) {
          // Nothing more to do about a prompt that does not answer.
        }
        throw Failure(what + ": no answer to the prompt within " + waitText());
      }
      const auto poll_data = connection_->getEventLoopPollData();
      int wait_ms = static_cast<int>(left.count());
      // Blocks for the shorter of the time left and the bus's own next time-out, where a negative
      // value means none. Example: 1500 ms left and a bus time-out of 200 gives 200.
      if (const int bus_ms = poll_data.getPollTimeout(); bus_ms >= 0 && bus_ms < wait_ms) {
        wait_ms = bus_ms;
      }
      pollfd fd{poll_data.fd, poll_data.events, 0};
      // An interrupted poll just goes round the loop again, which recomputes the time left.
      if (::poll(&fd, 1, wait_ms) < 0 && errno != EINTR) throw Failure(what + ": poll failed");
    }
    prompt->unregister();
    if (dismissed) throw Failure(what + ": the prompt was dismissed");
  }

  // Example: 30000 ms gives "30s" and 1500 ms gives "1500ms".
  std::string waitText() const {
    const auto ms = prompt_timeout_.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  }

  std::chrono::milliseconds prompt_timeout_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> service_;
  sdbus::ObjectPath session_;
};

// A D-Bus error as a short text that tells the user what went wrong.
std::string describe(const sdbus::Error& e) {
  // Maps a missing service and the various time-out errors to fixed texts. Any other error shows
  // its message, or its name when the message is empty.
  const std::string& name = e.getName();
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return "no Secret Service on the session bus";
  }
  if (name == "org.freedesktop.DBus.Error.Timeout" ||
      name == "org.freedesktop.DBus.Error.TimedOut" ||
      name == "org.freedesktop.DBus.Error.NoReply") {
    return "the Secret Service did not answer in time";
  }
  return e.getMessage().empty() ? name : e.getMessage();
}

// The text is passed with its size rather than NUL-terminated. Nothing is reported when the caller
// gave no error sink.
void report(const lumora_keyring_request* request, const std::string& text) {
  if (request->error) request->error(request->error_context, text.data(), text.size());
}

// The username and service attribute pairs identify the item, both when storing and when
// searching.
Attributes attributesOf(const lumora_keyring_request* request) {
  return {{"username", request->account}, {"service", request->service}};
}

// Each call builds its own Client, and so its own connection and session, which are torn down
// before the status is returned. sdbus::Error is caught first so that describe can turn its error
// name into a text.
template <class Operation>
int guarded(const lumora_keyring_request* request, Operation operation) {
  try {
    Client client(*request);
    operation(client);
    return LUMORA_KEYRING_OK;
  } catch (const NotFound&) {
    return LUMORA_KEYRING_NOT_FOUND;
  } catch (const sdbus::Error& e) {
    report(request, describe(e));
  } catch (const std::exception& e) {
    report(request, e.what());
  } catch (...) {
    report(request, "unexpected failure in the Secret Service client");
  }
  return LUMORA_KEYRING_FAILED;
}

int storeItem(const lumora_keyring_request* request, const char* label, const char* secret,
              size_t secret_size) {
  return guarded(request, [&](Client& client) {
    // The secret is read with its explicit size, so it may contain NUL bytes.
    client.store(label, attributesOf(request), std::string(secret, secret_size));
  });
}

int lookupItem(const lumora_keyring_request* request, lumora_keyring_sink sink, void* context) {
  return guarded(request, [&](Client& client) {
    const std::string value = client.lookup(attributesOf(request));
    // The sink is called only once the whole value has been read, and only on success.
    sink(context, value.data(), value.size());
  });
}

int removeItem(const lumora_keyring_request* request) {
  return guarded(request, [&](Client& client) { client.remove(attributesOf(request)); });
}

// The initialiser follows the field order of lumora_keyring_api: abi, store, lookup, remove.
const lumora_keyring_api kApi = {LUMORA_KEYRING_ABI, storeItem, lookupItem, removeItem};

}  // namespace

// Exported with default visibility, so the loader finds it by the LUMORA_KEYRING_ENTRY name. The
// table it returns is static and lasts as long as the module is loaded.
extern "C" __attribute__((visibility("default"))) const lumora_keyring_api* lumora_keyring_entry() {
  return &kApi;
}
