#pragma once

#include <chrono>
#include <string>

#include "platform/result.hpp"

// Items in the freedesktop.org Secret Service (the system keyring), keyed by
// the attributes "service" and "username". Each operation opens its own
// session and closes it again.
namespace lumora::secret_service {

struct Options {
  std::string bus_address;  // empty: the session bus that DBUS_SESSION_BUS_ADDRESS names
  std::chrono::milliseconds call_timeout{5000};
  std::chrono::milliseconds prompt_timeout{60000};
};

// The error text of a lookup or removal that matched no item.
inline constexpr char kNotFoundText[] = "secret not found in keyring";

// Creates or replaces the item of `service` and `account`; fails when the
// keyring cannot be reached, does not answer in time or stays locked.
Status Set(const Options& options, const std::string& service, const std::string& account,
           const std::string& label, const std::string& secret);

// The secret of the first matching item; fails with kNotFoundText when the
// keyring answered but holds no such item, otherwise as Set.
Result<std::string> Get(const Options& options, const std::string& service,
                        const std::string& account);

// Deletes the first matching item; fails as Get.
Status Delete(const Options& options, const std::string& service, const std::string& account);

// True for the failure of a keyring that answered but held no matching item;
// any other failure means the keyring could not be used.
bool IsNotFound(const Error& error);

}  // namespace lumora::secret_service
