// The object operations of a winsvc slot: upload, download, delete and the
// login check, each one request of the protocol (winsvc_request.h), and the
// wrappers that try once more when the server no longer reads the argument
// (a new tunnel key) or lost packets.
#include <curl/curl.h>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "engine/foundation/text/text.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/backends/winsvc/winsvc.h"
#include "engine/vaults/backends/winsvc/winsvc_request.h"
#include "platform/errors.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/file_sync.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// The most a download takes: far above any block object or archive the
// engine stores, so that a server sending without end cannot fill the disk.
constexpr uint64_t kDownloadCap = uint64_t{64} << 30;

// The server's texts for an object it does not have and for an argument it
// could not read, sent as the whole body.
constexpr std::string_view kNotFoundText = "Error 404: Not Found\nFile not found";
constexpr std::string_view kBadGetText = "**bad GET URL";
constexpr size_t kBadGetLength = 29;

// "Upload to %s", "Download from %s", "Remote file deletion on %s".
enum class Operation { Upload, Download, Delete };

std::string operationText(const SettingsConfig& config, int slot, Operation op) {
  const std::string name = winsvc_slot_name(config, slot);
  switch (op) {
    case Operation::Upload: return "Upload to " + name;
    case Operation::Download: return "Download from " + name;
    default: return "Remote file deletion on " + name;
  }
}

// A reply without its success text: "**bad" and "Error 577:" are named,
// anything else is a server error logged with the start of the body.
int classify(const SettingsConfig& config, int slot, Operation op, const WinsvcReply& reply, std::string_view body) {
  const int rc = winsvc_classify_reply(body);
  const std::string extract = winsvc_reply_extract(body);
  if (rc == WINSVC_RC_577) logMessage(nullptr, kLogDebug, "Retrying because (%s)", extract.c_str());
  if (rc == WINSVC_RC_SERVER_ERROR)
    logMessage(nullptr, -kLogWarning,
               "%s failed due to server side error, reason [HTTP %ld: %s].  If this problem persists over several "
               "backups then please contact technical support.",
               operationText(config, slot, op).c_str(), reply.httpStatus, extract.c_str());
  return rc;
}

int singleUpload(Settings& s, const std::string& localPath, const std::string& remotePath,
                 const std::string& displayName, int slot, bool force) {
  const platform::FileInfo info = platform::statFollowingLinks(localPath);
  if (!info.exists || !info.isRegular) {
    logMessage(localPath.c_str(), kLogError, "unable to open file [%s] to upload to %s", localPath.c_str(),
               winsvc_slot_name(s.config, slot));
    return static_cast<int>(info.exists ? platform::kErrorAccessDenied : platform::kErrorFileNotFound);
  }
  WinsvcRequest request;
  if (int rc = encrypt_string(s, slot, remotePath, request.path, force); rc != 0) return rc;
  request.kind = WinsvcKind::Upload;
  request.path = "vornput.php?fil=" + request.path;
  request.uploadFile = localPath;
  request.uploadSize = info.size;
  request.okAfterReceiveError = true;
  logMessage(nullptr, kLogDebug, "VORN_WINSVC_UPLOAD() PERFORM src=[%s] remote=[%s]", localPath.c_str(),
             remotePath.c_str());
  WinsvcReply reply;
  winsvc_perform(s, slot, request, reply);
  if (reply.localError != 0) return reply.localError;
  if (reply.curlCode != 0) {
    logMessage(nullptr, -kLogWarning, "%s: upload of block[%s] to remote[%s] failed with CURL_code[%d] reason[%s]",
               winsvc_slot_name(s.config, slot), localPath.c_str(), displayName.c_str(), reply.curlCode,
               reply.errorText.c_str());
    return WINSVC_RC_TRANSPORT;
  }
  if (reply.httpStatus == 200 && reply.seen200) return 0;
  return classify(s.config, slot, Operation::Upload, reply, reply.body);
}

// What a complete download transfer brought: the object, or one of the
// server's refusals.
int checkDownload(const SettingsConfig& config, int slot, const WinsvcReply& reply, const std::string& file,
                  const std::string& displayName) {
  std::string head;
  if (reply.bodyBytes <= 512) (void)platform::readWholeFile(file, head, 512);  // unread, it is no refusal text
  if (reply.httpStatus == 404 || (reply.bodyBytes == kNotFoundText.size() && head == kNotFoundText)) {
    logMessage(nullptr, -kLogWarning, "%s: could not find remote file [%s]", winsvc_slot_name(config, slot),
               displayName.c_str());
    return WINSVC_RC_NOT_FOUND;
  }
  if (reply.bodyBytes == kBadGetLength && head.find(kBadGetText) != std::string::npos) return WINSVC_RC_BAD_URL;
  if (reply.httpStatus != 200) return classify(config, slot, Operation::Download, reply, head);
  if (reply.announcedBytes >= 0 && static_cast<uint64_t>(reply.announcedBytes) != reply.bodyBytes) {
    logMessage(nullptr, -kLogWarning, "%s: download of [%s] brought %llu bytes of the %lld announced",
               winsvc_slot_name(config, slot), displayName.c_str(), static_cast<unsigned long long>(reply.bodyBytes),
               static_cast<long long>(reply.announcedBytes));
    return WINSVC_RC_TRANSPORT;
  }
  return 0;
}

// The object arrives in a file beside the target and replaces it only when
// the reply was a complete 200 reply; nothing else is ever left under the
// target's name.
int singleDownload(Settings& s, const std::string& localPath, const std::string& remotePath,
                   const std::string& displayName, int slot, bool force) {
  WinsvcRequest request;
  if (int rc = encrypt_string(s, slot, remotePath, request.path, force); rc != 0) return rc;
  request.kind = WinsvcKind::Download;
  request.path = "vornget.php?fil=" + request.path;
  request.replyFile = platform::tempPathBeside(localPath);
  request.replyCap = kDownloadCap;
  WinsvcReply reply;
  winsvc_perform(s, slot, request, reply);
  int rc = reply.localError;
  if (rc == 0 && reply.curlCode != 0) {
    logMessage(nullptr, -kLogWarning, "%s: download of block[%s] from remote[%s] failed with CURL_code[%d] reason[%s]",
               winsvc_slot_name(s.config, slot), localPath.c_str(), displayName.c_str(), reply.curlCode,
               reply.errorText.c_str());
    rc = WINSVC_RC_TRANSPORT;
  }
  if (rc == 0) rc = checkDownload(s.config, slot, reply, request.replyFile, displayName);
  if (rc == 0 && reply.bodyBytes == 0) {  // an empty object: no chunk made the file
    platform::FileHandle empty;
    rc = static_cast<int>(empty.open(request.replyFile, platform::OpenMode::kCreateAlways));
    if (rc == 0) rc = static_cast<int>(empty.close());
  }
  if (rc == 0) rc = static_cast<int>(platform::renamePath(request.replyFile, localPath).code);
  if (rc != 0) removeOwnFile(request.replyFile);  // a part-written download
  return rc;
}

int singleDelete(Settings& s, const std::string& remotePath, int slot, bool force) {
  WinsvcRequest request;
  if (int rc = encrypt_string(s, slot, remotePath, request.path, force); rc != 0) return rc;
  request.kind = WinsvcKind::Delete;
  request.method = "DELETE";
  request.path = "vorndel.php?fil=" + request.path;
  WinsvcReply reply;
  winsvc_perform(s, slot, request, reply);
  if (reply.localError != 0) return reply.localError;
  if (reply.curlCode != 0) {
    logMessage(nullptr, -kLogWarning, "%s: cannot delete file [%s] because libcurl %d", winsvc_slot_name(s.config, slot),
               remotePath.c_str(), reply.curlCode);
    return reply.curlCode;
  }
  if (reply.httpStatus == 200 && startsWithNoCase(reply.body, "OK")) return 0;
  return classify(s.config, slot, Operation::Delete, reply, reply.body);
}

// The retry of every object operation: a changed tunnel key gets a new key,
// a loss of packets one more try (the upload with a new key as well).
template <typename Single>
int withRetry(const SettingsConfig& config, int slot, Operation op, Single single) {
  const std::string what = operationText(config, slot, op);
  const char* text = what.c_str();
  int rc = single(false);
  if (rc == WINSVC_RC_BAD_URL) {
    logMessage(nullptr, -kLogWarning, "%s failed, reason [encryption key changed], retrying...", text);
    rc = single(true);
    if (rc == WINSVC_RC_BAD_URL)
      logMessage(nullptr, -kLogWarning,
                 "%s failed, reason [garbled URL or encryption problem].  If this problem persists over several "
                 "backups then please contact technical support.",
                 text);
  } else if (rc == WINSVC_RC_577) {
    logMessage(nullptr, -kLogWarning, "%s failed, reason [577 - loss of packets?], retrying...", text);
    rc = single(op == Operation::Upload);
    if (rc == WINSVC_RC_577)
      logMessage(nullptr, -kLogWarning,
                 "%s failed, reason [577 - loss of packets?].  If this problem persists over several backups then "
                 "please contact technical support.",
                 text);
  }
  return rc;
}

}  // namespace

int winsvc_upload(Settings& settings, const std::string& localPath, const std::string& remotePath,
                  const std::string& displayName, int slot) {
  return withRetry(settings.config, slot, Operation::Upload,
                   [&](bool force) { return singleUpload(settings, localPath, remotePath, displayName, slot, force); });
}

int winsvc_download(Settings& settings, const std::string& localPath, const std::string& remotePath,
                    const std::string& displayName, int slot) {
  return withRetry(settings.config, slot, Operation::Download, [&](bool force) {
    return singleDownload(settings, localPath, remotePath, displayName, slot, force);
  });
}

int winsvc_delete(Settings& settings, const std::string& remotePath, int slot) {
  return withRetry(settings.config, slot, Operation::Delete,
                   [&](bool force) { return singleDelete(settings, remotePath, slot, force); });
}

int winsvc_credentials(Settings& settings, int slot) {
  WinsvcRequest request;
  request.kind = WinsvcKind::Login;
  request.path = "vornauth";
  WinsvcReply reply;
  winsvc_perform(settings, slot, request, reply);
  const char* name = winsvc_slot_name(settings.config, slot);
  if (reply.localError != 0) return reply.localError;
  if (reply.curlCode != 0) {
    logMessage(nullptr, -kLogWarning, "Cannot login to %s, %s [%d]", name, reply.errorText.c_str(), reply.curlCode);
    return reply.curlCode;
  }
  if (reply.httpStatus == 200 && startsWithNoCase(reply.body, "OK")) return 0;
  logMessage(nullptr, kLogDebug, "Login returned {HTTP %ld: %s}", reply.httpStatus,
             winsvc_reply_extract(reply.body).c_str());
  logMessage(nullptr, -kLogWarning, "Cannot login to %s, %s", name, curl_easy_strerror(CURLE_LOGIN_DENIED));
  return WINSVC_RC_LOGIN_DENIED;
}

}  // namespace vorn
