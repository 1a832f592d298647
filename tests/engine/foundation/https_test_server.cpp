/*
 * Runs a small HTTPS server in a Python child process, so that clients can be tested over a real
 * TLS connection. The constructor writes the script into the served folder, starts it and waits
 * for the port it prints, which url() then builds on. ServedFolder joins the steps in the order
 * they need: certificate, files, server.
 */
#include "https_test_server.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.h"

namespace vorn::test {

namespace {

// Binding to port 0 lets the system pick a free port, so test runs in parallel do not collide. The
// socket already listens when the port is printed, and the flush is needed because Python buffers
// output to a pipe.
constexpr const char* kServerScript = R"(
import http.server, os, ssl, sys
folder, cert, key = sys.argv[1:4]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = self.path.lstrip('/')
        path = os.path.join(folder, name)
        if '/' in name or not os.path.isfile(path):
            self.send_response(404)
            self.end_headers()
            return
        data = open(path, 'rb').read()
        self.send_response(200)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

}  // namespace

TestCertificate makeTestCertificate(const std::string& folder, const std::string& name) {
  TestCertificate c{folder + "/" + name + "-cert.pem", folder + "/" + name + "-key.pem",
                    folder + "/" + name + ".PEM"};
  // -nodes leaves the key without a passphrase, which the server would otherwise have to ask for.
  // The subjectAltName entries are what clients match the host against.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                    " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
                    " -keyout '" + c.keyFile + "' -out '" + c.certFile + "' 2>/dev/null";
  EXPECT_EQ(0, runShell(cmd));
  writeFile(c.combinedFile, readFile(c.keyFile) + readFile(c.certFile));
  return c;
}

HttpsTestServer::HttpsTestServer(const std::string& folder, const TestCertificate& cert) {
  std::string script = folder + "/.server.py";
  writeFile(script, kServerScript);
  platform::SpawnRequest request;
  request.argv = {"python3", script, folder, cert.certFile, cert.keyFile};
  if (platform::spawnChild(request, child_) != 0) {
    ADD_FAILURE() << "python3 did not start";
    return;
  }
  std::string line, chunk;
  // The port line ends the wait; the bound is only for a server that hangs.
  auto deadline = platform::deadlineAfter(kPatienceSeconds);
  // A read may return part of the line: "43" and then "127\n" give port 43127. An ended or silent
  // child leaves the loop too, and empty text becomes port 0, reported below.
  while (line.find('\n') == std::string::npos &&
         platform::readChildOutput(child_, chunk, deadline) == platform::ReadStatus::Data)
    line += chunk;
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) ADD_FAILURE() << "the test server gave no port: " << line;
}

std::string HttpsTestServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

// Members are initialised in declaration order, so dir must stay declared before cert, whose files
// go into it.
ServedFolder::ServedFolder(const std::map<std::string, std::string>& files)
    : cert(makeTestCertificate(dir.path(), "server")) {
  for (const auto& [name, content] : files) writeFile(dir.file(name), content);
  server = std::make_unique<HttpsTestServer>(dir.path(), cert);
}

}  // namespace vorn::test
