// A certificate authority made for one test with the openssl command, and server
// certificates that it signs; everything lives in a scratch folder removed with it.
#pragma once

#include "support/account_service.hpp"
#include "support/temp_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tarvo::testing {

class LocalCa {
public:
    LocalCa() {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj '/CN=Tarvo Test CA' -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign -keyout ca.key -out ca.crt");
    }

    // A server certificate for `subject_alt_name` ("IP:127.0.0.1", "DNS:elsewhere.test").
    StandInAccountService::TlsFiles issue(const std::string& name, const std::string& subject_alt_name) {
        std::ofstream(dir_ / (name + ".ext")) << "subjectAltName=" << subject_alt_name
                                              << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name + "' -keyout " +
            name + ".key -out " + name + ".csr && openssl x509 -req -in " + name +
            ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".crt");
        return {dir_ / (name + ".crt"), dir_ / (name + ".key")};
    }

    std::filesystem::path certificate() const { return dir_ / "ca.crt"; }

private:
    void run(const std::string& command) {
        std::string line = "cd '" + dir_.path().string() + "' && " + command + " >/dev/null 2>&1";
        if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }

    TempDir dir_{"tarvo-ca"};
};

}  // namespace tarvo::testing
