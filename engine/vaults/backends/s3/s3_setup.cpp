// What every operation of an S3 slot shares: the service and region of its
// host, its bucket name, its webstor connection settings, its per-thread
// clients and its one-time set-up that finds or creates the bucket.
//
// The driver's state lives for the run (run.s3), one record per slot. A
// record belongs to the slot's identity (program folder, base name, host,
// port, account and secret, kept only as a digest): when a settings read
// gives the slot another identity, the record and the slot's clients start
// afresh, so a slot never works with another account's bucket or client.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "engine/foundation/config/program_files.h"
#include "engine/foundation/config/summaries.h"
#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/vaults/backends/s3/s3_vault.h"
#include "engine/vaults/core/vault_backend.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr int kClientThreads = 32;

constexpr std::string_view kAmazonDomain = "amazonaws.com";
constexpr std::string_view kAmazonGlobal = kS3GlobalHost;
constexpr std::string_view kWasabiDomain = "wasabisys.com";
constexpr std::string_view kWasabiGlobal = "s3.wasabisys.com";
constexpr std::string_view kBackblazeDomain = "backblazeb2.com";
constexpr std::string_view kBackblazeGlobal = "s3.backblazeb2.com";
constexpr std::string_view kGoogleDomain = "googleapis.com";
constexpr std::string_view kGoogleStorage = "storage.googleapis.com";

struct SlotState {
  std::string identity;  // digest of what the slot is; empty: never seen
  bool needsCredentials = true;
  int setupFailure = 0;  // the failed set-up of this run; 0: none
  char separator = '_';
  std::string bucket;  // adopted hyphen name; empty: the name by separator
  int encodeKeys = -1;  // the key-encoding mark; -1: not decided yet
};

struct ClientEntry {
  std::shared_ptr<s3::S3Client> client;
  int32_t cap = 0;
};

}  // namespace

// The run's S3 state. clientLock: the slot records, the clients.
// credentialsLock: one set-up at a time, waits included.
struct S3Session {
  std::mutex clientLock;
  std::mutex credentialsLock;
  std::array<SlotState, kVaultSlots> slotStates;
  std::array<std::array<ClientEntry, kClientThreads>, kVaultSlots> clients;
};

namespace {

S3Session& s3Session(const RunState& run) {
  std::call_once(run.s3Made, [&run] { run.s3 = std::make_shared<S3Session>(); });
  return *run.s3;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool begins(std::string_view text, std::string_view part) { return text.substr(0, part.size()) == part; }

std::string label(std::string_view text, size_t from) {
  const size_t dot = text.find('.', from);
  return std::string(text.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
}

// The deciphered texts of a slot, wiped when they go.
struct SlotSecrets {
  std::string host, account, password;
  SlotSecrets(const Settings& s, int slot)
      : host(decipherSecretText(s.config, s.secrets.rhostfqdn[static_cast<size_t>(slot)])),
        account(decipherSecretText(s.config, s.secrets.raccount[static_cast<size_t>(slot)])),
        password(decipherSecretText(s.config, s.secrets.rpass[static_cast<size_t>(slot)])) {}
  ~SlotSecrets() {
    secureWipe(host);
    secureWipe(account);
    secureWipe(password);
  }
};

std::string identityOf(const Settings& s, int slot) {
  SlotSecrets secrets(s, slot);
  std::string text = s.config.path + '\n' + s.config.baseName + '\n' + secrets.host + '\n' + secrets.account + '\n' +
                     secrets.password + '\n' + std::to_string(s.config.rdataport[static_cast<size_t>(slot)]);
  Digest digest{};
  const int rc = sha256DigestLong(text.data(), text.size(), digest);
  secureWipe(text);
  // Without a digest the slot is taken for a new one every time: never for
  // one it might not be. Process-wide: a number is never given twice.
  static std::atomic<uint64_t> unknown{0};
  return rc == 1 ? digestToHex(digest) : "?" + std::to_string(unknown++);
}

// The slot's record, started afresh (clients dropped) for a new identity.
// Called under the session's clientLock.
SlotState& slotStateLocked(S3Session& session, const Settings& s, int slot) {
  SlotState& state = session.slotStates[static_cast<size_t>(slot)];
  std::string identity = identityOf(s, slot);
  if (state.identity != identity) {
    state = SlotState{};
    state.identity = std::move(identity);
    for (ClientEntry& entry : session.clients[static_cast<size_t>(slot)]) entry = ClientEntry{};
  }
  return state;
}

// Bucket names: at most 63 characters, lower case, and never "goog", which
// some services refuse in a bucket name.
std::string bucketText(std::string text) {
  if (text.size() > 63) text.resize(63);
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (size_t at = text.find("goog"); at != std::string::npos; at = text.find("goog")) text.replace(at, 4, "g--g");
  return text;
}

std::string legacyBucketName(const std::string& baseName, char separator) {
  std::string name = std::string("vorn") + separator;
  for (char ch : baseName)
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-') name += ch;
  return bucketText(name);
}

std::string hyphenBucketName(const std::string& baseName) { return bucketText("vorn-" + baseName); }

const char* slotName(const Settings& s, int slot) { return s.config.rname[static_cast<size_t>(slot)].c_str(); }

// The host a request goes to: the Amazon global endpoint for an empty host,
// "s3-" spelled "s3.", the Google storage host without its region label.
std::string requestHost(std::string host) {
  if (host.empty()) return std::string(kAmazonGlobal);
  if (begins(host, "s3-")) host[2] = '.';
  const std::string labelled = "." + std::string(kGoogleStorage);
  if (contains(host, labelled)) host.erase(0, host.find('.') + 1);
  return host;
}

// The request style of the host. Hosts of no known service take plain
// path-style S3 requests: the nested Walrus layout would never reach them.
int32_t storageTypeOf(std::string_view host) {
  auto dotted = [&](std::string_view domain) { return contains(host, "." + std::string(domain)); };
  if (host.empty() || contains(host, kAmazonDomain)) return webstor::WST_AMAZON_S3;
  if (dotted(kGoogleDomain)) return webstor::WST_GOOGLE;
  if (dotted(kWasabiDomain)) return webstor::WST_WASABI;
  if (dotted(kBackblazeDomain)) return webstor::WST_BACKBLAZE;
  return webstor::WST_AMAZON_S3;
}

std::string portText(const Settings& s, int slot) {
  const uint16_t port = s.config.rdataport[static_cast<size_t>(slot)];
  return port == 0 ? std::string() : std::to_string(port);
}

// The program folder's CA bundle; while there is none, the system's.
std::string caFileOf(const SettingsConfig& config) {
  const std::string bundle = caBundlePath(config);
  return platform::pathExists(bundle) ? bundle : std::string();
}

enum class Found { Legacy, Hyphen, Neither };

Found findBucket(const Settings& s, int slot, const std::vector<webstor::WsListedBucket>& buckets,
                 const std::string& legacy, const std::string& hyphen) {
  logMessage(nullptr, kLogDebug, "%s: look for A (%s)", slotName(s, slot), legacy.c_str());
  logMessage(nullptr, kLogDebug, "%s: look for B (%s)", slotName(s, slot), hyphen.c_str());
  for (const webstor::WsListedBucket& bucket : buckets) {
    logMessage(nullptr, kLogDebug, "%s: comparing to (%s)", slotName(s, slot), bucket.name.c_str());
    if (bucket.name == legacy) return Found::Legacy;
    if (bucket.name == hyphen) return Found::Hyphen;
  }
  return Found::Neither;
}

// From now on the slot works with the hyphen name.
void adoptHyphenName(const Settings& s, int slot) {
  S3Session& session = s3Session(s.run);
  std::lock_guard<std::mutex> hold(session.clientLock);
  SlotState& state = slotStateLocked(session, s, slot);
  state.separator = '-';
  state.bucket = hyphenBucketName(s.config.baseName);
}

// What a bucket listing found: 0 when the slot's bucket is there; 1 when it
// is to be created (the hyphen name is adopted either way).
int adoptListedBucket(const Settings& s, int slot, const std::vector<webstor::WsListedBucket>& buckets) {
  const char* name = slotName(s, slot);
  const std::string hyphen = hyphenBucketName(s.config.baseName);
  logMessage(nullptr, kLogDebug, "%s: begin iteratebucket(%s)", name, hyphen.c_str());
  switch (findBucket(s, slot, buckets, legacyBucketName(s.config.baseName, '_'), hyphen)) {
    case Found::Legacy:
      logMessage(nullptr, kLogDebug, "%s: proceeding createbucket-found(%s)", name, hyphen.c_str());
      return 0;
    case Found::Hyphen:
      logMessage(nullptr, kLogDebug, "%s: proceeding createbucket-found-alternative(%s)", name, hyphen.c_str());
      adoptHyphenName(s, slot);
      return 0;
    case Found::Neither:
      break;
  }
  logMessage(nullptr, kLogDebug, "%s: proceeding createbucket-neither-found(%s)", name, hyphen.c_str());
  adoptHyphenName(s, slot);
  return 1;
}

void resetSeparator(const Settings& s, int slot) {
  S3Session& session = s3Session(s.run);
  std::lock_guard<std::mutex> hold(session.clientLock);
  SlotState& state = slotStateLocked(session, s, slot);
  state.separator = '_';
  state.bucket.clear();
}

// The text of how far the computer's clock is from the server's.
std::string clockDifference(int64_t aheadSeconds) {
  if (aheadSeconds == 0) return "more than the service allows";
  const double seconds = static_cast<double>(aheadSeconds < 0 ? -aheadSeconds : aheadSeconds);
  return formatDuration(seconds) + (aheadSeconds > 0 ? " (the computer's clock is ahead)" : " (the computer's clock is behind)");
}

// Names why the set-up of the slot failed at the step, and gives its result:
// VAULT_RC_LOGIN_DENIED for a refused account or secret key alone; a network
// failure (libcurl's words), a clock the service will not take and any other
// failure are named as what they are and stay -1.
int setupFailure(const Settings& s, int slot, const s3::S3Error& error, const char* step) {
  const char* name = slotName(s, slot);
  switch (error.type) {
    case s3::S3ErrorType::NetworkConnection:
      logMessage(nullptr, kLogError, "%s: a network failure stopped the request to %s: %s", name, step,
                 error.message.c_str());
      return -1;
    case s3::S3ErrorType::ClockSkew:
      logMessage(nullptr, kLogError,
                 "%s: the S3 service refused the request to %s because the computer's clock differs from the "
                 "server's by %s; set the computer's clock right (%s)",
                 name, step, clockDifference(error.clockAheadSeconds).c_str(), error.exceptionName.c_str());
      return -1;
    case s3::S3ErrorType::AccessDenied:
      logMessage(nullptr, kLogError, "%s: the S3 service refused the account or secret key to %s: %s: %s", name,
                 step, error.exceptionName.c_str(), error.message.c_str());
      return VAULT_RC_LOGIN_DENIED;
    default:
      logMessage(nullptr, kLogError, "%s: Error trying to %s: %s: %s", name, step, error.exceptionName.c_str(),
                 error.message.c_str());
      return -1;
  }
}

// Repeats a client request under the retry rule while the budget lasts and
// the run is not stopped. True when it got through.
template <typename Request>
bool withRetries(Settings& s, int slot, int& budget, s3::S3Error& error, const char* retryText, Request request) {
  bool retried = false;
  while (!request(error)) {
    if (!s3_should_retry(error, retried, budget) || s.run.fatalFlag.load() != 0) return false;
    s3_pause(s);
    --budget;
    retried = true;
    logMessage(nullptr, -kLogDebug, retryText, slotName(s, slot), error.message.c_str());
  }
  return true;
}

// The set-up through the slot's S3 client. Only the slot passed in is set up,
// with its own client: another slot's account never creates its bucket.
int credentialsV2(Settings& s, int thread, int slot, int budget) {
  const char* name = slotName(s, slot);
  logMessage(nullptr, kLogDebug, "%s: begin createClient(%d)", name, thread);
  bool ok = false;
  std::shared_ptr<s3::S3Client> client = createClient(s, thread, slot, ok);
  logMessage(nullptr, kLogDebug, "%s: end createClient(%d", name, thread);
  if (!client) {
    logMessage(nullptr, kLogError, "Unable to initialize cloud storage %s.", name);
    return -1;
  }
  resetSeparator(s, slot);
  const std::string hyphen = hyphenBucketName(s.config.baseName);
  logMessage(nullptr, kLogDebug, "%s: begin createbucket(%s)", name, hyphen.c_str());
  std::vector<webstor::WsListedBucket> buckets;
  s3::S3Error error;
  const bool listed = withRetries(s, slot, budget, error, "%s: Retryable error encountered in s3_credentials reason[%s]",
                                  [&](s3::S3Error& e) {
                                    buckets.clear();
                                    return client->ListBuckets(buckets, e);
                                  });
  logMessage(nullptr, kLogDebug, "%s: end listbucket(%s)", name, hyphen.c_str());
  if (!listed) return setupFailure(s, slot, error, "list buckets");
  if (adoptListedBucket(s, slot, buckets) == 0) return 0;
  logMessage(nullptr, kLogDebug, "%s: perform createbucket(%s)", name, hyphen.c_str());
  const bool created =
      withRetries(s, slot, budget, error, "%s: Retryable error encountered in rying to create new bucket, reason[%s]",
                  [&](s3::S3Error& e) { return client->CreateBucket(hyphen, e); });
  logMessage(nullptr, kLogDebug, "%s: returned from createbucket(%s)", name, hyphen.c_str());
  // Without its bucket the slot cannot hold anything: not ready.
  if (!created) return setupFailure(s, slot, error, "create new bucket");
  logMessage(nullptr, kLogDebug, "%s: end createbucket()", name);
  return 0;
}

int credentialsWs(Settings& s, int slot) {
  const char* name = slotName(s, slot);
  std::unique_ptr<webstor::WsConnection> held;
  const char* step = "connect";
  try {
    held = std::make_unique<webstor::WsConnection>(s3_connection_ws(s, slot));
    webstor::WsConnection& connection = *held;
    step = "list buckets";
    logMessage(nullptr, kLogDebug, "Bucket region[%s]", connection.region().c_str());
    logMessage(nullptr, kLogDebug, "Bucket host[%s]", connection.baseUrl().c_str());
    resetSeparator(s, slot);
    const std::string hyphen = hyphenBucketName(s.config.baseName);
    logMessage(nullptr, kLogDebug, "%s: begin createbucket(%s)", name, hyphen.c_str());
    std::vector<webstor::WsListedBucket> buckets;
    connection.listAllBuckets(buckets);
    if (adoptListedBucket(s, slot, buckets) != 0) {
      logMessage(nullptr, kLogDebug, "%s: perform createbucket(%s)", name, hyphen.c_str());
      step = "create new bucket";
      connection.createBucket(hyphen);
      logMessage(nullptr, kLogDebug, "%s: returned from createbucket(%s)", name, hyphen.c_str());
    }
    logMessage(nullptr, kLogDebug, "%s: end createbucket()", name);
    return 0;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    logMessage(nullptr, kLogDebug, "%s: TRAP s3_credentials(%d)", name, slot);
    if (!held) {
      logMessage(nullptr, kLogError, "%s: %s", name, e.what());
      return platform::code(platform::Result::Exception);
    }
    return setupFailure(s, slot, s3::s3_error_of(held->lastReplyError(), e.what()), step);
  }
}

std::chrono::milliseconds pauseFromEnvironment() {
  const char* text = std::getenv("VORN_S3_RETRY_PAUSE_MS");
  if (text == nullptr || *text == '\0') return std::chrono::milliseconds(5000);
  return std::chrono::milliseconds(std::clamp(std::atol(text), 0L, 5000L));
}

// Process-wide: the environment's pause (or a test program's) holds for
// every run of the process.
std::atomic<int64_t> retryPauseMs{-1};

}  // namespace

S3Provider s3_provider_region(const Settings& settings, int slot, std::string& region) {
  region.clear();
  std::string host = decipherSecretText(settings.config, settings.secrets.rhostfqdn[static_cast<size_t>(slot)]);
  if (host.empty()) host = kAmazonGlobal;
  const bool dot = contains(host, ".");
  S3Provider provider = S3P_OTHER;
  if (dot && contains(host, kAmazonDomain)) {
    provider = S3P_AMAZON;
    if (begins(host, "s3-external-1") || begins(host, kAmazonGlobal)) region = "us-east-1";
    else if (begins(host, "s3.") || begins(host, "s3-")) region = label(host, 3);
  }
  if (dot && contains(host, kWasabiDomain)) {
    provider = S3P_WASABI;
    if (begins(host, "s3.")) region = begins(host, kWasabiGlobal) ? "us-east-1" : label(host, 3);
  }
  if (dot && contains(host, kBackblazeDomain)) {
    provider = S3P_BACKBLAZE;
    if (begins(host, "s3.")) region = begins(host, kBackblazeGlobal) ? "us-west-001" : label(host, 3);
  }
  if (contains(host, kGoogleStorage)) {
    provider = S3P_GOOGLE;
    region = contains(host, "." + std::string(kGoogleStorage)) ? label(host, 0) : "us";
  }
  secureWipe(host);
  return provider;
}

S3Provider s3_provider(const Settings& settings, int slot) {
  std::string region;
  return s3_provider_region(settings, slot, region);
}

std::string s3_bucket_name(const Settings& settings, int slot) {
  S3Session& session = s3Session(settings.run);
  std::lock_guard<std::mutex> hold(session.clientLock);
  const SlotState& state = slotStateLocked(session, settings, slot);
  return state.bucket.empty() ? legacyBucketName(settings.config.baseName, state.separator) : state.bucket;
}

bool s3_encode_keys(const Settings& settings, int slot) {
  if (slot < 1 || slot >= kVaultSlots) return false;
  S3Session& session = s3Session(settings.run);
  std::lock_guard<std::mutex> hold(session.clientLock);
  SlotState& state = slotStateLocked(session, settings, slot);
  if (state.encodeKeys < 0) state.encodeKeys = s3_names_need_encoding(settings.config) ? 1 : 0;
  return state.encodeKeys == 1;
}

webstor::WsConnectionConfig s3_connection_ws(const Settings& settings, int slot) {
  SlotSecrets secrets(settings, slot);
  webstor::WsConnectionConfig c;
  c.accessKeyId = secrets.account;
  c.secretAccessKey = secrets.password;
  const std::string labelled = "." + std::string(kGoogleStorage);
  if (contains(secrets.host, labelled)) {
    c.region = label(secrets.host, 0);
    c.host = secrets.host.substr(secrets.host.find('.') + 1);
  } else {
    c.host = secrets.host;
  }
  c.storageType = storageTypeOf(secrets.host);
  c.port = portText(settings, slot);
  c.caFile = caFileOf(settings.config);
  c.stop = &settings.run.cancelFlag;
  return c;
}

std::shared_ptr<s3::S3Client> createClient(Settings& settings, int thread, int slot, bool& ok) {
  ok = false;
  if (thread < 0 || thread >= kClientThreads || slot < 1 || slot >= kVaultSlots) return nullptr;
  const int32_t cap = settings.run.uploadThrottle.load();
  S3Session& session = s3Session(settings.run);
  {
    std::lock_guard<std::mutex> hold(session.clientLock);
    slotStateLocked(session, settings, slot);
    ClientEntry& entry = session.clients[static_cast<size_t>(slot)][static_cast<size_t>(thread)];
    // The table is the run's: its clients break their requests off by this
    // run's stop flag.
    if (entry.client && entry.cap == cap) {
      ok = true;
      return entry.client;
    }
    if (entry.client)
      logMessage(nullptr, -kLogDebug,
                 "createClient: We think there is a change in throttling so need to regenerate a new client below - "
                 "thread: %d",
                 thread);
  }
  try {
    SlotSecrets secrets(settings, slot);
    s3::AWSCredentials credentials{secrets.account, secrets.password};
    s3::ClientConfiguration configuration;
    s3_provider_region(settings, slot, configuration.region);
    configuration.endpointOverride = requestHost(secrets.host);
    configuration.storageType = storageTypeOf(secrets.host);
    configuration.port = portText(settings, slot);
    configuration.caFile = caFileOf(settings.config);
    configuration.stop = &settings.run.cancelFlag;
    if (cap > 0) {
      configuration.writeRateLimiter = std::make_shared<s3::RateLimiter>(s3::RateLimiter{int64_t{cap} * 1024});
      logMessage(nullptr, kLogDebug, "createClient() setting upload limit to %lld bytes per second",
                 static_cast<long long>(configuration.writeRateLimiter->bytesPerSecond));
    } else {
      logMessage(nullptr, kLogDebug, "createClient() uncapped upload");
    }
    auto client = std::make_shared<s3::S3Client>(credentials, configuration);
    std::lock_guard<std::mutex> hold(session.clientLock);
    slotStateLocked(session, settings, slot);
    // The table drops its reference to an older client; whoever still uses
    // that one keeps it alive until done.
    session.clients[static_cast<size_t>(slot)][static_cast<size_t>(thread)] = ClientEntry{client, cap};
    ok = true;
    return client;
  } catch (const std::exception& e) {
    logMessage(nullptr, kLogError, "%s: TRAP createClient(%d)", slotName(settings, slot), slot);
    return nullptr;
  }
}

bool s3_slot_configured(const Settings& settings, int slot) {
  if (slot < 1 || slot >= kVaultSlots) return false;
  SlotSecrets secrets(settings, slot);
  return !secrets.account.empty() && !secrets.password.empty();
}

int s3_credentials(Settings& settings, int thread, int slot, int retryBudget) {
  if (!s3_slot_configured(settings, slot)) {
    logMessage(nullptr, kLogError, "%s: no account or secret key is set for this S3 vault",
               slot >= 0 && slot < kVaultSlots ? slotName(settings, slot) : "?");
    return -1;
  }
  S3Session& session = s3Session(settings.run);
  std::lock_guard<std::mutex> hold(session.credentialsLock);
  {
    std::lock_guard<std::mutex> state(session.clientLock);
    const SlotState& known = slotStateLocked(session, settings, slot);
    if (!known.needsCredentials) return 0;
    // A slot whose set-up failed is out of this run: every later operation
    // fails at once with that failure, without another round of tries.
    if (known.setupFailure != 0) {
      logMessage(nullptr, kLogDebug, "%s: set-up failed earlier in this run (%d); not tried again",
                 slotName(settings, slot), known.setupFailure);
      return known.setupFailure;
    }
  }
  int rc;
  try {
    rc = settings.config.experimental == 391 ? credentialsWs(settings, slot)
                                             : credentialsV2(settings, thread, slot, retryBudget);
  } catch (...) {
    logCaughtException("s3_credentials");
    logMessage(nullptr, kLogError, "%s: TRAP s3_credentials(%d)", slotName(settings, slot), slot);
    rc = platform::code(platform::Result::Exception);
  }
  std::lock_guard<std::mutex> state(session.clientLock);
  SlotState& known = slotStateLocked(session, settings, slot);
  if (rc == 0) known.needsCredentials = false;
  else known.setupFailure = rc;
  return rc;
}

bool s3_should_retry(const s3::S3Error& error, bool retried, int retryBudget) {
  if (retryBudget <= 0) return false;
  return !retried || error.retryable || error.type == s3::S3ErrorType::Throttling ||
         error.type == s3::S3ErrorType::SlowDown || error.exceptionName == "TemporarilyUnavailable" ||
         contains(error.message, "InvalidTlsVersion") ||
         contains(error.message, "Please update your client to use TLS version");
}

std::chrono::milliseconds s3_retry_pause() {
  int64_t ms = retryPauseMs.load();
  if (ms < 0) {
    ms = pauseFromEnvironment().count();
    retryPauseMs.store(ms);
  }
  return std::chrono::milliseconds(ms);
}

void s3_set_retry_pause(std::chrono::milliseconds pause) { retryPauseMs.store(pause.count()); }

namespace {

void pauseFor(const Settings& settings, std::chrono::milliseconds pause) {
  const auto end = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < end && !stopRequested(settings))
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - std::chrono::steady_clock::now(),
                                                                              std::chrono::milliseconds(100)));
}

}  // namespace

void s3_pause(const Settings& settings) { pauseFor(settings, s3_retry_pause()); }

void s3_backoff(const Settings& settings, int retry) {
  std::chrono::milliseconds pause = s3_retry_pause();
  for (int i = 0; i < retry && pause < kS3LongestPause; ++i) pause *= 2;
  pauseFor(settings, std::min(pause, kS3LongestPause));
}

}  // namespace vorn
