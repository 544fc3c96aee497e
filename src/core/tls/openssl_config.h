// Which configuration file and provider modules the process's libcrypto
// reads. The wheel carries a copy of OpenSSL built for another system, whose
// compiled-in paths name that system's openssl.cnf and provider modules:
// modules built against the system's own libcrypto, which would be mapped
// beside ours and driven by it as soon as a configuration activates one.
#pragma once

namespace korvane::tls {

// Settles it once per process, before anything else initialises OpenSSL.
// For the wheel's copy: the file OPENSSL_CONF names when it names one, else
// the wheel's own openssl.cnf, and provider modules only from the wheel's own
// library directory. A libcrypto that is not the wheel's (the developer's
// build, which shares the system's with Python's ssl module) is left to its
// own defaults.
void settle_openssl_configuration();

}  // namespace korvane::tls
