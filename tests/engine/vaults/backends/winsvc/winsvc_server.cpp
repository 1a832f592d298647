/*
 * Runs a Python web server as a child process and steers it through a temporary folder that both
 * sides share. Construction writes the certificates and the script there, starts python3 and waits
 * for the port number on its standard output; later control passes through files. setMode() writes
 * the mode file, which the script looks up while it handles requests, and the script appends to
 * requests.log, which requests() and count() read afresh on each call. The certificates must exist
 * before the script starts, because it loads them before it prints the port. A failed start is
 * reported as a test failure and leaves no usable port().
 */
#include "engine/vaults/backends/winsvc/winsvc_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace vorn::test {

namespace {

// A key request makes 32 random bytes, keeps them in keys and answers them enciphered under the
// key the client sent, as 64 hexadecimal digits. argument() tries the issued keys from the newest
// back and takes the first whose plain text begins with MARKER, so an older key still works after
// a new one was issued. take_mode() lowers a count only for a request the mode touches: "bad 2"
// becomes "bad 1", then the file is removed. Uploads are written to a .part file and moved into
// place by os.replace(), so a download never meets a half-written object.
constexpr const char* kServerScript = R"PY(
import base64, ctypes, ctypes.util, http.server, os, re, select, socket, ssl, sys, threading, time, urllib.parse

root, cert, key, user, password = sys.argv[1:6]
store = os.path.join(root, 'store')
os.makedirs(store, exist_ok=True)
sys.stderr = open(os.path.join(root, 'server.err'), 'a')
lock = threading.Lock()

try:
    crypto = ctypes.CDLL('libcrypto.so.3')
except OSError:
    crypto = ctypes.CDLL(ctypes.util.find_library('crypto'))
crypto.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
crypto.EVP_aes_256_cbc.restype = ctypes.c_void_p

def aes(keybytes, data, encrypt):
    ctx = ctypes.c_void_p(crypto.EVP_CIPHER_CTX_new())
    crypto.EVP_CipherInit_ex(ctx, ctypes.c_void_p(crypto.EVP_aes_256_cbc()), None, keybytes, bytes(16), encrypt)
    crypto.EVP_CIPHER_CTX_set_padding(ctx, 0)
    out = ctypes.create_string_buffer(len(data) + 32)
    n = ctypes.c_int(0)
    crypto.EVP_CipherUpdate(ctx, out, ctypes.byref(n), data, len(data))
    crypto.EVP_CIPHER_CTX_free(ctx)
    return out.raw[:n.value]

MARKER = b'VRNW1'
T1 = (b'HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n'
      b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK')
T3 = b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK'
NOT_FOUND = b'Error 404: Not Found\nFile not found'
BAD = b'**bad GET URL - cannot decode'
keys = []

def take_mode(touched):
    path = os.path.join(root, 'mode')
    with lock:
        try:
            words = open(path).read().split()
        except OSError:
            return ''
        if not words or words[0] not in touched:
            return ''
        if len(words) > 1:
            left = int(words[1]) - 1
            if left <= 0:
                os.remove(path)
            else:
                open(path, 'w').write('%s %d' % (words[0], left))
        return words[0]

def record(word):
    with lock:
        with open(os.path.join(root, 'requests.log'), 'a') as f:
            f.write(word + '\n')

DATA_MODES = ('wrongcreds', 'html500', 'overlong', 'bad', 'e577')

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype='text/plain'):
        self.send_response(status)
        self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def query(self, name):
        values = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query).get(name, [''])
        return values[0]

    def argument(self, name):
        try:
            data = bytes.fromhex(self.query(name))
        except ValueError:
            return None
        if not data or len(data) % 16:
            return None
        with lock:
            issued = list(keys)
        for k in reversed(issued):
            plain = aes(k, data, 0)
            if plain.startswith(MARKER):
                return plain[len(MARKER):].rstrip(b'\0').decode('utf-8')
        return None

    def target(self, relative):
        parts = relative.split('/')
        if relative.startswith('/') or '..' in parts:
            return None
        return os.path.join(store, *parts)

    # Authentication and the misbehaviours every data request shares. None
    # when a reply was sent.
    def admitted(self, success):
        mode = take_mode(DATA_MODES)
        header = self.headers.get('Authorization', '')
        given = base64.b64decode(header[6:]).decode('utf-8', 'replace') if header.startswith('Basic ') else ''
        if mode == 'wrongcreds' or given != user + ':' + password:
            self.reply(401, b'Unauthorized')
        elif mode == 'html500':
            self.reply(500, b'<html><head><title>500</title></head><body><h1>Internal Server Error</h1></body></html>',
                       'text/html')
        elif mode == 'overlong':
            self.reply(200, success + b'x' * 40000)
        elif mode == 'bad':
            self.reply(200, BAD)
        elif mode == 'e577':
            self.reply(200, b'Error 577: packets lost')
        else:
            return True
        return False

    def do_GET(self):
        what = urllib.parse.urlparse(self.path).path
        if what == '/vornkey':
            record('key')
            return self.tunnel_key()
        if what == '/vornauth':
            record('auth')
            if self.admitted(b'OK'):
                self.reply(200, b'OK')
        elif what == '/vornget.php':
            record('get ' + (self.argument('fil') or '?'))
            if self.admitted(b''):
                self.get_object()
        elif what == '/vorndir.php':
            record('dir ' + (self.argument('dir') or '?'))
            if self.admitted(T3):
                self.listing()
        elif what == '/vornstat.php':
            message = self.argument('msg') or '?'
            record('stat ' + message)
            if take_mode(('stall',)) == 'stall':
                time.sleep(30)
                record('stalled ' + message)
            if self.admitted(b'OK'):
                self.reply(200, b'OK')
        else:
            self.reply(404, b'no such request')

    def do_PUT(self):
        record('put ' + (self.argument('fil') or '?'))
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        if not self.admitted(T3):
            return
        path = self.target(self.argument('fil') or '/')
        if path is None:
            return self.reply(200, BAD)
        if re.fullmatch('[0-9a-f]{64}', os.path.basename(path)) and take_mode(('hangput',)) == 'hangput':
            record('hangput ' + self.argument('fil'))
            # Nothing stored, no reply, until the client goes away.
            select.select([self.connection], [], [])
            self.close_connection = True
            return
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + '.part', 'wb') as f:
            f.write(body)
        os.replace(path + '.part', path)
        self.reply(200, T3)

    def do_DELETE(self):
        record('del ' + (self.argument('fil') or '?'))
        if not self.admitted(b'OK'):
            return
        path = self.target(self.argument('fil') or '/')
        if path is None:
            return self.reply(200, BAD)
        if os.path.isfile(path):
            os.remove(path)
        self.reply(200, b'OK')

    def tunnel_key(self):
        mode = take_mode(('badkeylen', 'nothexkey'))
        random_key = self.query('key').encode()
        if mode == 'nothexkey':
            return self.reply(200, b'XYZ123')
        if mode == 'badkeylen':
            return self.reply(200, os.urandom(16).hex().upper().encode())
        k = os.urandom(32)
        with lock:
            keys.append(k)
        self.reply(200, aes(random_key, k, 1).hex().upper().encode())

    def get_object(self):
        path = self.target(self.argument('fil') or '/')
        if path is None:
            return self.reply(200, BAD)
        if not os.path.isfile(path):
            return self.reply(404, NOT_FOUND)
        data = open(path, 'rb').read()
        block = re.fullmatch('[0-9a-f]{64}', os.path.basename(path)) is not None
        mode = take_mode(('closemid', 'flipget', 'get404', 'hangget') if block else ('closemid',))
        if mode == 'get404':
            return self.reply(404, NOT_FOUND)
        if mode == 'flipget':
            data = data[:len(data) // 2] + bytes([data[len(data) // 2] ^ 0x5a]) + data[len(data) // 2 + 1:]
        if mode in ('closemid', 'hangget'):
            self.send_response(200)
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            if mode == 'hangget':
                record('hang ' + self.argument('fil'))
                # Silent until the client goes away.
                select.select([self.connection], [], [])
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.reply(200, data, 'application/octet-stream')

    def listing(self):
        if '/vault/' in (self.argument('dir') or '') and take_mode(('hangdir',)) == 'hangdir':
            record('hangdir ' + self.argument('dir'))
            # Silent until the client goes away.
            select.select([self.connection], [], [])
            self.close_connection = True
            return
        if take_mode(('dir500',)) == 'dir500':
            return self.reply(500, b'listing unavailable')
        folder = self.target(self.argument('dir') or '/')
        if folder is None:
            return self.reply(200, BAD)
        extra = take_mode(('extraentries',)) == 'extraentries'
        lines = []
        if os.path.isdir(folder):
            for name in sorted(os.listdir(folder)):
                full = os.path.join(folder, name)
                if os.path.isfile(full):
                    line = '%d\t2026-01-01\t12:00:00\tA\t-\t%s' % (os.path.getsize(full), name)
                    if extra:
                        line += '\t7 b c d e smuggled'
                    lines.append(line + '\r\n')
        body = ''.join(lines).encode('utf-8')
        self.reply(200, body + (T1 if lines else T3))

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    def handle_error(self, request, address):
        pass

server = Server(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Issues server.pem again from server.csr, valid from three days ago until
// yesterday.
constexpr const char* kExpireScript = R"PY(
import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
folder = sys.argv[1]
read = lambda name: open(folder + '/' + name, 'rb').read()
ca = x509.load_pem_x509_certificate(read('ca.pem'))
key = serialization.load_pem_private_key(read('ca-key.pem'), None)
csr = x509.load_pem_x509_csr(read('server.csr'))
now = datetime.datetime.now(datetime.timezone.utc)
names = [x509.IPAddress(__import__('ipaddress').ip_address('127.0.0.1')), x509.DNSName('localhost')]
cert = (x509.CertificateBuilder().subject_name(csr.subject).issuer_name(ca.subject).public_key(csr.public_key())
        .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=3))
        .not_valid_after(now - datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName(names), critical=False).sign(key, hashes.SHA256()))
open(folder + '/server.pem', 'wb').write(cert.public_bytes(serialization.Encoding.PEM))
)PY";

// Leaves ca.pem, ca-key.pem, server.pem, server-key.pem and server.csr in the folder. The CA key
// and the request are needed again after this returns, when an expired certificate is to be issued
// from them. This is a function of its own, returning void, because the ASSERT macros of
// GoogleTest cannot be used in a constructor; a failure ends only this function, and the
// constructor that called it goes on.
void makeCertificates(const TempDir& dir, const std::string& altNames) {
  // Both key pairs are made with these options. -nodes leaves the private keys without a
  // passphrase, which the scripts rely on: they load the keys without giving one.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The names go in through an extension file because "openssl x509 -req" does not take them from
  // the request by default. A client that checks the host name needs the address it connects to
  // among them.
  writeFile(dir.file("server.ext"), "subjectAltName=" + altNames + "\n");
  // Three steps joined by &&: the CA signs itself, the server's key and request are made, and the
  // CA signs the request. Each step reads files the one before it wrote, so the order is fixed,
  // and the first failure gives the whole command a status other than 0. The cd lets the commands
  // use bare file names.
  const std::string commands =
      "cd '" + dir.path() + "' && openssl req -x509 " + ec +
      " -days 2 -subj /CN=vorn-test-ca -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign -keyout ca-key.pem -out ca.pem 2>/dev/null && "
      "openssl req " + ec + " -subj /CN=winsvc-test -keyout server-key.pem -out server.csr 2>/dev/null && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 "
      "-extfile server.ext -out server.pem 2>/dev/null";
  // The error output of openssl is discarded above, so this message is the only hint; to see the
  // cause, run the commands by hand.
  ASSERT_EQ(0, runShell(commands)) << "openssl could not make the test certificates";
}

}  // namespace

// Returns once the server has printed its port, or after reporting a failure. The script prints
// the port only when its socket is bound, listening and wrapped in TLS, so a client may connect at
// once without retrying. Callers should check that port() is above 0 before they go on, since a
// constructor cannot end the test itself.
WinsvcServer::WinsvcServer(const WinsvcServerOptions& options) {
  makeCertificates(dir_, options.altNames);
  if (options.expired) {
    writeFile(dir_.file("expire.py"), kExpireScript);
    EXPECT_EQ(0, runShell("python3 '" + dir_.file("expire.py") + "' '" + dir_.path() + "'"))
        << "the expired certificate could not be made";
  }
  const std::string script = dir_.file("server.py");
  writeFile(script, kServerScript);
  platform::SpawnRequest request;
  // The order after the script's name must match sys.argv[1:6] there: folder, certificate, key,
  // user, password. The folder has to be dir_, because the mode file, the request log and the
  // store are looked up below it from this side too.
  request.argv = {"python3",
                  script,
                  dir_.path(),
                  dir_.file("server.pem"),
                  dir_.file("server-key.pem"),
                  options.user,
                  options.password};
  // On failure port_ keeps its initial 0, and stop() does nothing as long as child_ does not count
  // as started.
  if (platform::spawnChild(request, child_) != 0) {
    ADD_FAILURE() << "python3 did not start";
    return;
  }
  std::string line, chunk;
  // The port line ends the wait; the bound is only for a server that hangs.
  const auto deadline = platform::deadlineAfter(kPatienceSeconds);
  // A read may return only part of the line, so the pieces are joined until a newline arrives. Any
  // status but Data, such as the end of the output when the script dies early, leaves the loop
  // with whatever has been read.
  while (line.find('\n') == std::string::npos &&
         platform::readChildOutput(child_, chunk, deadline) == platform::ReadStatus::Data)
    line += chunk;
  // atoi stops at the newline, so "43817\n" gives 43817, and it gives 0 for an empty line or for
  // text that does not begin with a number. A server that died or said nothing is therefore caught
  // by the check below.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) ADD_FAILURE() << "the winsvc test server gave no port: " << line;
}

// The body runs before the members are destroyed, so the server is told to stop while the folder
// it writes to still belongs to this object.
WinsvcServer::~WinsvcServer() { stop(); }

// May be called more than once: a test can stop the server early to have connections refused, and
// the destructor calls this again. The two checks skip a child that never started or has already
// been reaped. Stopping leaves the folder alone, so requests() and stored() can still be used
// afterwards.
void WinsvcServer::stop() {
  if (child_.started() && !child_.reaped()) (void)platform::stopChild(child_, std::chrono::milliseconds(2000));
}

// Takes effect without a restart, because the script opens the file anew each time. Each call
// replaces the mode before it, so only one is in force at a time. With a count of 0 or less the
// word is written alone and holds until the next call; 0 does not mean "no requests". A name the
// script does not know, such as "none", matches no request and so ends the misbehaviour.
void WinsvcServer::setMode(const std::string& mode, int count) {
  writeFile(dir_.file("mode"), count > 0 ? mode + " " + std::to_string(count) : mode);
}

// A snapshot in the order the script logged the requests. The script logs a request before it
// answers, so once a client has its reply the line is there. Requests run on threads of their own,
// so the order of simultaneous ones is not fixed.
std::vector<std::string> WinsvcServer::requests() const {
  std::vector<std::string> out;
  std::istringstream lines(readFile(dir_.file("requests.log")));
  for (std::string word; std::getline(lines, word);) out.push_back(word);
  return out;
}

// Compares the whole first word, not a prefix: "hang" does not count a "hangput" line, and "stat"
// does not count "stalled".
int WinsvcServer::count(const std::string& request) const {
  int n = 0;
  // A line without a space, such as "key", makes find() return npos, and substr() then yields the
  // whole line. The comparison adds 1 or 0.
  for (const std::string& line : requests()) n += line.substr(0, line.find(' ')) == request;
  return n;
}

}  // namespace vorn::test
