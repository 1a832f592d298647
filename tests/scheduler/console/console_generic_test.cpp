// The generic handling of the console's document root, switched on for the
// test: files with ranges and conditional requests, paths that try to leave
// the root, digest-guarded uploads, CGI scripts and server-side includes.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "scheduler/console/console_fixture.h"
#include "platform/fs/files.h"

namespace vorn::test {
namespace {

// EVP_Digest reports the number of bytes it wrote, 16 for MD5, so only that part of the larger
// EVP_MAX_MD_SIZE buffer goes into the hex text. The digest test builds its hand-made answers from
// this.
std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  return hex(digest, length);
}

// Sets up the document root but starts no console: each test first adds its scripts, links and
// passwords, then starts one with the options it is about. The root is the folder www inside the
// program folder, so whatever lies directly in dir is outside the root yet one ".." away.
class ConsoleGeneric : public ConsoleFolder {
 protected:
  void SetUp() override {
    ConsoleFolder::SetUp();
    root = dir.file("www");
    ASSERT_TRUE(platform::makeDirectory(root).ok());
    ASSERT_TRUE(platform::makeDirectory(root + "/sub").ok());
    // The file is exactly 100 bytes, 90 letters and then ten digits, so byte 90 is "0" and the
    // range tests can tell from the digits which offsets were served.
    writeFile(root + "/hello.txt", content);
    writeFile(root + "/sub/inner.txt", "inner");
    // A marker beside the root. If its text turns up in a reply, a path, link, include or rewrite
    // has left the folder it belongs to.
    writeFile(dir.file("secret.txt"), "SECRET-OUTSIDE");
  }

  // The console with the generic handling of root and the extra arguments.
  void startGeneric(std::vector<std::string> extra = {}) {
    // The options for the generic handling come first and a test's own follow. Starting with "-r"
    // alone leaves the handling off, which the first test relies on.
    std::vector<std::string> args{"-F", "yes", "-r", root};
    args.insert(args.end(), extra.begin(), extra.end());
    startConsole(args);
  }

  // A script file, executable.
  void writeScript(const std::string& path, const std::string& text) {
    writeFile(path, text);
    // The scripts start with a "#!" line and are run as programs, which needs the execute
    // permission.
    chmod(path.c_str(), 0755);
  }

  // Sends a request with digest credentials. libcurl computes the answer from the server's
  // challenge, so one call covers the 401 and the repeated request, and the status returned is
  // that of the last reply. Only status and body are filled in. The status stays 0 when the
  // transfer itself fails, which no expectation here accepts.
  WebReply digestCurl(const std::string& path, const std::string& method, const std::string& user,
                      const std::string& password, const std::string& body = "",
                      const std::vector<std::string>& headers = {}) {
    WebReply reply;
    CURL* h = curl_easy_init();
    curl_slist* list = nullptr;
    for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
    // libcurl keeps only the pointer to this list, so it has to live until the transfer is over;
    // it is freed after the handle.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    const std::string address = url(path);
    const std::string credentials = user + ":" + password;
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, dir.file("vorn.PEM").c_str());
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    curl_easy_setopt(h, CURLOPT_USERPWD, credentials.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    if (method == "PUT") {
      // CURLOPT_POSTFIELDS does not copy the data, so the body must stay alive until
      // curl_easy_perform returns, as the caller's string does. The explicit size lets the body
      // hold any bytes, and the custom method above turns what would be a POST into a PUT.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    // The plus sign converts the lambda to a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning a count other than the one received would make libcurl
    // abort the transfer.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* t) {
      static_cast<std::string*>(t)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(h);
    curl_slist_free_all(list);
    return reply;
  }

  std::string root;
  const std::string content = std::string(90, 'a') + "0123456789";
};

// Starts the console twice on the same root, first without "-F", to show that the setting and not
// the folder decides whether files are served. An exit status of 0 from stopConsole also shows
// that the process ended by itself on SIGTERM, as a killed one gives -1.
TEST_F(ConsoleGeneric, ServesFilesWithRangesAndConditionalRequestsOnlyWhenEnabled) {
  startConsole({"-r", root});
  EXPECT_EQ(404, curl("/hello.txt").status) << "the generic handling is off unless enabled";
  EXPECT_EQ(0, stopConsole());

  startGeneric();
  const WebReply whole = curl("/hello.txt");
  EXPECT_EQ(200, whole.status);
  EXPECT_EQ(content, whole.body);
  const WebReply head = curl("/hello.txt", {}, "HEAD");
  EXPECT_EQ(200, head.status);
  EXPECT_EQ("", head.body);
  EXPECT_NE(std::string::npos, head.head.find("Content-Length: 100")) << head.head;
  // An open range runs to the last byte: from 90 in a file of 100 that is 90-99, the ten digits.
  // Both ends count, so 91-92 below is two bytes, "12", and a start of 500 lies past the end and
  // cannot be met.
  const WebReply tail = curl("/hello.txt", {"Range: bytes=90-"});
  EXPECT_EQ(206, tail.status);
  EXPECT_EQ("0123456789", tail.body);
  EXPECT_NE(std::string::npos, tail.head.find("Content-Range: bytes 90-99/100")) << tail.head;
  EXPECT_EQ("12", curl("/hello.txt", {"Range: bytes=91-92"}).body);
  EXPECT_EQ(416, curl("/hello.txt", {"Range: bytes=500-"}).status);

  // The validators are taken from the server's own reply and sent back unchanged, so the test
  // doesn't depend on how an Etag is formed. The matches point into whole.head, which must outlive
  // them; the pattern stops at the carriage return that ends the header line.
  std::smatch modified, tag;
  ASSERT_TRUE(std::regex_search(whole.head, modified, std::regex("Last-Modified: ([^\r]+)")));
  ASSERT_TRUE(std::regex_search(whole.head, tag, std::regex("Etag: ([^\r]+)")));
  EXPECT_EQ(304, curl("/hello.txt", {"If-Modified-Since: " + modified[1].str()}).status);
  // The file was written during SetUp, long after this date, so it counts as modified and is sent
  // whole.
  EXPECT_EQ(200, curl("/hello.txt", {"If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT"}).status);
  EXPECT_EQ(304, curl("/hello.txt", {"If-None-Match: " + tag[1].str()}).status);
  EXPECT_EQ(200, curl("/hello.txt", {"If-None-Match: \"other\""}).status);

  // Without its final slash a folder is redirected. With the slash it would be listed, but this
  // console was started without "-d yes".
  EXPECT_EQ(301, curl("/sub").status);
  EXPECT_EQ(403, curl("/sub/").status) << "directory listing is off for the service";
  EXPECT_EQ(404, curl("/missing.txt").status);
  EXPECT_EQ(0, stopConsole());
}

// The console's own pages come from WWW in the program folder, while the document root is www
// beside it. The two names differ only in case, so the test needs a file system that tells them
// apart.
TEST_F(ConsoleGeneric, TheConsolesOwnPagesAreServedBesideTheRoot) {
  ASSERT_TRUE(platform::makeDirectory(dir.file("WWW")).ok());
  ASSERT_TRUE(platform::makeDirectory(dir.file("WWW/css")).ok());
  writeFile(dir.file("WWW/index.html"), "INDEX-PAGE");
  writeFile(dir.file("WWW/css/site.css"), "SITE-CSS");
  writeFile(dir.file("LICENSE.TXT"), "LICENSE-TEXT");
  // The same name exists in both places with different text, so the body shows which of the two
  // was served.
  writeFile(root + "/index.html", "ROOT-INDEX");
  startGeneric();
  EXPECT_EQ("INDEX-PAGE", curl("/").body);
  EXPECT_EQ("INDEX-PAGE", curl("/index.html").body) << "the console's name wins over the root's";
  EXPECT_EQ("SITE-CSS", curl("/css/site.css").body);
  EXPECT_EQ("SITE-CSS", curl("/css/site.css?v=3").body);
  EXPECT_EQ("LICENSE-TEXT", curl("/LICENSE.TXT").body);
  EXPECT_EQ(200, curl("/css/site.css", {}, "HEAD").status);
  EXPECT_EQ(content, curl("/hello.txt").body) << "every other name is the root's";
  EXPECT_EQ(200, curl("/hello.txt", {}, "HEAD").status);
  EXPECT_EQ(404, curl("/nosuchpage.html").status) << "a name of neither is missing, not the index page";
  EXPECT_EQ(207, curl("/hello.txt", {}, "PROPFIND").status);
  EXPECT_EQ(0, stopConsole());
}

TEST_F(ConsoleGeneric, RefusesEveryPathThatLeavesTheDocumentRoot) {
  // One link has an absolute target and the other a relative one. The relative target is resolved
  // from the link's own folder, so it names the secret.txt just above the root. Neither request
  // path contains "..", so checking the path's text alone would not stop them.
  ASSERT_EQ(0, symlink("/etc", (root + "/etc-link").c_str()));
  ASSERT_EQ(0, symlink("../secret.txt", (root + "/secret-link.txt").c_str()));
  startGeneric();
  // The same step upwards in several spellings: plain, percent-encoded, with the slash encoded
  // too, encoded twice (%252e becomes %2e after one decoding), with backslashes, and through the
  // two links.
  const char* const forms[] = {
      "/../secret.txt",         "/%2e%2e/secret.txt",  "/%2E%2E%2Fsecret.txt", "/sub/../../secret.txt",
      "/%252e%252e/secret.txt", "/..%5csecret.txt",    "/sub\\..\\..\\secret.txt", "/secret-link.txt",
      "/etc-link/passwd",       "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    // Sent as raw bytes because libcurl tidies dot segments out of a URL before sending it, and
    // the server would never see them. Either 403 or 404 will do; what matters is that the body
    // holds neither the marker nor a line of the password file.
    const WebReply reply = parseReply(exchange(std::string("GET ") + form + " HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(reply.status == 403 || reply.status == 404) << reply.head;
    EXPECT_EQ(std::string::npos, reply.body.find("SECRET-OUTSIDE"));
    EXPECT_EQ(std::string::npos, reply.body.find("root:"));
  }
  // The counterpart to the loop: the same bare request form with an encoded letter (%69 is "i")
  // succeeds, so the refusals above come from the paths and not from the way the request is
  // written.
  EXPECT_EQ(200, parseReply(exchange("GET /sub/%69nner.txt HTTP/1.1\r\n\r\n")).status) << "an encoded name inside";
  EXPECT_EQ(0, stopConsole());
}

// Goes through three setups: no password file named, one named but missing, and a real one. The
// first two must refuse even a client that answers the challenge, and each refusal is checked on
// disk as well as by its status.
TEST_F(ConsoleGeneric, PutAndDeleteNeedDigestAuthenticationFromThePasswordFile) {
  startGeneric();
  const WebReply unset = curl("/new.txt", {}, "PUT", "x", true);
  EXPECT_EQ(401, unset.status) << "no password file: the challenge, which no answer can meet";
  EXPECT_NE(std::string::npos, unset.head.find("WWW-Authenticate: Digest qop=\"auth\"")) << unset.head;
  EXPECT_EQ(401, digestCurl("/new.txt", "PUT", "alice", "secret", "x").status);
  EXPECT_EQ(401, curl("/hello.txt", {}, "DELETE").status);
  EXPECT_FALSE(platform::pathExists(root + "/new.txt"));
  EXPECT_TRUE(platform::pathExists(root + "/hello.txt"));
  EXPECT_EQ(0, stopConsole());
  startGeneric({"-G", dir.file("no-such.passwords")});
  EXPECT_EQ(401, digestCurl("/new.txt", "PUT", "alice", "secret", "x").status) << "a password file that is missing";
  EXPECT_FALSE(platform::pathExists(root + "/new.txt"));
  EXPECT_EQ(0, stopConsole());

  const std::string passwords = dir.file("put.passwords");
  // Writes the password file with an entry for alice in the realm vorn.local. The console is
  // started only afterwards, with the finished file.
  ASSERT_EQ(0, run({"-A", passwords, "vorn.local", "alice", "secret"}).status);
  startGeneric({"-G", passwords});
  EXPECT_EQ(401, curl("/new.txt", {}, "PUT", "body", true).status);
  EXPECT_EQ(401, digestCurl("/new.txt", "PUT", "alice", "wrong", "body").status);
  EXPECT_FALSE(platform::pathExists(root + "/new.txt"));
  // Neither /deep nor /deep/er exists yet, so the upload has to make the folders as well. A new
  // file gives 201; replacing it below gives 200.
  EXPECT_EQ(201, digestCurl("/deep/er/new.txt", "PUT", "alice", "secret", "uploaded").status);
  EXPECT_EQ("uploaded", curl("/deep/er/new.txt").body);
  EXPECT_EQ(200, digestCurl("/deep/er/new.txt", "PUT", "alice", "secret", "again").status);
  EXPECT_EQ("again", readFile(root + "/deep/er/new.txt"));
  std::vector<platform::DirEntry> left;
  ASSERT_TRUE(platform::listDirectory(root + "/deep/er", left).ok());
  EXPECT_EQ(1u, left.size()) << "no temporary file is left";
  EXPECT_EQ(403, digestCurl("/%2e%2e/escape.txt", "PUT", "alice", "secret", "x").status);
  EXPECT_FALSE(platform::pathExists(dir.file("escape.txt")));
  EXPECT_EQ(401, curl("/deep/er/new.txt", {}, "DELETE").status);
  EXPECT_EQ(200, digestCurl("/deep/er/new.txt", "DELETE", "alice", "secret").status);
  EXPECT_FALSE(platform::pathExists(root + "/deep/er/new.txt"));
  EXPECT_EQ(404, curl("/deep/er/new.txt").status);
  EXPECT_EQ(0, stopConsole());
}

// Valid credentials are used throughout, so each 403 comes from the place written to and not from
// the login. Uploads make missing folders elsewhere, which is why the second half names a script
// folder that doesn't exist and checks that it stays so.
TEST_F(ConsoleGeneric, NoUploadReachesTheCgiFolder) {
  const std::string passwords = dir.file("put.passwords");
  ASSERT_EQ(0, run({"-A", passwords, "vorn.local", "alice", "secret"}).status);
  const std::string cgi = root + "/cgi-bin";
  ASSERT_TRUE(platform::makeDirectory(cgi).ok());
  writeScript(cgi + "/kept.cgi", "#!/bin/sh\necho 'Content-Type: text/plain'\necho\necho KEPT\n");
  // A script folder that does not exist yet may not be made by an upload either.
  startGeneric({"-G", passwords, "-X", cgi});
  // A new script, an existing one, one in a subfolder, the folder itself, and other spellings of
  // the same place (%63 is "c").
  const char* const forms[] = {"/cgi-bin/new.cgi", "/cgi-bin/kept.cgi", "/cgi-bin/sub/new.cgi", "/cgi-bin/",
                               "/%63gi-bin/new.cgi", "/sub/../cgi-bin/new.cgi"};
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(403, digestCurl(form, "PUT", "alice", "secret", "#!/bin/sh\necho RAN\n").status);
  }
  EXPECT_EQ(403, digestCurl("/cgi-bin/kept.cgi", "DELETE", "alice", "secret").status);
  EXPECT_FALSE(platform::pathExists(cgi + "/new.cgi"));
  EXPECT_FALSE(platform::pathExists(cgi + "/sub"));
  // The script still prints its own text, so neither the PUT nor the DELETE above has touched it.
  EXPECT_NE(std::string::npos, curl("/cgi-bin/kept.cgi").body.find("KEPT"));
  EXPECT_EQ(201, digestCurl("/upload.txt", "PUT", "alice", "secret", "x").status) << "uploads elsewhere go on";
  EXPECT_EQ(0, stopConsole());
  // The same when the script folder is named but not made yet.
  const std::string later = root + "/later-cgi";
  startGeneric({"-G", passwords, "-X", later});
  EXPECT_EQ(403, digestCurl("/later-cgi/run.cgi", "PUT", "alice", "secret", "#!/bin/sh\n").status);
  EXPECT_FALSE(platform::pathExists(later));
  EXPECT_EQ(0, stopConsole());
}

// Builds digest answers by hand because libcurl wouldn't send the same one twice. Every answer is
// computed correctly for the nonce and count it carries, so a 401 can only be due to that nonce or
// count.
TEST_F(ConsoleGeneric, ADigestAnswerCountsOnceAndOnlyWithTheServersNonce) {
  const std::string passwords = dir.file("put.passwords");
  ASSERT_EQ(0, run({"-A", passwords, "vorn.local", "alice", "secret"}).status);
  startGeneric({"-G", passwords});
  // A PUT without credentials, only to be refused: the challenge in the reply carries the nonce
  // that the answers below are made for.
  const std::string challenge = exchange("PUT /r.txt HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
  std::smatch nonce;
  ASSERT_TRUE(std::regex_search(challenge, nonce, std::regex("nonce=\"([^\"]+)\""))) << challenge;
  // The usual digest for qop=auth: the hash of user, realm and password, then nonce, count, client
  // nonce and qop, then the hash of method and URI. The URI must be the same in the request line,
  // the uri field and the second hash, and the realm must be the one the password was stored
  // under.
  const auto answer = [&](const std::string& n, const std::string& nc) {
    const std::string ha1 = md5Hex("alice:vorn.local:secret");
    const std::string ha2 = md5Hex("PUT:/r.txt");
    const std::string response = md5Hex(ha1 + ":" + n + ":" + nc + ":c0ffee:auth:" + ha2);
    return "PUT /r.txt HTTP/1.1\r\nContent-Length: 1\r\nAuthorization: Digest username=\"alice\", "
           "realm=\"vorn.local\", nonce=\"" + n + "\", uri=\"/r.txt\", qop=auth, nc=" + nc +
           ", cnonce=\"c0ffee\", response=\"" + response + "\"\r\n\r\nx";
  };
  // The first use of count 1 creates the file (201). Repeating it is refused, and count 2 with the
  // same nonce is accepted again, now as a replacement (200).
  EXPECT_EQ(201, parseReply(exchange(answer(nonce[1], "00000001"))).status);
  EXPECT_EQ(401, parseReply(exchange(answer(nonce[1], "00000001"))).status) << "the same answer again";
  EXPECT_EQ(200, parseReply(exchange(answer(nonce[1], "00000002"))).status) << "the next count";
  EXPECT_EQ(401, parseReply(exchange(answer("1797000000-00ff-0123456789abcdef0123456789abcdef", "00000001"))).status)
      << "a nonce the server did not issue";
  EXPECT_EQ(0, stopConsole());
}

TEST_F(ConsoleGeneric, CgiRunsFromItsFolderWithItsEnvironmentAndLimits) {
  const std::string cgi = root + "/cgi-bin";
  ASSERT_TRUE(platform::makeDirectory(cgi).ok());
  // Prints its environment, then a marker line, then whatever arrives on standard input, so one
  // reply shows both the variables and the posted body. The cat ends only when the console closes
  // the script's input.
  writeScript(cgi + "/env.cgi", "#!/bin/sh\necho 'Content-Type: text/plain'\necho\nenv\necho BODY; cat\n");
  writeScript(cgi + "/gone.cgi", "#!/bin/sh\nprintf 'Status: 404 Gone\\r\\n\\r\\nnot here'\n");
  // The header is printed at once and the script then sleeps far beyond the limit set with "-T".
  // The reply must still be 504, so output that has already begun doesn't settle the status.
  writeScript(cgi + "/hang.cgi", "#!/bin/sh\necho 'Content-Type: text/plain'\necho\nsleep 60\n");
  // Executable like the others but outside the folder given with "-X": it must neither run nor be
  // handed out as text.
  writeScript(root + "/outside.cgi", "#!/bin/sh\necho 'Content-Type: text/plain'\necho\necho RAN\n");
  startGeneric({"-X", cgi, "-T", "1500"});
  // The request header comes back as HTTP_X_PROBE: prefixed, in capitals, with the dash as an
  // underscore.
  const WebReply env = curl("/cgi-bin/env.cgi?a=1&b=2", {"X-Probe: seen"}, "POST", "posted-body", true);
  EXPECT_EQ(200, env.status);
  EXPECT_NE(std::string::npos, env.body.find("QUERY_STRING=a=1&b=2")) << env.body;
  EXPECT_NE(std::string::npos, env.body.find("REQUEST_METHOD=POST")) << env.body;
  EXPECT_NE(std::string::npos, env.body.find("HTTP_X_PROBE=seen")) << env.body;
  EXPECT_NE(std::string::npos, env.body.find("SCRIPT_FILENAME=" + cgi + "/env.cgi")) << env.body;
  EXPECT_NE(std::string::npos, env.body.find("BODY\nposted-body")) << env.body;
  EXPECT_EQ(std::string::npos, env.body.find("VORN_EVENTLOG_FILE")) << "the service's own environment stays out";
  const WebReply gone = curl("/cgi-bin/gone.cgi");
  EXPECT_EQ(404, gone.status);
  EXPECT_EQ("not here", gone.body);
  EXPECT_EQ(504, curl("/cgi-bin/hang.cgi").status);
  const WebReply outside = curl("/outside.cgi");
  EXPECT_EQ(403, outside.status);
  EXPECT_EQ(std::string::npos, outside.body.find("RAN"));
  EXPECT_EQ(0, stopConsole());
}

TEST_F(ConsoleGeneric, IncludesStayInTheRootAndExecIsRefused) {
  writeFile(root + "/snippet.txt", "[snippet]");
  // The letters A to F mark the places between the directives. A refused directive leaves nothing
  // behind, so B, C, D and E end up side by side. The last directive includes the page itself,
  // which only the limit on the depth can end.
  writeFile(root + "/page.shtml", "A<!--#include virtual=\"/snippet.txt\" -->B<!--#exec cmd=\"touch " + dir.file("ran") +
                                      "\" -->C<!--#include file=\"../secret.txt\" -->D<!--#include file=\"/etc/passwd\" "
                                      "-->E<!--#echo var=\"DOCUMENT_NAME\" -->F<!--#include virtual=\"/page.shtml\" -->");
  startGeneric();
  const WebReply page = curl("/page.shtml");
  EXPECT_EQ(200, page.status);
  // Compares the start of the body through the second level of the page's inclusion of itself.
  // What follows depends on how many levels are allowed, so the test leaves it open.
  EXPECT_EQ(0u, page.body.find("A[snippet]BCDEpage.shtmlFA[snippet]BCDEpage.shtmlF")) << page.body;
  EXPECT_EQ(std::string::npos, page.body.find("SECRET-OUTSIDE"));
  EXPECT_EQ(std::string::npos, page.body.find("root:"));
  EXPECT_FALSE(platform::pathExists(dir.file("ran")));
  EXPECT_TRUE(logShows("SSI #exec is refused"));
  EXPECT_TRUE(logShows("SSI #include level is too deep"));
  EXPECT_EQ(0, stopConsole());
}

// The local time of a listing row.
std::string listedTime(time_t when) {
  // Local time, because the listing shows it: 1577934240 reads "02-Jan-2020 03:04" where the zone
  // is UTC. The console runs on the same computer, so both sides should use the same zone.
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  std::strftime(text, sizeof text, "%d-%b-%Y %H:%M", &local);
  return text;
}

void touchAt(const std::string& path, time_t when) {
  // The "@" makes touch read the number as seconds since 1970, and "-h" would stamp a link itself
  // and not its target. The single quotes keep the shell from acting on characters such as "<" and
  // "&"; a path with a single quote of its own would break the command.
  runShell("touch -h -d @" + std::to_string(when) + " '" + path + "'");
}

// The order in which the names appear in the text; a name missing is at
// the end.
std::vector<std::string> orderIn(const std::string& text, std::vector<std::string> names) {
  // find gives npos, the largest size_t, for a missing name, which moves it behind all names
  // found. Names missing together keep the order they were passed in.
  std::stable_sort(names.begin(), names.end(),
                   [&](const std::string& a, const std::string& b) { return text.find(a) < text.find(b); });
  return names;
}

// Gives every file a different name, size and time, chosen so that the columns sort differently
// and a listing sorted by the wrong one shows.
TEST_F(ConsoleGeneric, FolderListingsSortByTheQueryAndEscapeTheNames) {
  const std::string list = root + "/list";
  ASSERT_TRUE(platform::makeDirectory(list).ok());
  ASSERT_TRUE(platform::makeDirectory(list + "/zdir").ok());
  writeFile(list + "/small.txt", std::string(10, 's'));
  writeFile(list + "/mid.bin", std::string(2048, 'm'));
  writeFile(list + "/big.bin", "");
  // Makes a sparse file of 3250586 bytes, just over 3.1 times 1048576, which the listing must show
  // as 3.1M. The other sizes cover plain bytes (10) and thousands (2048 as 2.0k).
  std::filesystem::resize_file(list + "/big.bin", 3 * 1048576 + 104858);
  const std::string awkward = "<b>&x\".txt";
  writeFile(list + "/" + awkward, "1");
  writeFile(list + "/kept.hidden", "hidden");
  touchAt(list + "/small.txt", 1577934240);  // the oldest
  touchAt(list + "/big.bin", 1600000000);
  touchAt(list + "/mid.bin", 1650000000);
  touchAt(list + "/" + awkward, 1700000000);  // the newest
  startGeneric({"-d", "yes", "-x", "**.hidden$"});

  // The ">" and "<" belong to the link around each name, so the search finds the visible text and
  // not the same name inside an href. The folder comes first, and "<" sorts before the letters.
  const std::vector<std::string> names = {">zdir/<", ">&lt;b&gt;&amp;x&quot;.txt<", ">big.bin<", ">mid.bin<",
                                          ">small.txt<"};
  const WebReply byName = curl("/list/");
  ASSERT_EQ(200, byName.status);
  EXPECT_EQ(names, orderIn(byName.body, names)) << byName.body;
  // The listing is sorted by name upwards when there is no query, so the heading offers the
  // opposite direction.
  EXPECT_NE(std::string::npos, byName.body.find("<a href=\"?nd\">Name</a>"));
  EXPECT_NE(std::string::npos, byName.body.find("href=\"/list/%3cb%3e%26x%22.txt\""));
  EXPECT_EQ(std::string::npos, byName.body.find(awkward)) << "names are escaped";
  EXPECT_EQ(std::string::npos, byName.body.find("kept.hidden"));
  EXPECT_NE(std::string::npos, byName.body.find(">small.txt</a></td><td>&nbsp;" + listedTime(1577934240) +
                                                "</td><td>&nbsp;&nbsp;10</td>"));
  EXPECT_NE(std::string::npos, byName.body.find(">mid.bin</a></td><td>&nbsp;" + listedTime(1650000000) +
                                                "</td><td>&nbsp;&nbsp;2.0k</td>"));
  EXPECT_NE(std::string::npos, byName.body.find("&nbsp;&nbsp;3.1M</td>")) << byName.body;
  EXPECT_NE(std::string::npos, byName.body.find(">zdir/</a></td><td>&nbsp;"));
  EXPECT_NE(std::string::npos, byName.body.find("&nbsp;&nbsp;[DIRECTORY]</td>"));
  // Made while the console runs, so the listing must read the folder at each request. An unencoded
  // "#" in the link would start a fragment and cut the path short.
  ASSERT_TRUE(platform::makeDirectory(list + "/odd #dir").ok());
  writeFile(list + "/odd #dir/f.txt", "f");
  const WebReply odd = curl("/list/odd%20%23dir/");
  EXPECT_NE(std::string::npos, odd.body.find("<a href=\"/list/odd%20%23dir/f.txt\">f.txt</a>")) << odd.body;

  struct Case {
    const char* query;
    std::vector<std::string> order;
  };
  // The first letter of the query picks the column (name, date or size), the second the direction.
  // The folder stays on top in both directions.
  const Case cases[] = {
      {"sd", {">zdir/<", ">big.bin<", ">mid.bin<", ">small.txt<", ">&lt;b&gt;&amp;x&quot;.txt<"}},
      {"sa", {">zdir/<", ">&lt;b&gt;&amp;x&quot;.txt<", ">small.txt<", ">mid.bin<", ">big.bin<"}},
      {"da", {">zdir/<", ">small.txt<", ">big.bin<", ">mid.bin<", ">&lt;b&gt;&amp;x&quot;.txt<"}},
      {"nd", {">zdir/<", ">small.txt<", ">mid.bin<", ">big.bin<", ">&lt;b&gt;&amp;x&quot;.txt<"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const WebReply sorted = curl(std::string("/list/?") + c.query);
    EXPECT_EQ(c.order, orderIn(sorted.body, c.order)) << sorted.body;
    // The Size heading offers the reverse of the current direction even when another column is
    // sorted: "da" leads to "?sd" and "nd" to "?sa".
    const char flip = c.query[1] == 'd' ? 'a' : 'd';
    EXPECT_NE(std::string::npos, sorted.body.find(std::string("<a href=\"?s") + flip + "\">Size</a>"));
  }
  EXPECT_EQ(0, stopConsole());
}

TEST_F(ConsoleGeneric, PropfindDescribesTheResourceAndItsChildren) {
  writeFile(root + "/sub/kept.hidden", "hidden");
  writeFile(root + "/sub/a&b.txt", "12345");
  // A fixed time, so that the whole reply can be compared as text: 1600000000 is 13 September
  // 2020, 12:26:40 GMT.
  touchAt(root + "/hello.txt", 1600000000);
  startGeneric({"-d", "yes", "-x", "**.hidden$"});
  const WebReply file = curl("/hello.txt", {}, "PROPFIND");
  EXPECT_EQ(207, file.status);
  EXPECT_NE(std::string::npos, file.head.find("Content-Type: text/xml; charset=utf-8"));
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d='DAV:'>\n<d:response><d:href>/hello.txt"
            "</d:href><d:propstat><d:prop><d:resourcetype></d:resourcetype><d:getcontentlength>100</d:getcontentlength>"
            "<d:getlastmodified>Sun, 13 Sep 2020 12:26:40 GMT</d:getlastmodified></d:prop><d:status>HTTP/1.1 200 OK"
            "</d:status></d:propstat></d:response>\n</d:multistatus>\n",
            file.body);

  const WebReply folder = curl("/sub/", {}, "PROPFIND");
  EXPECT_EQ(207, folder.status);
  size_t responses = 0;
  // Counts the response elements: one for the folder, one for inner.txt and one for a&b.txt. The
  // file matched by "-x" must not add a fourth.
  for (size_t at = folder.body.find("<d:response>"); at != std::string::npos; at = folder.body.find("<d:response>", at + 1))
    ++responses;
  EXPECT_EQ(3u, responses)
      << "the folder and its two visible children: " << folder.body;
  EXPECT_NE(std::string::npos, folder.body.find("<d:href>/sub/</d:href><d:propstat><d:prop><d:resourcetype>"
                                                "<d:collection/></d:resourcetype>"));
  EXPECT_NE(std::string::npos, folder.body.find("<d:href>/sub/inner.txt</d:href>"));
  EXPECT_NE(std::string::npos, folder.body.find("<d:href>/sub/a%26b.txt</d:href>")) << folder.body;
  EXPECT_EQ(std::string::npos, folder.body.find("kept.hidden"));
  // Depth 0 asks for the resource alone. The request above sent no Depth header and got the
  // children as well.
  const WebReply shallow = curl("/sub/", {"Depth: 0"}, "PROPFIND");
  EXPECT_EQ(std::string::npos, shallow.body.find("inner.txt"));
  EXPECT_NE(std::string::npos, shallow.body.find("<d:href>/sub/</d:href>"));
  EXPECT_EQ(301, curl("/sub", {}, "PROPFIND").status);
  EXPECT_EQ(404, curl("/missing", {}, "PROPFIND").status);
  EXPECT_EQ(403, parseReply(exchange("PROPFIND /%2e%2e/ HTTP/1.1\r\n\r\n")).status);
  const WebReply options = curl("/hello.txt", {}, "OPTIONS");
  EXPECT_EQ(200, options.status);
  EXPECT_NE(std::string::npos, options.head.find("Allow: GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS\r\nDAV: 1\r\n"))
      << options.head;
  EXPECT_EQ(0, stopConsole());

  startGeneric();  // listings off: the folder alone
  const WebReply closed = curl("/sub/", {}, "PROPFIND");
  EXPECT_EQ(207, closed.status);
  EXPECT_EQ(std::string::npos, closed.body.find("inner.txt"));
  EXPECT_EQ(0, stopConsole());
}

TEST_F(ConsoleGeneric, RewrittenUrisStayInsideTheirFolder) {
  const std::string shared = dir.file("shared");
  ASSERT_TRUE(platform::makeDirectory(shared).ok());
  writeFile(shared + "/a.txt", "SHARED-A");
  ASSERT_EQ(0, symlink("../secret.txt", (shared + "/out.txt").c_str()));
  // Pairs of URI and path separated by commas: the first maps a whole folder, the second a single
  // file.
  startGeneric({"-w", "/files=" + shared + ",/one=" + shared + "/a.txt"});
  EXPECT_EQ("SHARED-A", curl("/files/a.txt").body);
  EXPECT_EQ("SHARED-A", curl("/one").body);
  EXPECT_EQ(content, curl("/hello.txt").body) << "other URIs map to the document root";
  // "/files.." begins with the mapped URI but is a different name; swapping the prefix as text
  // would give a path beginning "shared..". The others climb out by an encoded "..", by the link
  // inside the folder, and from the single file.
  for (const char* form : {"/files../secret.txt", "/files/%2e%2e/secret.txt", "/files/out.txt", "/one/../secret.txt"}) {
    SCOPED_TRACE(form);
    const WebReply reply = parseReply(exchange(std::string("GET ") + form + " HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(reply.status == 403 || reply.status == 404) << reply.head;
    EXPECT_EQ(std::string::npos, reply.body.find("SECRET-OUTSIDE"));
  }
  EXPECT_EQ(0, stopConsole());
}

TEST_F(ConsoleGeneric, PartialUploadsWriteTheirRangeOnly) {
  const std::string passwords = dir.file("put.passwords");
  ASSERT_EQ(0, run({"-A", passwords, "vorn.local", "alice", "secret"}).status);
  const std::string cgi = root + "/cgi-bin";
  ASSERT_TRUE(platform::makeDirectory(cgi).ok());
  startGeneric({"-G", passwords, "-X", cgi});
  ASSERT_EQ(201, digestCurl("/p.txt", "PUT", "alice", "secret", "0123456789").status);
  struct Case {
    const char* range;
    const char* body;
    long status;
    const char* after;
  };
  // The rows run in order on one file, so each starts from the text the row before left. Writing
  // 8-11 into ten bytes replaces two and adds two; 12-12 then starts exactly at the end and
  // appends. A range that is reversed, malformed, in another unit or of another length than the
  // body gives 400. One starting past the end, such as 20 in 13 bytes, gives 416. Refused rows
  // change nothing.
  const Case cases[] = {
      {"bytes=2-4", "abc", 206, "01abc56789"},
      {"bytes 8-11/12", "WXYZ", 206, "01abc567WXYZ"},
      {"bytes 12-12/*", "!", 206, "01abc567WXYZ!"},
      {"bytes=5-3", "x", 400, "01abc567WXYZ!"},
      {"bytes=0-1", "xyz", 400, "01abc567WXYZ!"},
      {"bytes=-1-1", "xyz", 400, "01abc567WXYZ!"},
      {"items 0-1/2", "xy", 400, "01abc567WXYZ!"},
      {"bytes=20-21", "xy", 416, "01abc567WXYZ!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    EXPECT_EQ(c.status,
              digestCurl("/p.txt", "PUT", "alice", "secret", c.body, {std::string("Content-Range: ") + c.range}).status);
    EXPECT_EQ(c.after, readFile(root + "/p.txt"));
  }
  // A file that doesn't exist yet can be begun with a range from 0, and the status is 206 here
  // too, not 201.
  EXPECT_EQ(206, digestCurl("/fresh.txt", "PUT", "alice", "secret", "new", {"Content-Range: bytes=0-2"}).status);
  EXPECT_EQ("new", readFile(root + "/fresh.txt"));
  EXPECT_EQ(403, digestCurl("/cgi-bin/run.cgi", "PUT", "alice", "secret", "#!", {"Content-Range: bytes=0-1"}).status);
  EXPECT_FALSE(platform::pathExists(cgi + "/run.cgi"));
  EXPECT_EQ(401, digestCurl("/p.txt", "PUT", "alice", "wrong", "zz", {"Content-Range: bytes=0-1"}).status);
  EXPECT_EQ("01abc567WXYZ!", readFile(root + "/p.txt"));
  std::vector<platform::DirEntry> left;
  ASSERT_TRUE(platform::listDirectory(root, left).ok());
  EXPECT_EQ(5u, left.size()) << "hello.txt, sub, cgi-bin, p.txt, fresh.txt: no temporary file is left";
  EXPECT_EQ(0, stopConsole());
}

// A file beyond what is ever read whole into memory (64 MiB) takes ranges
// too: in its middle, and at its end, where the file grows. Every other
// byte stays as it was (the sparse file's zeros).
TEST_F(ConsoleGeneric, PartialUploadsOntoAFileOverSixtyFourMebibytes) {
  const std::string passwords = dir.file("put.passwords");
  ASSERT_EQ(0, run({"-A", passwords, "vorn.local", "alice", "secret"}).status);
  startGeneric({"-G", passwords});
  const std::string big = root + "/big.bin";
  // 65 MiB and 3 bytes, 68157443 in all: just over the limit, and with an end that isn't on a
  // round boundary.
  const uint64_t size = (uint64_t{65} << 20) + 3;
  writeFile(big, "");
  std::filesystem::resize_file(big, size);
  // The first range lies wholly inside the file; the second starts at its size, the first byte
  // past the end, so the file grows by the four bytes of "tail".
  struct Case {
    uint64_t first;
    const char* body;
  } cases[] = {{uint64_t{40} << 20, "middle"}, {size, "tail"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The last position is inclusive, hence the minus one: "middle" at 41943040 ends at 41943045.
    const std::string range = "Content-Range: bytes=" + std::to_string(c.first) + "-" +
                              std::to_string(c.first + std::strlen(c.body) - 1);
    EXPECT_EQ(206, digestCurl("/big.bin", "PUT", "alice", "secret", c.body, {range}).status);
  }
  // The bytes around each range, read where they lie.
  const auto bytesAt = [&](uint64_t at, size_t n) {
    std::ifstream in(big, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    std::string out(n, '?');
    in.read(out.data(), static_cast<std::streamsize>(n));
    // Cuts the result to what was really read. The last check asks for ten bytes from two before
    // the old end and must get six, so nothing follows "tail".
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
  };
  EXPECT_EQ(size + 4, std::filesystem::file_size(big));
  EXPECT_EQ(std::string(2, '\0') + "middle" + std::string(2, '\0'), bytesAt((uint64_t{40} << 20) - 2, 10));
  EXPECT_EQ(std::string(2, '\0') + "tail", bytesAt(size - 2, 10));
  std::vector<platform::DirEntry> left;
  ASSERT_TRUE(platform::listDirectory(root, left).ok());
  EXPECT_EQ(3u, left.size()) << "hello.txt, sub, big.bin: no temporary file is left";
  EXPECT_EQ(0, stopConsole());
}

TEST_F(ConsoleGeneric, ScriptsGetThePathInfoAfterTheirName) {
  const std::string cgi = root + "/cgi-bin";
  ASSERT_TRUE(platform::makeDirectory(cgi).ok());
  writeScript(cgi + "/env.cgi", "#!/bin/sh\necho 'Content-Type: text/plain'\necho\nenv\n");
  startGeneric({"-X", cgi});
  // The path is split where the script file ends: the rest arrives decoded in PATH_INFO, and
  // SCRIPT_NAME stops at the script.
  const WebReply env = curl("/cgi-bin/env.cgi/extra/more%20path?q=1");
  EXPECT_EQ(200, env.status);
  EXPECT_NE(std::string::npos, env.body.find("PATH_INFO=/extra/more path\n")) << env.body;
  EXPECT_NE(std::string::npos, env.body.find("SCRIPT_NAME=/cgi-bin/env.cgi\n")) << env.body;
  EXPECT_NE(std::string::npos, env.body.find("QUERY_STRING=q=1")) << env.body;
  EXPECT_EQ(std::string::npos, curl("/cgi-bin/env.cgi").body.find("PATH_INFO=")) << "none without a tail";
  EXPECT_EQ(404, curl("/hello.txt/more").status) << "only a script takes path info";
  EXPECT_EQ(0, stopConsole());
}

TEST_F(ConsoleGeneric, ControlCharactersInAPathAreRefused) {
  // The folder really exists, so 403 can't be mistaken for a missing name. Answered like /sub,
  // with a redirect that names the folder, its line break could start a header line of its own.
  ASSERT_TRUE(platform::makeDirectory(root + "/x\r\nSet-Cookie: a=b").ok());
  startGeneric();
  const WebReply reply = parseReply(exchange("GET /x%0d%0aSet-Cookie:%20a=b HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(403, reply.status) << reply.head;
  EXPECT_EQ(std::string::npos, reply.head.find("Set-Cookie")) << reply.head;
  EXPECT_EQ(0, stopConsole());
}

}  // namespace
}  // namespace vorn::test
