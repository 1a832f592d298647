// The generic handling of the document root: files and folders for GET and
// HEAD (with ranges and conditional requests), folder listings, WebDAV
// PROPFIND, OPTIONS, uploads with PUT (whole or by Content-Range) and DELETE
// behind digest authentication, URL rewriting, and the hand-over to CGI
// (with path info) and server-side includes.
//
// A request's path is decoded first and then resolved against the document
// root: the canonical path (links followed) must lie inside the root's own
// canonical path, so neither a ".." step in any spelling nor a link leads
// out of it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include "engine/foundation/config/paths.h"
#include "platform/errors.h"
#include "platform/fs/file_copy.h"
#include "platform/fs/files.h"
#include "platform/fs/path_rule.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/console/server/web_internal.h"
#include "scheduler/console/server/web_reply.h"

namespace vorn::console {

namespace {

bool optionIsYes(const WebServerContext& ctx, int index) {
  return iequalsAscii(ctx.options[index].value_or(""), "yes");
}

// A decoded URI that may be looked up at all: absolute, without a control
// character (it would reach header lines and pages), a backslash, or a "."
// or ".." step.
bool plainUriPath(const std::string& decoded) {
  return platform::staysInsideBase(
      decoded, {.absolute = true, .noDotSteps = true, .noControlCharacters = true, .noBackslash = true});
}

bool isHiddenName(const WebServerContext& ctx, const std::string& path) {
  return matchGlob("**.htpasswd$", path) > 0 ||
         (ctx.options[kHideFilesPatterns] && matchGlob(*ctx.options[kHideFilesPatterns], path) > 0);
}

// Scripts there run as the service's own user: no request may write them.
bool inCgiFolder(const WebServerContext& ctx, const std::string& path) {
  const auto& folder = ctx.options[kCgiFolder];
  if (!folder) return false;
  const std::string cgiRoot = canonicalPath(*folder);
  return cgiRoot.empty() || folderHolds(cgiRoot, path) || folderHolds(path, cgiRoot);
}

bool clientCopyIsCurrent(const WebServerConnection& conn, const platform::FileInfo& info) {
  const char* match = findRequestHeader(conn, "If-None-Match");
  if (match) return iequalsAscii(match, fileEntityTag(info));
  const char* since = findRequestHeader(conn, "If-Modified-Since");
  return since && parseHttpDate(since) >= info.mtimeSec && parseHttpDate(since) != 0;
}

bool findIndexFile(const WebServerContext& ctx, std::string& path, platform::FileInfo& info) {
  for (const std::string& name : commaList(ctx.options[kIndexFiles].value_or(""))) {
    const std::string candidate = path + "/" + name;
    const platform::FileInfo found = platform::statFollowingLinks(candidate);
    if (found.exists && !found.isDir) {
      path = candidate;
      info = found;
      return true;
    }
  }
  return false;
}

struct ListedEntry {
  std::string name;
  uint64_t size = 0;
  int64_t mtime = 0;
  bool isDir = false;
};

// The folder's entries without hidden names; an entry whose status cannot
// be had is listed with size 0, time 0 and as a file.
bool collectEntries(const WebServerContext& ctx, const std::string& path, std::vector<ListedEntry>& out) {
  std::vector<platform::DirEntry> entries;
  if (!platform::listDirectory(path, entries).ok()) return false;
  for (const platform::DirEntry& e : entries) {
    if (e.name == "." || e.name == ".." || isHiddenName(ctx, path + "/" + e.name)) continue;
    const platform::FileInfo info = platform::statFollowingLinks(path + "/" + e.name);
    ListedEntry entry{e.name};
    if (info.exists) {
      entry.size = info.isDir ? 0 : info.size;
      entry.mtime = info.mtimeSec;
      entry.isDir = info.isDir;
    }
    out.push_back(std::move(entry));
  }
  return true;
}

// Folders first, then by the query string: "n" name, "s" size, "d" time,
// anything else in the folder's own order; a second character 'd' sorts
// descending.
void sortEntries(std::vector<ListedEntry>& entries, const std::string& query) {
  const char key = query.empty() ? 'n' : query[0];
  const bool descending = query.size() > 1 && query[1] == 'd';
  const auto before = [&](const ListedEntry& a, const ListedEntry& b) {
    if (a.isDir != b.isDir) return a.isDir;
    const auto ordered = [&](auto x, auto y) { return descending ? y < x : x < y; };
    if (key == 'n') return ordered(a.name, b.name);
    if (key == 's') return ordered(a.size, b.size);
    if (key == 'd') return ordered(a.mtime, b.mtime);
    return false;
  };
  std::stable_sort(entries.begin(), entries.end(), before);
}

std::string listingSize(const ListedEntry& e) {
  if (e.isDir) return "[DIRECTORY]";
  char text[64];
  const double bytes = static_cast<double>(e.size);
  if (e.size < 1024)
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(e.size));
  else if (e.size < 1048576)
    std::snprintf(text, sizeof text, "%.1fk", bytes / 1024.0);
  else if (e.size < 1073741824)
    std::snprintf(text, sizeof text, "%.1fM", bytes / 1048576.0);
  else
    std::snprintf(text, sizeof text, "%.1fG", bytes / 1073741824.0);
  return text;
}

std::string listingRow(const std::string& href, const std::string& name, const std::string& when,
                       const std::string& size) {
  return "<tr><td><a href=\"" + htmlEscape(href) + "\">" + htmlEscape(name) + "</a></td><td>&nbsp;" + when +
         "</td><td>&nbsp;&nbsp;" + size + "</td></tr>\n";
}

void sendDirectoryListing(WebServerConnection& conn, const std::string& path, const std::string& uri) {
  std::vector<ListedEntry> entries;
  if (!collectEntries(*conn.ctx, path, entries)) {
    sendErrorReply(conn, 500, "Cannot open directory", "Error: opendir(%s)", uri.c_str());
    return;
  }
  sortEntries(entries, conn.queryString);
  conn.mustClose = true;
  conn.status = 200;
  const std::string order(1, conn.queryString.size() > 1 && conn.queryString[1] == 'd' ? 'a' : 'd');
  const std::string title = htmlEscape(uri);
  std::string page = "<html><head><title>Index of " + title +
                     "</title><style>th {text-align: left;}</style></head><body><h1>Index of " + title +
                     "</h1><pre><table cellpadding=\"0\"><tr><th><a href=\"?n" + order +
                     "\">Name</a></th><th><a href=\"?d" + order + "\">Modified</a></th><th><a href=\"?s" + order +
                     "\">Size</a></th></tr><tr><td colspan=\"3\"><hr></td></tr>";
  // Links start from the path as the client sent it, still URL-encoded.
  const std::string base = conn.uri.substr(0, conn.uri.find('?'));
  page += listingRow(base + "..", "Parent directory", "-", "-");
  for (const ListedEntry& e : entries) {
    const std::string slash = e.isDir ? "/" : "";
    page += listingRow(base + encodeUrlText(e.name) + slash, e.name + slash, timeText(e.mtime, "%d-%b-%Y %H:%M", false), listingSize(e));
  }
  page += "</table></body></html>";
  connPrintf(conn, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n%s\r\n",
             kSecurityHeaders);
  conn.bytesSent += connWrite(conn, page.data(), page.size());
}

std::string propfindEntry(const std::string& href, const platform::FileInfo& info) {
  return "<d:response><d:href>" + htmlEscape(href) + "</d:href><d:propstat><d:prop><d:resourcetype>" +
         (info.isDir ? "<d:collection/>" : "") + "</d:resourcetype><d:getcontentlength>" +
         std::to_string(info.isDir ? 0 : info.size) + "</d:getcontentlength><d:getlastmodified>" +
         httpDate(info.mtimeSec) +
         "</d:getlastmodified></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n";
}

// WebDAV PROPFIND: the resource itself and, for a folder whose listing is
// enabled and unless "Depth: 0" is asked, each of its children.
void answerPropfind(WebServerConnection& conn, const std::string& path, const platform::FileInfo& info) {
  const std::string base = conn.uri.substr(0, conn.uri.find('?'));  // still URL-encoded
  std::string reply = "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d='DAV:'>\n";
  reply += propfindEntry(base, info);
  const char* depth = findRequestHeader(conn, "Depth");
  if (info.isDir && optionIsYes(*conn.ctx, kEnableDirectoryListing) && (depth == nullptr || std::string(depth) != "0")) {
    std::vector<ListedEntry> entries;
    collectEntries(*conn.ctx, path, entries);
    for (const ListedEntry& e : entries)
      reply += propfindEntry(base + encodeUrlText(e.name) + (e.isDir ? "/" : ""),
                             platform::statFollowingLinks(path + "/" + e.name));
  }
  reply += "</d:multistatus>\n";
  conn.mustClose = true;
  conn.status = 207;
  connPrintf(conn, "HTTP/1.1 207 Multi-Status\r\nConnection: close\r\nContent-Type: text/xml; charset=utf-8\r\n%s\r\n",
             kSecurityHeaders);
  conn.bytesSent += connWrite(conn, reply.data(), reply.size());
}

// Decimal digits at p into value; false when there are none or too many.
bool readNumber(std::string_view text, size_t& p, uint64_t& value) {
  const size_t start = p;
  value = 0;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(text[p] - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return p > start;
}

// A "Content-Range" of an upload: "bytes=first-last", or "bytes first-last/
// total" with a number or "*" as the total (not used). False for anything
// else, and for a last byte before the first.
bool parseContentRange(std::string_view text, uint64_t& first, uint64_t& last) {
  const bool standard = text.rfind("bytes ", 0) == 0;
  if (!standard && text.rfind("bytes=", 0) != 0) return false;
  size_t p = 6;
  if (!readNumber(text, p, first) || p >= text.size() || text[p++] != '-' || !readNumber(text, p, last) ||
      last < first)
    return false;
  if (!standard) return p == text.size();
  if (p >= text.size() || text[p++] != '/') return false;
  uint64_t total = 0;
  return text.substr(p) == "*" || (readNumber(text, p, total) && p == text.size());
}

// Where a partial upload's body goes (first): the body must fill first to
// last exactly, and may not start beyond the end of the file (no hole is
// made). 0, or the status of the refusal.
int checkPartialUpload(const std::string& path, const char* range, const std::string& body, uint64_t& first) {
  uint64_t last = 0;
  if (!parseContentRange(range, first, last) || body.empty() || last - first != body.size() - 1) return 400;
  const platform::FileInfo info = platform::statFollowingLinks(path);
  if (first > (info.exists ? info.size : 0)) return 416;
  return 0;
}

void refuseUpload(WebServerConnection& conn, int status) {
  const char* reason = status == 416   ? "Requested Range Not Satisfiable"
                       : status == 400 ? "Bad Request"
                                       : "Internal Server Error";
  sendErrorReply(conn, status, reason, "The Content-Range cannot be applied to %s", conn.uri.c_str());
}

// PUT: the body replaces the file whole, or with "Content-Range" the bytes
// it names (206); either way the file is written beside it (a partial
// upload onto a copy of the old content, which is never read whole into
// memory), flushed and renamed. Missing folders inside the root are made.
void putFile(WebServerConnection& conn, const std::string& root, const std::string& path, const std::string& body) {
  const bool existed = platform::pathExists(path);
  const char* range = findRequestHeader(conn, "Content-Range");
  uint64_t first = 0;
  if (range != nullptr && conn.uri.back() != '/') {
    if (const int refused = checkPartialUpload(path, range, body, first); refused != 0) {
      refuseUpload(conn, refused);
      return;
    }
  }
  std::vector<std::string> missing;
  for (std::string folder = platform::parentOf(path); folderHolds(root, folder) && folder != root &&
                                                      !platform::pathExists(folder);
       folder = platform::parentOf(folder))
    missing.push_back(folder);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!platform::makeDirectory(*it).ok()) {
      sendErrorReply(conn, 500, "Internal Server Error", "put_dir(%s): the folder cannot be made", conn.uri.c_str());
      return;
    }
  }
  if (conn.uri.back() == '/') {
    if (!platform::pathExists(path) && !platform::makeDirectory(path).ok()) {
      sendErrorReply(conn, 500, "Internal Server Error", "put_dir(%s): the folder cannot be made", conn.uri.c_str());
      return;
    }
    sendErrorReply(conn, existed ? 200 : 201, existed ? "OK" : "Created", "%s", "");
    return;
  }
  if (platform::statFollowingLinks(path).isDir) {
    sendErrorReply(conn, 500, "Internal Server Error", "fopen(%s): the file cannot be written", conn.uri.c_str());
    return;
  }
  if (range != nullptr) {
    // 87: the file shrank since it was looked at, and the range starts beyond it now.
    if (const uint32_t err = platform::patchFileAtomic(path, first, body, 0644); err != 0) {
      refuseUpload(conn, err == platform::kErrorInvalidParameter ? 416 : 500);
      return;
    }
  } else if (!platform::writeFileAtomic(path, body, 0644).ok()) {
    sendErrorReply(conn, 500, "Internal Server Error", "fopen(%s): the file cannot be written", conn.uri.c_str());
    return;
  }
  if (range != nullptr)
    sendErrorReply(conn, 206, "Partial Content", "%s", "");
  else
    sendErrorReply(conn, existed ? 200 : 201, existed ? "OK" : "Created", "%s", "");
}

void deleteFile(WebServerConnection& conn, const std::string& path) {
  const platform::FileInfo info = platform::statPath(path);
  if (!info.exists || info.isDir) {
    sendErrorReply(conn, 404, "Not Found", "%s", "File not found");
  } else if (!platform::removeFile(path).ok()) {
    sendErrorReply(conn, 500, "Internal Server Error", "remove(%s): the file cannot be removed", conn.uri.c_str());
  } else {
    sendErrorReply(conn, 200, "OK", "%s", "");
  }
}

// PUT and DELETE need a password file and a valid digest answer from it;
// without a file (or one that cannot be read) no answer is ever valid, and
// every attempt gets the challenge.
bool writeAllowed(WebServerConnection& conn) {
  const auto& file = conn.ctx->options[kPutDeletePasswordsFile];
  if (!file || !authorizeFromFile(conn, *file)) {
    askForDigest(conn);
    return false;
  }
  return true;
}

// A folder asked for without its closing '/': the client is sent there.
void redirectToFolder(WebServerConnection& conn) {
  conn.status = 301;
  const std::string asked = conn.uri.substr(0, conn.uri.find('?'));
  connPrintf(conn, "HTTP/1.1 301 Moved Permanently\r\nLocation: %s/\r\nContent-Length: 0\r\n%s\r\n", asked.c_str(),
             kSecurityHeaders);
}

void serveExisting(WebServerConnection& conn, std::string path, platform::FileInfo info, const std::string& uri) {
  if (info.isDir) {
    if (uri.back() != '/') {
      redirectToFolder(conn);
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
  if (matchGlob(conn.ctx->options[kCgiPattern].value_or(""), path) > 0) {
    if (conn.method != "GET" && conn.method != "POST")
      sendErrorReply(conn, 501, "Not Implemented", "Method %s is not implemented", conn.method.c_str());
    return;
  }
  if (matchGlob(conn.ctx->options[kSsiPattern].value_or(""), path) > 0) {
    serveSsiFile(conn, path);
  } else if (clientCopyIsCurrent(conn, info)) {
    sendErrorReply(conn, 304, "Not Modified", "%s", "");
  } else {
    sendOpenedFile(conn, path, "", info);
  }
}

// The folder a URI is looked up in, and the part of the URI that names a
// path there: the replacement of the first url_rewrite_patterns entry
// ("pattern=replacement", comma-separated) whose pattern matches the URI,
// followed by the rest of the URI; else the document root and the URI. The
// path must stay inside that folder (the folder of a replacement that names
// a file).
void rewriteUri(const WebServerContext& ctx, const std::string& uri, std::string& folder, std::string& path) {
  folder = ctx.options[kDocumentRoot].value_or(".");
  path = folder + uri;
  for (const std::string& entry : commaList(ctx.options[kUrlRewritePatterns].value_or(""))) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const int matched = matchGlob(entry.substr(0, equals), uri);
    if (matched <= 0) continue;
    const std::string replacement = entry.substr(equals + 1);
    path = replacement + uri.substr(static_cast<size_t>(matched));
    folder = replacement;
    return;
  }
}

// The script a path names with extra path info after it: cut back at each
// '/' from the end, the first shorter path inside root that matches
// cgi_pattern and is a file. True with path, info and the path info set.
bool splitPathInfo(WebServerConnection& conn, const std::string& root, std::string& path, platform::FileInfo& info) {
  const std::string pattern = conn.ctx->options[kCgiPattern].value_or("");
  for (size_t cut = path.rfind('/'); cut != std::string::npos && cut > 0; cut = path.rfind('/', cut - 1)) {
    const std::string script = path.substr(0, cut);
    if (!folderHolds(root, script)) return false;
    if (matchGlob(pattern, script) <= 0) continue;
    const platform::FileInfo found = platform::statFollowingLinks(script);
    if (!found.exists || found.isDir) continue;
    conn.pathInfo = path.substr(cut);
    path = script;
    info = found;
    return true;
  }
  return false;
}

bool mapUri(const WebServerConnection& conn, const std::string& decodedUri, std::string& root, std::string& path) {
  if (!plainUriPath(decodedUri)) return false;
  std::string folder, named;
  rewriteUri(*conn.ctx, decodedUri, folder, named);
  root = canonicalPath(folder);
  if (!root.empty() && !platform::statFollowingLinks(root).isDir) root = platform::parentOf(root);
  path = canonicalPath(named);
  return !root.empty() && !path.empty() && folderHolds(root, path);
}

}  // namespace

bool mapUriToPath(const WebServerConnection& conn, const std::string& decodedUri, std::string& path) {
  std::string root;
  return mapUri(conn, decodedUri, root, path);
}

void serveGenericRequest(WebServerConnection& conn, const std::string& body) {
  const size_t question = conn.uri.find('?');
  if (question != std::string::npos) conn.queryString = conn.uri.substr(question + 1);
  const std::string uri = decodeUrlText(conn.uri.substr(0, question), false);
  std::string root, path;
  if (conn.uri == "*" || !mapUri(conn, uri, root, path)) {
    sendErrorReply(conn, 403, "Forbidden", "%s", "The path is not served");
    return;
  }
  if (conn.method == "OPTIONS") {
    conn.status = 200;
    connPrintf(conn,
               "HTTP/1.1 200 OK\r\nAllow: GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS\r\nDAV: 1\r\nContent-Length: "
               "0\r\n%s\r\n",
               kSecurityHeaders);
    return;
  }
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
  platform::FileInfo info = platform::statFollowingLinks(path);
  if (!info.exists) splitPathInfo(conn, root, path, info);
  if (!checkAuthorization(conn, path)) {
    askForDigest(conn);
    return;
  }
  if (!info.exists || isHiddenName(*conn.ctx, path)) {
    sendErrorReply(conn, 404, "Not Found", "%s", "File not found");
    return;
  }
  if (conn.method == "CONNECT") {
    sendErrorReply(conn, 501, "Not Implemented", "Method %s is not implemented", conn.method.c_str());
    return;
  }
  if (conn.method == "PROPFIND") {
    if (info.isDir && uri.back() != '/')
      redirectToFolder(conn);
    else
      answerPropfind(conn, path, info);
    return;
  }
  std::string served = path;
  platform::FileInfo servedInfo = info;
  if (info.isDir && uri.back() == '/' && findIndexFile(*conn.ctx, served, servedInfo) &&
      matchGlob(conn.ctx->options[kCgiPattern].value_or(""), served) > 0) {
    runCgiRequest(conn, served, body);
    return;
  }
  if (!info.isDir && matchGlob(conn.ctx->options[kCgiPattern].value_or(""), path) > 0 &&
      (conn.method == "GET" || conn.method == "POST")) {
    runCgiRequest(conn, path, body);
    return;
  }
  serveExisting(conn, path, info, uri);
}

}  // namespace vorn::console
