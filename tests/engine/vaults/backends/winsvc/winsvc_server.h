// A winsvc backup server for the tests, written from the protocol: Python's
// http.server over TLS on 127.0.0.1 (a free port), its certificate issued by
// a test CA made here with the openssl tool, serving both the registration
// request (tunnel keys) and the data requests, storing objects below a
// folder of its own. It deciphers every argument with the keys it issued
// and checks Basic authentication.
//
// It misbehaves on request: setMode("name") for every following request, or
// setMode("name", n) for the next n requests that the mode touches:
//   wrongcreds    401 for every request but the key request
//   html500       500 with an HTML page for every data request
//   overlong      a 40,000-byte reply to every data request
//   closemid      an object reply closed half-way through its body
//   flipget       a block object sent with one byte flipped (the stored
//                 object stays whole)
//   get404        a block object answered as not found (it stays stored)
//   hangget       a block object reply that sends half its body and then
//                 nothing until the client goes ("hang" and the path are
//                 recorded when it begins)
//   bad           "**bad GET URL" (the argument could not be read)
//   e577          "Error 577:" (lost packets)
//   badkeylen     a tunnel key of 24 bytes
//   nothexkey     a tunnel key reply that is not hexadecimal
//   extraentries  listing lines that hold a second entry after a tab
//   dir500        500 for every listing request (the other requests succeed)
//   hangput       a block object upload that is neither stored nor answered
//                 until the client goes ("hangput" and the path are recorded)
//   hangdir       a listing of a vault data folder that sends nothing until
//                 the client goes ("hangdir" and the folder are recorded when
//                 it begins)
//   stall         a status request answered only after 30 s ("stalled" and
//                 the statement are recorded then)
#pragma once
#include <string>
#include <vector>

#include "platform/process/spawn.h"
#include "support/test_support.h"

namespace vorn::test {

struct WinsvcServerOptions {
  std::string user = "acct\\example.com\\pc-one";
  std::string password = "vault-pass-1";
  // The names the server's certificate is issued for.
  std::string altNames = "IP:127.0.0.1,DNS:localhost";
  // The server's certificate expired yesterday (issued by the same CA).
  bool expired = false;
};

class WinsvcServer {
 public:
  explicit WinsvcServer(const WinsvcServerOptions& options = {});
  ~WinsvcServer();
  WinsvcServer(const WinsvcServer&) = delete;
  WinsvcServer& operator=(const WinsvcServer&) = delete;

  int port() const { return port_; }
  // The test CA's certificate: the CA bundle of the clients.
  std::string caFile() const { return dir_.file("ca.pem"); }
  // Where the server keeps the object of a remote path.
  std::string stored(const std::string& remotePath) const { return dir_.file("store/" + remotePath); }
  void setMode(const std::string& mode, int count = -1);
  // The requests the server has seen, one line each: "key", "auth", or
  // "put", "get", "del", "dir" followed by the deciphered path, "stat"
  // followed by the deciphered statement ("?" when it could not be read),
  // "hang" followed by the path of a reply that hangs.
  std::vector<std::string> requests() const;
  // How many requests of that word it has seen.
  int count(const std::string& request) const;
  // Stops the server (its port then refuses connections).
  void stop();

 private:
  TempDir dir_;
  platform::ChildProcess child_;
  int port_ = 0;
};

}  // namespace vorn::test
