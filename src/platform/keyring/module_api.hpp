#pragma once

#include <stddef.h>

// The C entry table of liblumora-keyring.so. Only C types cross it, because
// the module uses the shared libstdc++ while the program links it statically.
extern "C" {

// Bumped whenever a member of the table changes meaning.
#define LUMORA_KEYRING_ABI 1

// The exported symbol the loader looks up.
#define LUMORA_KEYRING_ENTRY "lumora_keyring_entry"

enum lumora_keyring_status {
  LUMORA_KEYRING_OK = 0,
  LUMORA_KEYRING_NOT_FOUND = 1,  // the keyring answered but holds no matching item
  LUMORA_KEYRING_FAILED = 2,     // the keyring could not be used; the error sink has the reason
};

// Receives bytes that the module hands back (a secret or an error text).
typedef void (*lumora_keyring_sink)(void* context, const char* data, size_t size);

struct lumora_keyring_request {
  const char* bus_address;  // empty: the session bus that the environment names
  unsigned call_timeout_ms;
  unsigned prompt_timeout_ms;
  const char* service;
  const char* account;
  lumora_keyring_sink error;
  void* error_context;
};

struct lumora_keyring_api {
  unsigned abi;
  // Creates or replaces the item of service and account.
  int (*store)(const struct lumora_keyring_request* request, const char* label, const char* secret,
               size_t secret_size);
  // Hands the first matching item's secret to `secret`.
  int (*lookup)(const struct lumora_keyring_request* request, lumora_keyring_sink secret,
                void* secret_context);
  // Deletes the first matching item.
  int (*remove)(const struct lumora_keyring_request* request);
};

typedef const struct lumora_keyring_api* (*lumora_keyring_entry_fn)(void);

}  // extern "C"
