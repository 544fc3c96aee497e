/*
 * Builds a Client from the constructor's Python arguments and defines its Python type.
 * Construction runs one way: arguments are converted, a config is loaded and its API key checked,
 * then transport settings made from that config feed the HTTP agent, the job service client and
 * the vantrel endpoint, which go together into one ClientRecord. A failed conversion, config or
 * job service client returns a Python error before an object exists. The remaining functions hand
 * the constructor slot to other files, give up inherited handles in a forked child and word the
 * error for methods not built.
 */
#include "python/client/client_class.h"

#include <fmt/format.h>

#include <array>
#include <new>

#include "core/timeouts.h"
#include "core/runtime.h"
#include "grpc/target.h"
#include "python/capi/args.h"
#include "python/classes/catalogue.h"
#include "python/client/method.h"
#include "python/client/method_table.h"
#include "vantrel/lib.h"

namespace korvane::python {
namespace {

// CPython reads a docstring that opens with the type's name and signature, closed by a line of two
// dashes and a blank line, as __text_signature__. Keep that first line in step with
// kNewPositional, since help() and inspect show it.
constexpr const char* kClientDoc = R"(Client(profile=None, api_key=None, client_timeout=None, config_file_path=None)
--

A client for the Korvane API.

#### Using the client

```python
import korvane

client = korvane.Client()
table = client.query("SELECT * FROM sales.orders LIMIT 10", ref="main")
df = table.to_pandas()
```

#### Notes on authentication

```python
# By default the API key comes from KORVANE_API_KEY, then from the profile
# named by KORVANE_PROFILE, then from ~/.korvane/config.yml (profile 'default').
client = korvane.Client()

# Choose a profile through the environment:
#   export KORVANE_PROFILE=staging
client = korvane.Client()

# An API key in KORVANE_API_KEY outranks the profile's key:
#   export KORVANE_API_KEY=my-api-key
client = korvane.Client()

# The api_key argument supersedes KORVANE_API_KEY:
client = korvane.Client(api_key="my-other-api-key")

# The profile argument supersedes KORVANE_PROFILE:
client = korvane.Client(profile="production")
```

#### Handling Exceptions

Catalog operations raise a subclass of `korvane.exceptions.KorvaneError` that
mirrors the HTTP status of the service's answer:

- 400: `korvane.exceptions.InvalidDataError`
- 401: `korvane.exceptions.UnauthorizedError`
- 403: `korvane.exceptions.ForbiddenError`
- 404: `korvane.exceptions.ResourceNotFoundError` (an identifier that matches no record)
- 404: `korvane.exceptions.ApiMethodError` (an API method that does not exist)
- 405: `korvane.exceptions.ApiRouteError` (a method the route does not define)
- 409: `korvane.exceptions.UpdateConflictError` (a record whose name exists already)
- 429: `korvane.exceptions.TooManyRequestsError`

Run, query, scan and import operations raise `korvane.exceptions.KorvaneJobError`
and also return a `korvane.state.RunState`. A run's or an import's status can be
tested in two ways: by catching `korvane.exceptions.KorvaneJobError`, or by reading
`state.job_status`.

#### Logging

```python
import logging

logging.basicConfig()
logging.getLogger("korvane").setLevel(logging.DEBUG)
client.query("SELECT 1", ref="main")
```

#### Pagination

`get_branches` and `get_tables` return a lazy iterator that fetches one page at
a time:

```python
for branch in client.get_branches():
    print(branch.name)
```

Do not evaluate them eagerly with `list(...)`: the lists can be very large.

## Examples

```python
state = client.run("./my_pipeline")
if state.job_status != "SUCCESS":
    print(state.error)
```

Parameters:
    profile: The Korvane config profile name to use to determine api_key.
    api_key: Your unique Korvane API key; mutually exclusive with `profile`. If not provided, fetch precedence is 1) environment `KORVANE_API_KEY` 2) .korvane/config.yml
    client_timeout: The client timeout in seconds for all the requests.
    config_file_path: The path to the Korvane config file to use. If not provided, ~/.korvane/config.yaml will be used. Note that this disables any environment-based configuration.
)";

// The order is also the slot order: client_new reads profile from slots[0] and so on to
// config_file_path in slots[3], so a name added or moved here needs the same change there.
constexpr const char* kNewPositional[] = {"profile", "api_key", "client_timeout", "config_file_path"};
constexpr ParamSpec kNewParams{"Client", nullptr, kNewPositional, 0, 0, {}};

PyErr config_error(const config::ConfigError& e) { return PyErr::new_err(PyExc_ValueError, e.display()); }

PyResult<PyObj> client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 4> slots{};
  KORVANE_CHECK(parse_tuple_and_dict(kNewParams, args, kwargs, slots));
  KORVANE_TRY(auto profile, convert_optional("profile", slots[0], extract_text));
  KORVANE_TRY(auto api_key, convert_optional("api_key", slots[1], extract_text));
  KORVANE_TRY(auto timeout, convert_optional("client_timeout", slots[2], extract_u64));
  KORVANE_TRY(auto config_file_path, convert_optional("config_file_path", slots[3], extract_path_text));
  // The 30 stands in only for an absent time-out; an explicit 0 is a value and is passed on as 0.
  std::chrono::seconds client_timeout = timeouts::seconds_from_u64(timeout.value_or(30));

  // A config file path decides first and takes the profile along, if there is one; without a path
  // a given profile is loaded by name; with neither, the environment chooses. A profile given with
  // a path therefore goes to load_from_file, not load_profile.
  auto loaded = config_file_path ? config::load_from_file(*config_file_path, profile)
                : profile        ? config::load_profile(*profile)
                                 : config::load_from_env_profile();
  if (!loaded.ok()) return err(config_error(loaded.error()));
  config::ClientConfig config = config::with_client_name(std::move(loaded).value(), "korvane-pysdk");
  // The argument wins over the environment and the profile, but only after
  // they loaded: a broken profile file is reported all the same.
  if (api_key) config.api_key = std::move(api_key);
  // Checked after the override, so the key judged is the one the Client will hold, not a loaded
  // key the argument has replaced.
  if (auto valid = config::validate_api_key(config); !valid.ok()) return err(config_error(valid.error()));

  // Read once, here: the environment's roots and proxy as the Client is made.
  transport::Settings transport{config.user_agent, client_timeout};
  http::Agent agent(transport);
  runtime::executor();  // the process check, and the runtime on first use
  auto job_service =
      grpc::new_job_service_client(grpc::ChannelSettings{config.api_endpoint.text, config.api_key, transport});
  // This failure is raised as the Korvane error class, while the config failures above are
  // ValueError.
  if (!job_service.ok()) {
    return err(PyErr::new_err(reinterpret_cast<PyObject*>(type_of(korvane_error_class)), job_service.error().message));
  }
  // The first TLS channel would otherwise parse the roots on its way; begun
  // now, the parse overlaps the loading of the query library and the first
  // job-service round trips.
  // A plain job service: no TLS channel is sure to come, and its roots are
  // not read before one does.
  if (auto target = grpc::read_channel_url(config.api_endpoint.text, grpc::SchemeCase::Any); target && target->tls)
    grpc::ready_shared_roots_soon(transport.roots);
  // The config is moved only now, after the channel and the TLS test have read its endpoint.
  // Braced initialisers run left to right, and transport is passed without a move because the
  // endpoint slot still reads it last.
  return create_object_of_type<ClientInstance>(
      type, ClientRecord{std::move(config), transport, std::move(agent), std::move(job_service).value(),
                         vantrel::EndpointSlot::create(transport)});
}

// client_new returns a PyResult, which CPython cannot call through tp_new; new_entry supplies the
// function for the slot.
const PyType_Slot kClientNewSlots[] = {{Py_tp_new, reinterpret_cast<void*>(&new_entry<client_new>)}};
const ClassItems kClientNewItems{{}, kClientNewSlots};

}  // namespace

void leave_to_forked_child(ClientRecord& record) noexcept {
  // Moved into storage that is never freed: releasing either would run
  // grpc's or the runtime's code on the parent's objects.
  new (std::nothrow) grpc::JobServiceClient(std::move(record.job_service));
  // A move leaves the record's pointer empty without lowering the reference count, so destroying
  // the record later releases nothing here.
  new (std::nothrow) std::shared_ptr<vantrel::EndpointSlot>(std::move(record.vantrel));
}

// constinit makes the compiler refuse any run-time initialisation, so code in other files can use
// client_class during their own static initialisation.
constinit ClassDef client_class{
    class_spec<ClientInstance>("Client", "korvane", ClassSpec::Base::Object, nullptr, kClientDoc, false)};

const ClassItems& client_new_items() { return kClientNewItems; }

namespace method_detail {
// For "run" the text is "Client.run() is not implemented yet". The error is returned, not raised,
// so the caller must pass it on.
PyErr not_built_error(const char* method_name) {
  return PyErr::new_err(PyExc_NotImplementedError, fmt::format("Client.{}() is not implemented yet", method_name));
}
}  // namespace method_detail

}  // namespace korvane::python
