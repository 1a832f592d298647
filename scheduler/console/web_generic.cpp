// The generic handling of the document root: files and folders for GET and
// HEAD (with ranges and conditional requests), OPTIONS, uploads with PUT and
// DELETE behind digest authentication, and the hand-over to CGI and
// server-side includes.
//
// A request's path is decoded first and then resolved against the document
// root: the canonical path (links followed) must lie inside the root's own
// canonical path, so neither a ".." step in any spelling nor a link leads
// out of it.
#include <cstdio>
#include <ctime>
#include <vector>

#include "engine/foundation/config/paths.h"
#include "platform/files.h"
#include "scheduler/console/web_helpers.h"
#include "scheduler/console/web_internal.h"
#include "scheduler/console/web_reply.h"

namespace vorn::console {

namespace {

bool optionIsYes(const WebServerContext& ctx, int index) {
  return equalsNoCase(ctx.options[index].value_or(""), "yes");
}

// A decoded URI that may be looked up at all: absolute, without a NUL, a
// backslash, or a "." or ".." step.
bool plainUriPath(const std::string& decoded) {
  if (decoded.empty() || decoded[0] != '/' || decoded.find('\0') != std::string::npos ||
      decoded.find('\\') != std::string::npos)
    return false;
  // Looks at whole steps between slashes: "/a/../b" fails at its second step, while "/a..b"
  // passes. Empty steps, as in "/" or after a trailing slash, are allowed.
  size_t start = 1;
  while (start <= decoded.size()) {
    size_t slash = decoded.find('/', start);
    if (slash == std::string::npos) slash = decoded.size();
    const std::string step = decoded.substr(start, slash - start);
    if (step == "." || step == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Password files are hidden whatever the options say; the configured pattern only adds to them.
// Listings leave such names out, reads answer 404 and writes 403.
bool isHiddenName(const WebServerContext& ctx, const std::string& path) {
  return matchGlob("**.htpasswd$", path) > 0 ||
         (ctx.options[kHideFilesPatterns] && matchGlob(*ctx.options[kHideFilesPatterns], path) > 0);
}

// Scripts there run as the service's own user: no request may write them.
bool inCgiFolder(const WebServerContext& ctx, const std::string& path) {
  const auto& folder = ctx.options[kCgiFolder];
  if (!folder) return false;
  const std::string cgiRoot = canonicalPath(*folder);
  // Tested both ways: with the folder "/srv/cgi", the path "/srv/cgi/a.pl" lies inside it and
  // "/srv" holds it, and both count. A configured folder that has no canonical path blocks every
  // write.
  return cgiRoot.empty() || folderHolds(cgiRoot, path) || folderHolds(path, cgiRoot);
}

bool clientCopyIsCurrent(const WebServerConnection& conn, const platform::FileInfo& info) {
  const char* match = findRequestHeader(conn, "If-None-Match");
  // When the client sends an entity tag, the tag alone decides and If-Modified-Since is not looked
  // at.
  if (match) return equalsNoCase(match, fileEntityTag(info));
  const char* since = findRequestHeader(conn, "If-Modified-Since");
  // A date that parses to 0 never counts as current, even for a file whose own time is 0 or
  // earlier.
  return since && parseHttpDate(since) >= info.mtimeSec && parseHttpDate(since) != 0;
}

// Tries the comma-separated names in their order and takes the first that is a file. path and info
// are changed only on a hit, so after a miss the caller still holds the folder. An empty name
// yields the folder itself, which the isDir test skips.
bool findIndexFile(const WebServerContext& ctx, std::string& path, platform::FileInfo& info) {
  const std::string names = ctx.options[kIndexFiles].value_or("");
  size_t start = 0;
  while (start < names.size()) {
    size_t comma = names.find(',', start);
    if (comma == std::string::npos) comma = names.size();
    const std::string candidate = path + "/" + names.substr(start, comma - start);
    start = comma + 1;
    const platform::FileInfo found = platform::statFollowingLinks(candidate);
    if (found.exists && !found.isDir) {
      path = candidate;
      info = found;
      return true;
    }
  }
  return false;
}

void sendDirectoryListing(WebServerConnection& conn, const std::string& path, const std::string& uri) {
  std::vector<platform::DirEntry> entries;
  // The folder is read before any header is sent, so a failure can still be answered with a 500.
  if (platform::listDirectory(path, entries) != 0) {
    sendErrorReply(conn, 500, "Cannot open directory", "Error: opendir(%s)", uri.c_str());
    return;
  }
  // The reply has no Content-Length, so the end of the connection is what ends the page.
  conn.mustClose = true;
  conn.status = 200;
  std::string page = "<html><head><title>Index of " + htmlEscape(uri) + "</title></head><body><h1>Index of " +
                     htmlEscape(uri) + "</h1><pre><table cellpadding=\"0\">\n<tr><td><a href=\"" +
                     htmlEscape(uri) + "..\">Parent directory</a></td></tr>\n";
  for (const platform::DirEntry& e : entries) {
    if (e.name == "." || e.name == ".." || isHiddenName(*conn.ctx, path + "/" + e.name)) continue;
    const platform::FileInfo info = platform::statFollowingLinks(path + "/" + e.name);
    const std::string slash = info.isDir ? "/" : "";
    // The link needs the name encoded for a URL and then escaped for HTML; the visible text is
    // only escaped. A folder's link ends in a slash, which saves the client the redirect in
    // serveExisting.
    page += "<tr><td><a href=\"" + htmlEscape(uri + encodeUrlText(e.name)) + slash + "\">" + htmlEscape(e.name) + slash +
            "</a></td><td>&nbsp;&nbsp;" + (info.isDir ? std::string("[DIRECTORY]") : std::to_string(info.size)) +
            "</td></tr>\n";
  }
  page += "</table></body></html>";
  connPrintf(conn, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n%s\r\n",
             kSecurityHeaders);
  conn.bytesSent += connWrite(conn, page.data(), page.size());
}

// PUT: the body replaces the file whole (a temporary file beside it, flushed
// and renamed); missing folders inside the root are made.
void putFile(WebServerConnection& conn, const std::string& root, const std::string& path, const std::string& body) {
  // A part written as if it were the whole would replace the rest of the file, so ranges are
  // turned away before anything on disk changes.
  if (findRequestHeader(conn, "Content-Range")) {
    sendErrorReply(conn, 501, "Not Implemented", "%s", "Partial uploads are not taken");
    return;
  }
  // Must be read before any folder or file is made, as it chooses between 200 for a replacement
  // and 201 for a creation.
  const bool existed = platform::pathExists(path);
  std::vector<std::string> missing;
  // Climbs from the parent until it meets the root or a folder that exists, collecting the deepest
  // first. For root/a/b/c.txt with only root present, missing is {root/a/b, root/a}, so the loop
  // below goes backwards and makes root/a first.
  for (std::string folder = platform::parentOf(path); folderHolds(root, folder) && folder != root &&
                                                      !platform::pathExists(folder);
       folder = platform::parentOf(folder))
    missing.push_back(folder);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (platform::makeDirectory(*it) != 0) {
      sendErrorReply(conn, 500, "Internal Server Error", "put_dir(%s): the folder cannot be made", conn.uri.c_str());
      return;
    }
  }
  // A trailing slash asks for a folder: the body is not used, and a path that is already there
  // counts as success. back() has a character to read because mapUriToPath refused an empty path
  // earlier.
  if (conn.uri.back() == '/') {
    if (!platform::pathExists(path) && platform::makeDirectory(path) != 0) {
      sendErrorReply(conn, 500, "Internal Server Error", "put_dir(%s): the folder cannot be made", conn.uri.c_str());
      return;
    }
    sendErrorReply(conn, existed ? 200 : 201, existed ? "OK" : "Created", "%s", "");
    return;
  }
  if (platform::statFollowingLinks(path).isDir || platform::writeFileAtomic(path, body, 0644) != 0) {
    sendErrorReply(conn, 500, "Internal Server Error", "fopen(%s): the file cannot be written", conn.uri.c_str());
    return;
  }
  sendErrorReply(conn, existed ? 200 : 201, existed ? "OK" : "Created", "%s", "");
}

void deleteFile(WebServerConnection& conn, const std::string& path) {
  const platform::FileInfo info = platform::statPath(path);
  // Only files can be deleted; a folder gets the same 404 as a missing path.
  if (!info.exists || info.isDir) {
    sendErrorReply(conn, 404, "Not Found", "%s", "File not found");
  } else if (platform::removeFile(path) != 0) {
    sendErrorReply(conn, 500, "Internal Server Error", "remove(%s): the file cannot be removed", conn.uri.c_str());
  } else {
    sendErrorReply(conn, 200, "OK", "%s", "");
  }
}

// PUT and DELETE need a password file and a valid digest answer from it.
bool writeAllowed(WebServerConnection& conn) {
  // On false the reply has already been sent, so the caller must only return. Without a password
  // file no credentials could succeed, hence a plain 403 instead of a digest challenge.
  const auto& file = conn.ctx->options[kPutDeletePasswordsFile];
  if (!file || !platform::pathExists(*file)) {
    sendErrorReply(conn, 403, "Forbidden", "%s", "Uploads are not enabled");
    return false;
  }
  if (!authorizeFromFile(conn, *file)) {
    askForDigest(conn);
    return false;
  }
  return true;
}

// path and info are taken by value because findIndexFile overwrites both with the index file, and
// the checks further down then work on that file.
void serveExisting(WebServerConnection& conn, std::string path, platform::FileInfo info, const std::string& uri) {
  if (info.isDir) {
    // Without the trailing slash a browser would resolve the page's relative links against the
    // parent folder, so it is sent to the address with the slash first.
    if (uri.back() != '/') {
      conn.status = 301;
      connPrintf(conn, "HTTP/1.1 301 Moved Permanently\r\nLocation: %s/\r\nContent-Length: 0\r\n%s\r\n", uri.c_str(),
                 kSecurityHeaders);
      return;
    }
    if (!findIndexFile(*conn.ctx, path, info)) {
      if (optionIsYes(*conn.ctx, kEnableDirectoryListing))
        sendDirectoryListing(conn, path, uri);
      else
        sendErrorReply(conn, 403, "Directory Listing Denied", "%s", "Directory listing denied");
      return;
    }
  }
  // serveGenericRequest has already run scripts for GET and POST, so what arrives here is another
  // method, such as HEAD. Ending here keeps the script's source from being sent as a file.
  if (matchGlob(conn.ctx->options[kCgiPattern].value_or(""), path) > 0) {
    if (conn.method != "GET" && conn.method != "POST")
      sendErrorReply(conn, 501, "Not Implemented", "Method %s is not implemented", conn.method.c_str());
    return;
  }
  // Comes before the 304 test on purpose: an SSI page can change through its includes and echoed
  // values while its own file time stays the same.
  if (matchGlob(conn.ctx->options[kSsiPattern].value_or(""), path) > 0) {
    serveSsiFile(conn, path);
  } else if (clientCopyIsCurrent(conn, info)) {
    sendErrorReply(conn, 304, "Not Modified", "%s", "");
  } else {
    sendOpenedFile(conn, path, "", info);
  }
}

}  // namespace

// path is written even when the result is false, so callers must not use it then. With the root
// "/srv/www", a link in it that leads to "/etc" gives the path "/etc", which the root does not
// hold. The SSI includes go through here too.
bool mapUriToPath(const WebServerConnection& conn, const std::string& decodedUri, std::string& path) {
  if (!plainUriPath(decodedUri)) return false;
  const std::string root = canonicalPath(conn.ctx->options[kDocumentRoot].value_or("."));
  path = canonicalPath(root + decodedUri);
  return !root.empty() && !path.empty() && folderHolds(root, path);
}

void serveGenericRequest(WebServerConnection& conn, const std::string& body) {
  // The query is cut off before decoding, so an encoded question mark stays in the path:
  // "/a%3Fb?x=1" gives the path "/a?b" and the query "x=1". Without a question mark substr takes
  // the whole URI.
  const size_t question = conn.uri.find('?');
  if (question != std::string::npos) conn.queryString = conn.uri.substr(question + 1);
  const std::string uri = decodeUrlText(conn.uri.substr(0, question), false);
  std::string path;
  if (conn.uri == "*" || !mapUriToPath(conn, uri, path)) {
    sendErrorReply(conn, 403, "Forbidden", "%s", "The path is not served");
    return;
  }
  const std::string root = canonicalPath(conn.ctx->options[kDocumentRoot].value_or("."));
  if (conn.method == "OPTIONS") {
    conn.status = 200;
    connPrintf(conn, "HTTP/1.1 200 OK\r\nAllow: GET, POST, HEAD, PUT, DELETE, OPTIONS\r\nContent-Length: 0\r\n%s\r\n",
               kSecurityHeaders);
    return;
  }
  // Writes finish inside this branch. They use their own password file instead of
  // checkAuthorization, and they must come before the existence test below, since PUT may name a
  // file that is not there yet.
  if (conn.method == "PUT" || conn.method == "DELETE") {
    if (!writeAllowed(conn)) return;
    if (isHiddenName(*conn.ctx, path) || inCgiFolder(*conn.ctx, path)) {
      sendErrorReply(conn, 403, "Forbidden", "%s", "The path is not served");
    } else if (conn.method == "PUT") {
      putFile(conn, root, path, body);
    } else {
      deleteFile(conn, path);
    }
    return;
  }
  // Asked before the file is looked up, so a client without credentials gets the challenge whether
  // or not the file exists.
  if (!checkAuthorization(conn, path)) {
    askForDigest(conn);
    return;
  }
  const platform::FileInfo info = platform::statFollowingLinks(path);
  // A hidden file gets exactly the reply of a missing one, so the client cannot tell the two
  // apart.
  if (!info.exists || isHiddenName(*conn.ctx, path)) {
    sendErrorReply(conn, 404, "Not Found", "%s", "File not found");
    return;
  }
  if (conn.method == "PROPFIND" || conn.method == "CONNECT") {
    sendErrorReply(conn, 501, "Not Implemented", "Method %s is not implemented", conn.method.c_str());
    return;
  }
  // Copies, because findIndexFile rewrites its arguments. When the index is no script,
  // serveExisting needs the folder's own path and info to do its redirect, index or listing step.
  std::string served = path;
  platform::FileInfo servedInfo = info;
  if (info.isDir && uri.back() == '/' && findIndexFile(*conn.ctx, served, servedInfo) &&
      matchGlob(conn.ctx->options[kCgiPattern].value_or(""), served) > 0) {
    runCgiRequest(conn, served, body);
    return;
  }
  // A script named directly runs for GET and POST only; other methods fall through to
  // serveExisting, which answers 501. A folder's index script above runs for whichever method got
  // this far.
  if (!info.isDir && matchGlob(conn.ctx->options[kCgiPattern].value_or(""), path) > 0 &&
      (conn.method == "GET" || conn.method == "POST")) {
    runCgiRequest(conn, path, body);
    return;
  }
  serveExisting(conn, path, info, uri);
}

}  // namespace vorn::console
