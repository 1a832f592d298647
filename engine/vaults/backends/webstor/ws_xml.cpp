// SAX parsing of the XML replies. The parser never loads a DTD, never
// substitutes entities and never touches the network: the handler block has
// only the element and text handlers, and the parser runs with
// XML_PARSE_NONET. A reply that is not a whole, well-formed document fails
// its request; nothing read before the fault counts.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/text/text.h"
#include "engine/vaults/backends/webstor/ws_internal.h"

namespace vorn::webstor {

namespace {

// An entry's index is its XE_ value, and lookupXmlElement searches by halving, so the names must
// stay in byte order and in step with the enum. "ETag" stands before "Error" because 'T' sorts
// before 'r'.
constexpr std::array<std::string_view, XE_Unknown> kElementNames = {
    "Bucket",  "Code",        "CommonPrefixes", "Contents", "CreationDate", "ETag",     "Error",
    "HostId",  "IsTruncated", "Key",            "LastModified", "Message",  "Name",     "NextMarker",
    "Prefix",  "RequestId",   "Size",           "Upload",   "UploadId",
};

// Text of one element beyond this is not a reply of an S3 service.
constexpr size_t kMaxElementText = 1 << 20;

// The first error recorded stays the request's error. Stopping the parser ends the parse early;
// handlers that still run return at once on pendingError.
void failParse(WsRequest& r) {
  if (!r.pendingError) recordError(r, "Cannot parse the response.");
  if (r.parser) xmlStopParser(r.parser.get());
}

void keepErrorDetail(WsRequest& r) {
  // The closing element is still on the stack here, so depth 2 means a direct child of the root;
  // deeper elements of the same name are passed over.
  if (r.depth != 2 || r.elementStack[0] != XE_Error) return;
  switch (r.current()) {
    case XE_Code: r.reply.errorCode = r.text; break;
    case XE_HostId: r.reply.errorHostId = r.text; break;
    case XE_Message: r.reply.errorMessage = r.text; break;
    case XE_RequestId: r.reply.requestId = r.text; break;
    default: break;
  }
  // An Error document is a failure whatever the status line said.
  if (r.reply.kind == ReplyNotFound || r.reply.kind == ReplyHttpError || r.reply.kind == ReplySuccess)
    r.reply.kind = ReplyFailureWithDetails;
}

void saxStartElement(void* user, const xmlChar* localName, const xmlChar*, const xmlChar*, int, const xmlChar**,
                     int, int, const xmlChar**) {
  auto& r = *static_cast<WsRequest*>(user);
  if (r.pendingError) return;
  // An exception must not unwind through libxml2's C frames, so each handler turns it into a
  // failed parse.
  try {
    // Checked before the push, since elementStack has no slot at index kMaxDepth.
    if (r.depth == WsRequest::kMaxDepth) return failParse(r);
    int32_t id = lookupXmlElement(reinterpret_cast<const char*>(localName));
    // The depth counts the element just opened: the root sits at index 0 and is seen at depth 1.
    r.elementStack[r.depth++] = id;
    if (r.depth == 1) {
      r.root = id;
      r.sawRoot = true;
    }
    // Cleared at every start and end tag, so at its end a leaf element has just its own text,
    // without blanks from between the tags.
    r.text.clear();
    if (!r.onStartElement()) failParse(r);
  } catch (...) {
    logCaughtException("the parse of a reply element");
    failParse(r);
  }
}

void saxEndElement(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto& r = *static_cast<WsRequest*>(user);
  if (r.pendingError) return;
  try {
    if (r.depth == 0) return failParse(r);
    // Both this and onEndElement read the stack and the text of the closing element, so the pop
    // and the clearing come after them.
    keepErrorDetail(r);
    if (!r.onEndElement()) return failParse(r);
    --r.depth;
    r.text.clear();
  } catch (...) {
    logCaughtException("the parse of a reply element's end");
    failParse(r);
  }
}

// libxml2 may deliver one element's text in several calls, hence the append and a limit on the
// running total.
void saxCharacters(void* user, const xmlChar* text, int length) {
  auto& r = *static_cast<WsRequest*>(user);
  if (r.pendingError) return;
  if (r.text.size() + static_cast<size_t>(length) > kMaxElementText) return failParse(r);
  try {
    r.text.append(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
  } catch (...) {
    logCaughtException("the parse of a reply's text");
    failParse(r);
  }
}

void saxSilentError(void*, xmlErrorPtr) {}

// The result tells whether the text is a boolean at all; the boolean itself goes to value. For
// blank text, find_last_not_of gives npos, which plus 1 wraps to 0, so the text becomes empty and
// is refused.
bool isTrueText(std::string_view text, bool& value) {
  text = text.substr(std::min(text.find_first_not_of(" \t\r\n"), text.size()));
  text = text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
  if (iequalsAscii(text, "true")) value = true;
  else if (iequalsAscii(text, "false")) value = false;
  else return false;
  return true;
}

// The whole text must be one number: "12" passes, while "", "12 ", "-1" and a number beyond 64
// signed bits fail.
bool readSize(const std::string& text, int64_t& size) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  return ec == std::errc() && end == text.data() + text.size() && size >= 0;
}

std::string withoutQuotes(std::string text) {
  if (!text.empty() && text.front() == '"') text.erase(0, 1);
  if (!text.empty() && text.back() == '"') text.pop_back();
  return text;
}

}  // namespace

// xmlFreeParserCtxt leaves the document alone, so it is freed first, while the context can still
// be read.
void ParserDeleter::operator()(xmlParserCtxt* p) const {
  if (p->myDoc) xmlFreeDoc(p->myDoc);
  xmlFreeParserCtxt(p);
}

int32_t lookupXmlElement(std::string_view name) {
  auto it = std::lower_bound(kElementNames.begin(), kElementNames.end(), name);
  if (it == kElementNames.end() || *it != name) return XE_Unknown;
  return static_cast<int32_t>(it - kElementNames.begin());
}

void initSaxHandler(xmlSAXHandler& sax) {
  std::memset(&sax, 0, sizeof sax);
  // Without this mark libxml2 ignores the namespace-aware element handlers and serror.
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = saxStartElement;
  sax.endElementNs = saxEndElement;
  sax.characters = saxCharacters;
  sax.serror = saxSilentError;
}

bool feedXml(WsRequest& r, const char* data, size_t size) {
  if (r.pendingError) return false;
  if (!r.parser) {
    // The kind is tested just until a parser exists. An Error document changes the kind midway,
    // and its remaining chunks must still be parsed. A body of another kind is dropped and counts
    // as success.
    if (r.reply.kind != ReplySuccess && r.reply.kind != ReplyNotFound && r.reply.kind != ReplyHttpError)
      return true;
    // The handlers get the request's address, so the request must not move while the parser lives.
    r.parser.reset(xmlCreatePushParserCtxt(&r.sax, &r, nullptr, 0, nullptr));
    if (!r.parser) throw std::bad_alloc();
    xmlCtxtUseOptions(r.parser.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  }
  while (size > 0) {
    // xmlParseChunk takes an int length; a block of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
    int piece = static_cast<int>(std::min<size_t>(size, 1 << 30));
    xmlParseChunk(r.parser.get(), data, piece, 0);
    if (!r.parser->wellFormed || r.pendingError) {
      failParse(r);
      return false;
    }
    data += piece;
    size -= static_cast<size_t>(piece);
  }
  return true;
}

// Needs the parser that feedXml creates. The closing call tells libxml2 that no more data follows,
// which exposes a document cut short.
bool finishXml(WsRequest& r) {
  xmlParseChunk(r.parser.get(), nullptr, 0, 1);
  if (!r.parser->wellFormed || r.pendingError || r.depth != 0 || !r.sawRoot) {
    failParse(r);
    return false;
  }
  return true;
}

bool WsListBucketsRequest::onStartElement() {
  // Emptied at the start tag so that a field missing from this bucket doesn't keep the previous
  // one's value.
  if ((depth == 3 || depth == 4) && current() == XE_Bucket) bucket = WsListedBucket{};
  return true;
}

bool WsListBucketsRequest::onEndElement() {
  if (depth <= 2) return true;
  if (current() == XE_CreationDate) bucket.creationDate = text;
  else if (current() == XE_Name) bucket.name = text;
  else if ((depth == 3 || depth == 4) && current() == XE_Bucket) buckets.push_back(bucket);
  return true;
}

// Tells whether the current element is one whole entry. Under Walrus each Prefix inside
// CommonPrefixes is an entry of its own, so one CommonPrefixes can yield several; elsewhere the
// CommonPrefixes element is the entry.
bool WsListObjectsRequest::atEntry() const {
  if (storageType != WST_WALRUS)
    return depth == 2 && (current() == XE_Contents || current() == XE_CommonPrefixes);
  return (depth == 3 && current() == XE_Contents) ||
         (depth == 4 && current() == XE_Prefix && parent() == XE_CommonPrefixes);
}

bool WsListObjectsRequest::onStartElement() {
  if (atEntry()) object = WsObject{};
  return true;
}

bool WsListObjectsRequest::onEndElement() {
  if (depth <= 1) return true;
  // Fields are stored before the atEntry test because a Walrus Prefix both names its entry and
  // completes it in the same call.
  switch (current()) {
    case XE_ETag: object.eTag = withoutQuotes(text); break;
    case XE_IsTruncated:
      if (!isTrueText(text, reply.isTruncated)) return false;
      break;
    case XE_Key: object.key = text; break;
    case XE_LastModified: object.lastModified = text; break;
    case XE_NextMarker: nextMarker = text; break;
    case XE_Prefix:
      if (parent() == XE_CommonPrefixes) {
        // Walrus prefixes are joined to the listing's own: "a/" and "b/" give "a/b/". This relies
        // on the listing's Prefix arriving before the CommonPrefixes.
        object.key = (storageType == WST_WALRUS ? listingPrefix : std::string()) + text;
        object.isDir = true;
      } else if (storageType == WST_WALRUS) {
        listingPrefix = text;
      }
      break;
    case XE_Size:
      if (!readSize(text, object.size)) return false;
      break;
    default: break;
  }
  if (!atEntry()) return true;
  // Directories count here too, and the key is noted before onObject can refuse the entry; a
  // refusal fails the parse.
  lastKey = object.key;
  return objects.onObject(object);
}

}  // namespace vorn::webstor
