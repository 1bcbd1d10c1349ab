/*
 * Declares the auth subcommands and runs them against the credential store. LoadCredentials reads
 * that store, and config::Save and config::Clear write it. Each handler loads the credentials
 * first; when a runtime manages them, the handler says so and leaves the store alone. Login and
 * logout give their dry-run message only when the environment holds no managed token; otherwise
 * they go on to print the managed-runtime message. Login and status ask the service whose token it
 * is through Me(), while set-key and token make no network calls.
 */
#include <istream>
#include <memory>
#include <ostream>

#include "auth/client.hpp"
#include "auth/service.hpp"
#include "clierrors/clierrors.hpp"
#include "cmd/commands.hpp"
#include "cmd/jq_output.hpp"
#include "cmd/value_completion.hpp"
#include "config/config.hpp"
#include "config/token_store.hpp"
#include "platform/format.hpp"
#include "platform/json.hpp"
#include "platform/term.hpp"
#include "term/terminal.hpp"

// The `auth` group.
namespace lumora::cmd {
namespace {

// A runtime with no name is called "managed", which reads as "the managed runtime" in messages.
std::string managedRuntimeName(const config::Config& config) {
  return config.runtime.empty() ? "managed" : config.runtime;
}

// Uses the email when the service gave one and the account name otherwise. Both come from the
// service, so the result is made printable.
std::string displayName(const auth::MeResponse& me) {
  return term::Printable(me.email.empty() ? me.account : me.email);
}

// Walks the text one code point at a time. The loop has no increment of its own, so it relies on
// DecodeRune to advance pos. A negative return marks a malformed sequence and ends the check at
// once.
bool validUTF8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (format::DecodeRune(text, pos) < 0) return false;
  }
  return true;
}

// Dry runs of the commands that write or delete credentials say what they
// would do on standard error and touch neither the store nor the network.
void printDryRun(Context& context, const std::string& action, const std::string& verb) {
  context.err << "[dry-run] Would " << action << "\n"
              << "[dry-run] No changes made. Remove --dry-run to " << verb << ".\n";
  context.err.flush();
}

// The steps run in a set order: a dry run is answered before anything is loaded, a managed runtime
// before any network call, and a stored token that still works before a new device login.
Status runAuthLogin(Context& context) {
  // Under a managed runtime the command changes nothing anyway and says so.
  if (context.dry_run && config::ManagedTokenFromEnv(context.env).token.empty()) {
    printDryRun(context,
                "log in with a device code in the browser and save the credentials in " +
                    config::StoreDescription(context.env),
                "log in");
    return {};
  }
  auto config = LoadCredentials(context);
  if (!config) return Fail(config.error());
  std::ostream& out = context.out;
  if (config->managed) {
    out << "Authentication is managed by the " << managedRuntimeName(*config)
        << " runtime. Interactive login skipped.\n";
    return {};
  }
  if (!config->auth_token.empty()) {
    // A stored token that no longer works simply leads to a new login.
    if (auto me = auth::NewClient(context.Session(), context.env, config->auth_token).Me()) {
      out << "Already logged in as " << term::Printable(me->email)
          << ". Run lumora auth logout to switch accounts.\n";
      return {};
    }
  }

  // The trimmed BROWSER value is handed to OpenBrowser each time the login flow asks to open its
  // verification URL. Browser messages go to standard error.
  const std::string browser = context.env.GetTrimmed("BROWSER");
  auto login = auth::Login(
      auth::NewClient(context.Session(), context.env, ""),
      [&browser, &context](const std::string& url) {
        return auth::OpenBrowser(browser, url, &context.err.Stream());
      },
      out, context.clock, PollWarnings(context));
  if (!login) return Fail(std::move(login).error());
  // A fresh Config is built rather than the loaded one, so it holds only the three values the
  // login returned.
  config::Config fresh;
  fresh.auth_token = login->access_token;
  fresh.refresh_token = login->refresh_token;
  fresh.api_key = login->api_key;
  // The new credentials are registered with the context before the verification call and the save,
  // either of which can fail and print an error.
  RegisterSecrets(context, fresh);
  auto me = auth::NewClient(context.Session(), context.env, login->access_token).Me();
  // The token is checked with the service before it is saved, so a login the service will not
  // accept leaves the store as it was.
  if (!me) return Fail(clierrors::ErrTokenVerification(clierrors::Present(me.error())));

  if (auto saved = config::Save(context.credentials, fresh); !saved) {
    return Fail(clierrors::ErrSaveConfig(saved.error()));
  }
  out << "\nLogged in as " << displayName(*me) << "\n";
  return {};
}

struct AuthStatusOptions {
  std::string output;
  std::string jq;
};

// What `auth status` found, for its JSON form. Never a key or a token.
struct AuthState {
  // The status stays not_logged_in unless a branch of runAuthStatus sets it; the JSON form for a
  // missing token relies on this default.
  const char* status = "not_logged_in";  // logged_in, not_logged_in, token_invalid, managed
  std::string managed_runtime;
  std::string credential_source;
  // This points into the Result held in runAuthStatus and is read only while that Result lives.
  const auth::MeResponse* me = nullptr;
};

// Every optional field is written, as null when empty, so the object always has the same six keys.
// The trailing newline is added only when Finish succeeded.
Result<std::string> authStateJSON(const AuthState& state) {
  json::Writer writer(/*indent=*/true);
  auto optional = [&writer](const char* key, const std::string& value) {
    writer.Key(key);
    if (value.empty()) {
      writer.Null();
    } else {
      writer.String(value);
    }
  };
  writer.BeginObject();
  writer.Key("status");
  writer.String(state.status);
  optional("managed_runtime", state.managed_runtime);
  optional("credential_source", state.credential_source);
  optional("email", state.me ? state.me->email : "");
  optional("account", state.me ? state.me->account : "");
  optional("name", state.me ? state.me->name : "");
  writer.EndObject();
  auto text = std::move(writer).Finish();
  if (text) *text += '\n';
  return text;
}

constexpr const char* kStatusLong =
    "Show current authentication status\n"
    "\n"
    "Output fields (--output json; no key or token is ever included):\n"
    "  status             logged_in | not_logged_in | token_invalid | managed\n"
    "  managed_runtime    The managed runtime's name, or null\n"
    "  credential_source  Where the managed runtime's credentials come from, or null\n"
    "  email              The account's email address, or null\n"
    "  account            The account name, or null\n"
    "  name               The user's name, or null";

// The format is checked before credentials are loaded, so a bad --output fails without touching
// the store. JsonFilter::Prepare combines --jq with --output, and Output() then tells whether JSON
// was asked for.
Status runAuthStatus(Context& context, const AuthStatusOptions& options) {
  if (!options.output.empty() && options.output != "json") {
    return Fail("unsupported output format " + format::Quote(options.output));
  }
  auto filter = JsonFilter::Prepare(options.jq, options.output);
  if (!filter) return Fail(std::move(filter).error());
  const bool json = filter->Output() == "json";
  auto config = LoadCredentials(context);
  if (!config) return Fail(config.error());
  std::ostream& out = context.out;
  AuthState state;
  // The lambda reads state when it is called, so each branch fills in state just before calling
  // it.
  auto printJSON = [&]() -> Status {
    auto text = authStateJSON(state);
    if (!text) return Fail(std::move(text).error());
    return filter->Print(out, *text);
  };
  if (config->managed) {
    if (json) {
      state.status = "managed";
      state.managed_runtime = managedRuntimeName(*config);
      state.credential_source = config->credential_source;
      return printJSON();
    }
    out << "Authenticated via managed runtime: " << managedRuntimeName(*config) << "\n";
    if (!config->credential_source.empty()) {
      out << "Credential source: " << config->credential_source << "\n";
    }
    out << "Interactive login is disabled in this environment.\n";
    return {};
  }
  // With no token, the JSON form keeps the default status and all-null fields.
  if (config->auth_token.empty()) {
    if (json) return printJSON();
    out << "Not logged in.\n  Hint: Run: lumora auth login\n";
    return {};
  }
  auto me = auth::NewClient(context.Session(), context.env, config->auth_token).Me();
  if (!me) {
    // Only the service's refusal of the token says it is expired; an
    // unreachable or failing service is an error of its own.
    if (!me.error().Is(ErrorKind::kUnauthorized)) return Fail(std::move(me).error());
    if (json) {
      state.status = "token_invalid";
      return printJSON();
    }
    out << "Token expired or invalid.\n  Hint: Run: lumora auth login\n";
    return {};
  }
  if (json) {
    state.status = "logged_in";
    // state.me borrows me, which lives until printJSON has returned on the next line.
    state.me = &*me;
    return printJSON();
  }
  out << "Logged in as " << displayName(*me) << "\n";
  if (!me->name.empty()) out << "Name: " << term::Printable(me->name) << "\n";
  return {};
}

// Follows the same order as login: the dry run comes first unless a managed token is set, a
// managed runtime keeps its credentials, and only then is the store cleared.
Status runAuthLogout(Context& context) {
  if (context.dry_run && config::ManagedTokenFromEnv(context.env).token.empty()) {
    printDryRun(context,
                "remove the credentials stored in " + config::StoreDescription(context.env),
                "log out");
    return {};
  }
  auto config = LoadCredentials(context);
  if (!config) return Fail(config.error());
  std::ostream& out = context.out;
  if (config->managed) {
    out << "Authentication is managed by the " << managedRuntimeName(*config)
        << " runtime. No local credentials were removed.\n";
    return {};
  }
  if (auto cleared = config::Clear(context.credentials); !cleared) {
    return Fail(clierrors::ErrLogout(cleared.error()));
  }
  out << "Logged out.\n";
  return {};
}

// Keys are short; a larger standard input is a mistake (a file piped in
// instead of the key), not something to store.
constexpr std::size_t kMaxKeyFromStdin = 64 * 1024;

// Reads in 4 KiB pieces until end of input and checks the size after each piece, so a large pipe
// stops soon after 64 KiB instead of being read to the end. The result is trimmed, so a key piped
// with a trailing newline is stored without it.
Result<std::string> readKeyFromStdin(std::istream& in) {
  std::string text;
  char buffer[4096];
  // gcount covers the last, partial read, which sets failbit but still delivered bytes.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxKeyFromStdin) return Fail("API key on standard input is too long");
  }
  return std::string(format::TrimSpace(text));
}

// `auth set-key <api-key>`, `auth set-key -`, or `auth set-key` with the key
// piped in: a key on the command line lands in the shell history.
Status runAuthSetKey(Context& context, const std::vector<std::string>& args) {
  // With no argument, the key must come from a standard input that is not a terminal; otherwise
  // exactly one argument is required, so args[0] exists in the branches below.
  const bool piped = args.empty() && !term::IsTerminal(0);
  if (!piped && args.size() != 1) {
    return Fail("accepts 1 arg(s), received " + std::to_string(args.size()));
  }
  std::string key;
  // A "-" at a terminal prompts for one hidden line. A "-" with redirected input, or a piped key,
  // is read whole by readKeyFromStdin. Any other argument is the key itself.
  if (!piped && args[0] == "-" && term::IsTerminal(0)) {
    // Typed at the terminal: asked for on one line, and not shown.
    context.err << "API key: " << std::flush;
    // The NoEcho object on descriptor 0 is held for the rest of this branch, which covers the
    // getline below.
    term::NoEcho quiet(0);
    std::string line;
    std::getline(context.in.Stream(), line);
    // The typed line gets the same 64 KiB limit as piped input.
    if (line.size() > kMaxKeyFromStdin) return Fail("API key on standard input is too long");
    key = std::string(format::TrimSpace(line));
  } else if (piped || args[0] == "-") {
    auto read = readKeyFromStdin(context.in);
    if (!read) return Fail(std::move(read).error());
    key = std::move(*read);
  } else {
    key = args[0];
  }
  if (key.empty()) return Fail("API key cannot be empty");
  // A control character (a second header line, a NUL) could never be sent;
  // the key is not echoed, since it is a secret.
  if (format::HasControl(key)) return Fail("API key cannot contain control characters");
  // The keyring only holds text, and a key mangled into U+FFFD on the way
  // would fail every request later with no hint why.
  if (!validUTF8(key)) return Fail("API key is not valid UTF-8");
  // The key is validated before the dry-run branch, so a dry run still rejects a bad key. Under a
  // managed token the dry run fails just as the real command would.
  if (context.dry_run) {
    if (!config::ManagedTokenFromEnv(context.env).token.empty()) {
      return Fail(clierrors::ErrManagedCredentialsOverride());
    }
    printDryRun(context, "save the API key in " + config::StoreDescription(context.env), "save it");
    return {};
  }
  auto config = LoadCredentials(context);
  if (!config) return Fail(config.error());
  // The loaded config is changed in place, so the other stored values, such as the tokens, are
  // saved back unchanged.
  if (config->managed) return Fail(clierrors::ErrManagedCredentialsOverride());
  config->api_key = key;
  RegisterSecrets(context, *config);
  if (auto saved = config::Save(context.credentials, *config); !saved) {
    return Fail(clierrors::ErrSaveConfig(saved.error()));
  }
  context.out << "API key updated.\n";
  return {};
}

// `auth token`: the key in use, for scripts that call the service themselves.
Status runAuthToken(Context& context) {
  auto config = LoadCredentials(context);
  if (!config) return Fail(config.error());
  // The key is checked before printing, so an empty key or one with a control character fails with
  // a hint instead of printing a blank or broken line.
  LUMORA_TRY(clierrors::CheckAPIKey(config->api_key));
  context.out << config->api_key << "\n";
  return {};
}

constexpr const char* kSetKeyLong =
    "Set or replace the Lumora API key.\n"
    "\n"
    "Give the key as the argument, or as \"-\" to read it from standard input.\n"
    "Without an argument the key is read from standard input when that is not a\n"
    "terminal. A key read from standard input is trimmed of surrounding white space.";

constexpr const char* kTokenLong =
    "Print the API key in use (the stored one, or the managed runtime's) on\n"
    "standard output, for scripts that call the service directly.";

}  // namespace

// Each handler captures context by reference, so context must outlive the command tree. The status
// options sit in a shared_ptr held by both the handler and the flag bindings, so the handler reads
// what parsing wrote.
void DeclareAuthCommand(cli::Command& auth, Context& context) {
  auth.AddCommand("login", "Log in to your Lumora account")
      .SetHandler([&context](cli::Command&, const std::vector<std::string>&) {
        return runAuthLogin(context);
      });
  cli::Command& status = auth.AddCommand("status", "Show current authentication status");
  auto status_options = std::make_shared<AuthStatusOptions>();
  status.SetLong(kStatusLong)
      .SetHandler([&context, status_options](cli::Command&, const std::vector<std::string>&) {
        return runAuthStatus(context, *status_options);
      });
  status.Flags().String(&status_options->output, "output", "", "Output format: json");
  // Completion offers only json, the one format runAuthStatus accepts.
  status.Flags().Lookup("output")->complete = Words({"json"});
  DeclareJqFlag(status.Flags(), &status_options->jq);
  auth.AddCommand("logout", "Log out of your Lumora account")
      .SetHandler([&context](cli::Command&, const std::vector<std::string>&) {
        return runAuthLogout(context);
      });
  auth.AddCommand("set-key <api-key>", "Set or replace the Lumora API key")
      .SetLong(kSetKeyLong)
      .SetHandler([&context](cli::Command&, const std::vector<std::string>& args) {
        return runAuthSetKey(context, args);
      });
  auth.AddCommand("token", "Print the API key in use")
      .SetLong(kTokenLong)
      .SetHandler([&context](cli::Command&, const std::vector<std::string>&) {
        return runAuthToken(context);
      });
}

}  // namespace lumora::cmd
