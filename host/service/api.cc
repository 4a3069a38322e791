/*
 * Serves the host's HTTP endpoints, each answering other methods with methodNotAllowed. Parsing,
 * storing and JSON work go to the s.work pool through offload, while the shared s.srv state is
 * guarded by the asynchronous mutex mu. A package upload sets s.srv.firmware, and a backup is
 * accepted only when its X-Tavix-Package field matches that record's ID, so the package must be
 * posted first. Backup and preferences requests keep the lock until their reply is written, so
 * they run one at a time.
 */
#include "service/api.h"

#include "common/json_text.h"
#include "package/package.h"
#include "service/offload.h"
#include "storage/backup.h"
#include "storage/preferences.h"

namespace tavix {

namespace {

constexpr std::size_t kBackupSize = 16 * 1024 * 1024;
constexpr std::size_t kPreferencesLimit = 256;

// Holds the server lock until the reply has been written.
void holdLock(Exchange& ex, AsyncMutex::Guard guard) {
  ex.holdUntilWritten(std::make_shared<AsyncMutex::Guard>(std::move(guard)));
}

}  // namespace

Reply infoEndpoint(Services s, Exchange& ex) {
  if (ex.method() != "GET") return methodNotAllowed();
  return jsonOut(JsonObject()
                     .string("backups", s.srv.backupDir)
                     .string("version", programVersion())
                     .done());
}

asio::awaitable<Reply> packageEndpoint(Services s, Exchange& ex) {
  if (ex.method() != "POST") co_return methodNotAllowed();
  auto body = co_await ex.readBody(kMaxPackageSize);
  if (!body) {
    Reply r = fail(400, "Package exceeds the 6 MB limit");
    r.closeAfter = true;
    co_return r;
  }
  // Parsing and replying run off the I/O thread; only the swap of the
  // current record takes the lock.
  auto parsed = co_await offload(s.work, [&body] { return parseFirmware(*body); });
  // Drops the raw upload once parsed, so it is not held while waiting for the lock.
  body.reset();
  if (!parsed) co_return fail(400, parsed.error().message);
  FirmwarePtr firmware = std::move(parsed.value());
  {
    auto guard = co_await s.srv.mu.lock();
    s.srv.firmware = firmware;
  }
  co_return co_await offload(s.work, [&firmware] { return jsonOut(firmwareJson(*firmware)); });
}

asio::awaitable<Reply> backupEndpoint(Services s, Exchange& ex) {
  if (ex.method() != "POST") co_return methodNotAllowed();
  auto guard = co_await s.srv.mu.lock();
  // Taken before the body is read, so a package upload cannot swap the firmware while this backup
  // is checked and stored.
  holdLock(ex, std::move(guard));
  FirmwarePtr firmware = s.srv.firmware;
  if (!firmware || ex.field("X-Tavix-Package") != firmware->ID)
    co_return fail(409, "Select the firmware package again");
  auto device = deviceIdentity(ex.field("X-Tavix-Device"));
  if (!device) co_return fail(400, kInvalidDevice);
  auto body = co_await ex.readBody(kBackupSize);
  if (!body) co_return fail(400, kIncompleteBackup);
  BackupContext ctx;
  ctx.backupDir = s.srv.backupDir;
  std::string sha256(ex.field("X-Tavix-SHA256"));
  // Once started, the store runs to its end even if the service is
  // stopped meanwhile, so no partial image is left behind.
  co_return co_await offload(s.work, [&] { return storeBackup(ctx, *firmware, *device, sha256, *body); });
}

asio::awaitable<Reply> preferencesEndpoint(Services s, Exchange& ex) {
  bool get = ex.method() == "GET";
  if (!get && ex.method() != "POST") co_return methodNotAllowed();
  holdLock(ex, co_await s.srv.mu.lock());
  PreferencesContext ctx;
  ctx.preferencesDir = s.srv.preferencesDir;
  if (get) co_return co_await offload(s.work, [&ctx] { return loadPreferences(ctx); });
  auto body = co_await ex.readBody(kPreferencesLimit);
  co_return co_await offload(s.work, [&] {
    // A body that is missing or over the 256-byte limit goes on as nullopt rather than being
    // rejected here; savePreferences decides the reply.
    return body ? savePreferences(ctx, ByteView(*body)) : savePreferences(ctx, std::nullopt);
  });
}

}  // namespace tavix
