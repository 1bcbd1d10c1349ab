#include "support/private_ca.hpp"

#include <cstdlib>
#include <string>

namespace lumora::testing {

bool MakePrivateCA(const std::filesystem::path& dir) {
  const std::string script =
      "set -e; cd '" + dir.string() +
      "'; "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj '/CN=Test Private CA' 2>/dev/null; "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj '/CN=127.0.0.1' 2>/dev/null; "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile ext.cnf 2>/dev/null; "
      "mkdir hashed; cp ca.pem hashed/; openssl rehash hashed";
  // With set -e, the first failing command ends sh with a nonzero status, so any failed step makes
  // this return false.
  return std::system(("sh -c \"" + script + "\"").c_str()) == 0;
}

}  // namespace lumora::testing
