// The gatewarden program.
#include "gatewarden/main.hpp"

// libcurl's LDAP and RTMP support bring GnuTLS in, and GnuTLS sets up its
// algorithm, ASN.1 and PKCS #11 tables as it is loaded (about 0.7 MB resident
// in every run), although this program speaks TLS through OpenSSL only; what
// would use GnuTLS initialises it itself first. GnuTLS asks this function,
// which the program exports, whether to leave that out.
extern "C" [[gnu::visibility("default"), gnu::used]] int _gnutls_global_init_skip() {
    return 1;
}

int main(int argc, char** argv) {
    return gatewarden::gatewarden::run_process(argc, argv);
}
