/*
 * Carries out the application's commands: turning the proxy on and off, applying a profile to the
 * core, restarting the core, switching and delay-testing proxies, and leaving the process. Public
 * calls mostly wrap a coroutine with spawn and return its Future, while the action objects share
 * one context and reach each other through Actions. A start or stop becomes a RunRequest held in
 * latest_, and later steps compare against it so that an older request gives way to a newer one. A
 * configuration goes from the stored profile through loadSetupState and getProfile into the config
 * file, and the core's answer text is then parsed to tell partial success from failure. Many
 * coroutines copy alive_ and test it after a suspension, because their object may be gone by then.
 */
#include "app/actions/actions.h"

#include <QCoreApplication>
#include <regex>
#include <thread>

#include "app/actions/system_actions.h"
#include "app/common/files.h"
#include "app/common/scheduling.h"
#include "app/config/builder.h"
#include "app/corelink/desktop/error_message.h"
#include "app/database/optimistic.h"

namespace velora::actions {

using app::MessageException;
using app::spawn;

std::optional<int> portInUse(std::string_view coreAnswer) {
  // "<key> <address>:<port>: <the system's error>" for each port the core could not open.
  static const std::regex kTaken(
      R"((?:^|[;:] )(?:port|socks-port|mixed-port|redir-port|tproxy-port) \S*:(\d+): [^;]*in use)",
      std::regex::icase);
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(coreAnswer.begin(), coreAnswer.end(), m, kTaken)) return std::nullopt;
  const int port = std::stoi(m[1].str());
  // The pattern accepts digits of any value, so 0 or 70000 gets this far; callers then treat the
  // answer as some other failure.
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Tells a tolerable partial start from a real one: the entries come back only if not one of them
// is the application's own. "listeners not started: tunnel tcp/a: in use" returns the tunnel
// entry, but with "; tun x" added the result is nullopt and callers handle the answer as a
// failure.
std::optional<std::string> profileListenersNotStarted(std::string_view coreAnswer) {
  static constexpr std::string_view kHead = "listeners not started: ";
  // The head with nothing after it names no listener and so does not count as a partial start.
  if (!coreAnswer.starts_with(kHead) || coreAnswer.size() == kHead.size()) return std::nullopt;
  const std::string_view entries = coreAnswer.substr(kHead.size());
  // Each entry starts with its key or name and a space: the ports the application writes into the
  // profile, and its TUN adapter, are the application's own; a tunnel is "tunnel <network>/...".
  static const std::regex kOwn(
      R"((?:^|; )(?:port|socks-port|mixed-port|redir-port|tproxy-port|tun) )");
  // The space that closes the pattern matters: "tun " is the adapter, while "tunnel tcp/..." must
  // not match.
  if (std::regex_search(entries.begin(), entries.end(), kOwn)) return std::nullopt;
  return std::string(entries);
}

// Looks for the text anywhere in the answer, so wording around it does no harm. The result is a
// bare file name for the user's message, or nullopt when the answer is about something else.
std::optional<std::string> missingGeoDataFile(std::string_view coreAnswer) {
  // The core's texts for a database it could neither find nor download, and the file the user
  // can put in its place.
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"can't download GeoSite.dat:", "GeoSite.dat"}, {"can't download GeoIP.dat:", "GeoIP.dat"},
      {"can't download MMDB:", "Country.mmdb"},       {"can't download ASN.mmdb:", "ASN.mmdb"},
      {"can't download ASN:", "ASN.mmdb"},
  };
  for (const auto& [text, file] : kKinds) {
    if (coreAnswer.find(text) != std::string_view::npos) return std::string(file);
  }
  return std::nullopt;
}
using namespace std::chrono;

namespace {
constexpr const char* kGlobal = "GLOBAL";

// For futures that nobody awaits. The callback holds its own copy of the future and the text, so
// the caller may drop both at once, and a failure still reaches the log.
template <class T>
void logIfFailed(const Future<T>& f, std::string what) {
  f.onComplete([f, what] {
    if (f.hasError()) {
      common::log(what + " failed: " + app::errorText(f.error()), common::LogLevel::warning);
    }
  });
}

// Runs fn on a worker thread and completes on the event loop.
template <class T>
Future<T> onWorker(std::function<T()> fn) {
  app::Completer<T> done;
  std::thread([fn = std::move(fn), done]() mutable {
    std::exception_ptr failure;
    // An optional, so that T needs no default constructor and a throwing fn leaves it empty;
    // failure then tells which of the two to deliver.
    std::optional<T> value;
    try {
      value = fn();
    } catch (...) {
      failure = std::current_exception();
    }
    // The completer is touched on the event loop rather than on the worker, so code waiting on the
    // future does not resume on this thread. The exception pointer carries a failure across the
    // threads.
    app::post([done, value = std::move(value), failure]() mutable {
      if (failure) {
        done.fail(failure);
      } else {
        done.complete(std::move(*value));
      }
    });
  }).detach();
  return done.future();
}
}  // namespace

// ---- Profiles ----

Profiles::Profiles(database::Database* db, std::vector<models::Profile> start)
    : db_(db), state_(std::move(start)) {
  if (!db_) return;
  watchId_ = db_->profilesDao().watch(
      [this](const orvane::Result<std::vector<models::Profile>>& list) {
        if (!list) {
          common::log("profiles query failed: " + common::compactError(list.error()),
                      common::LogLevel::warning);
          return;
        }
        // A list that arrives while writes are pending may predate them, and showing it would
        // briefly undo the user's change. It is kept in stored_, where a later one replaces it,
        // and optimistic applies it when the last write ends.
        if (writing_ > 0) {
          stored_ = *list;
          return;
        }
        stored_.reset();
        state_.set(*list);
      });
}

Profiles::~Profiles() {
  *alive_ = false;
  // The watch callback captures this, so it must be removed before the object goes. The alive_
  // flag covers the other route, writes already posted to the event loop, which then return
  // without running.
  if (db_ && watchId_ >= 0) db_->unwatch(watchId_);
}

// Shows the new list at once and stores it later. With changes A and B in quick succession,
// generation_ is 2 when A's write runs; if A fails, its number 1 no longer matches and B's list
// stays on screen. If B fails, the list goes back to the one B replaced, which is A's.
void Profiles::optimistic(std::vector<models::Profile> nextList,
                          std::function<orvane::Status()> write) {
  auto previous = state_.get();
  const uint64_t mine = ++generation_;
  ++writing_;
  state_.set(std::move(nextList));
  // The write follows on the event loop; a failure is undone only while no newer change came, so
  // a newer change always wins.
  app::post([this, alive = alive_, previous = std::move(previous), mine, write] {
    // Tested before any member is used, since the object may have been destroyed between the post
    // and this call.
    if (!*alive) return;
    auto st = write();
    --writing_;
    if (!st) {
      if (generation_ == mine) state_.set(previous);
      database::reportOptimisticFailure(st.error(), common::stackTrace());
    }
    // Every write has ended: what the database holds now is the list.
    if (writing_ == 0 && stored_) {
      auto list = std::move(*stored_);
      stored_.reset();
      state_.set(std::move(list));
    }
  });
}

// Replaces the profile with the same id in its place, or adds a new one at the front. The label
// goes through optimizeLabel first, so the list shown and the row stored carry the same label.
void Profiles::put(models::Profile profile) {
  profile = models::optimizeLabel(state_.get(), profile);
  auto next = state_.get();
  auto it = std::find_if(next.begin(), next.end(),
                         [&](const models::Profile& p) { return p.id == profile.id; });
  if (it != next.end()) {
    *it = profile;
  } else {
    // A new profile goes first, in memory and in the stored order the database lists by: its
    // order is below every stored one (no order sorts last there).
    std::optional<int64_t> lowest;
    for (const auto& p : next) {
      if (p.order && (!lowest || *p.order < *lowest)) lowest = p.order;
    }
    // With stored orders 5, none and -2 the new profile gets -3; when no profile has an order it
    // gets 0. An existing profile skips this and keeps the order the caller passed.
    profile.order = lowest ? *lowest - 1 : 0;
    next.insert(next.begin(), profile);
  }
  // The write captures the database pointer and its own copy of the profile, so changes to the
  // list before it runs do not affect what is stored. Without a database it reports success and
  // the change lives in memory alone.
  optimistic(std::move(next), [db = db_, profile]() -> orvane::Status {
    if (!db) return {};
    auto r = db->put(database::toCompanion(profile));
    if (!r) return orvane::Fail(r.error());
    return {};
  });
}

// The given vector replaces the whole list, so a profile left out of it disappears from memory at
// once. Callers must pass the complete list in its new order.
void Profiles::setAndReorder(std::vector<models::Profile> profiles) {
  optimistic(profiles, [db = db_, profiles]() -> orvane::Status {
    if (!db) return {};
    return db->profilesDao().setAll(profiles);
  });
}

// ---- Actions ----

Actions::Actions(ActionContext context) : context_(std::move(context)) {
  // The parts receive *this and some read the context in their constructors: SetupAction keeps a
  // reference to it and ProxiesAction starts a watch on the core status. context_ therefore has to
  // be initialised before they are made.
  setup_ = std::make_unique<SetupAction>(*this);
  core_ = std::make_unique<CoreAction>(*this);
  common_ = std::make_unique<CommonAction>(*this);
  proxies_ = std::make_unique<ProxiesAction>(*this);
  profilesAction_ = std::make_unique<ProfilesAction>(*this);
  updating_ = std::make_unique<UpdatingAction>(*this);
  geoResource_ = std::make_unique<GeoResourceAction>(*this);
  store_ = std::make_unique<StoreAction>(*this);
}

Actions::~Actions() = default;

// The pointer leads into the current profile list and is good until that list is replaced, so code
// that changes a profile or suspends takes a copy first. It is null when no stored profile has the
// selected id.
const models::Profile* Actions::currentProfile() const {
  return models::getProfile(context_.profiles->list(), context_.settings->currentProfileId.get());
}

state::SelectedMap Actions::selectedMap() const { return state::selectedMap(currentProfile()); }

// Reads runTime, which follows the request and not the core: it is set as soon as a start is asked
// for, before a port is open. Whether the core listens is in runtime->listening.
bool Actions::isStart() const { return context_.runtime->runTime.get().has_value(); }

// ---- Setup ----

SetupAction::SetupAction(Actions& a) : a_(a), c_(a.context()) {}

SetupAction::~SetupAction() {
  *alive_ = false;
  runningTimer_.cancel();
}

// A true result does not prove that ports are open: it is also the answer for a start before init,
// for a request overtaken by a newer one and for a start held back by an excluded network. A plain
// start or a stop reports failure by exception, an initializing start by false.
Future<bool> SetupAction::setRunning(bool running, bool initialize) {
  return spawn(doSetRunning(running, initialize));
}

QCoro::Task<bool> SetupAction::doSetRunning(bool running, bool initialize) {
  // Before the runtime is initialised a plain start is ignored; that early, a start must pass
  // initialize so that it brings the profile with it.
  if (running && !initialize && !c_.runtime->init.get()) co_return true;
  if (!running) initialize = false;
  // runStart_ is saved here because setLocalRunning below sets or clears it, and rollback needs
  // the former value.
  auto request = std::make_shared<RunRequest>(RunRequest{running, initialize, runStart_});
  latest_ = request;
  setLocalRunning(running);
  // This start applies the profile itself, so an initStatus that comes later has nothing left to
  // do.
  if (initialize) c_.global->needsInitStatus = false;
  if (running) {
    auto ok = co_await startRequest(request);
    co_return ok;
  }
  auto ok = co_await stopRequest(request);
  co_return ok;
}

// An initializing start gives the opening of the listeners to applyProfile as its preload, so both
// belong to one setup. A plain start opens the listeners first and applies the profile afterwards,
// debounced and without waiting for it.
QCoro::Task<bool> SetupAction::startRequest(Request r) {
  auto alive = alive_;
  if (r->initialize) {
    bool ok = false;
    try {
      auto applied = applyProfile([this, r] { return setCoreRunning(r); });
      ok = co_await applied;
    } catch (...) {
      ok = false;
    }
    if (!*alive) co_return ok;
    // The switch was already shown as on, so a failed start is undone by a regular stop request.
    // If a newer request exists, that one decides the state and this failure must not turn it off.
    if (!ok && latest_ == r) {
      auto off = setRunning(false);
      co_await safeRun(*c_.global, off);
    }
    co_return ok;
  }
  auto listeners = switchListeners(r);
  const bool live = co_await listeners;
  if (!live) co_return false;
  if (latest_ == r) applyProfileDebounce();
  co_return true;
}

// The result tells whether this object still exists, not whether the switch worked: failures are
// rethrown after the local state is rolled back. The exception is held until alive has been
// tested, because rollback uses members.
QCoro::Task<bool> SetupAction::switchListeners(Request r) {
  auto alive = alive_;
  std::exception_ptr failure;
  try {
    auto listeners = setCoreRunning(r);
    co_await listeners;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return false;
  if (failure) {
    rollback(r);
    std::rethrow_exception(failure);
  }
  co_return true;
}

QCoro::Task<bool> SetupAction::stopRequest(Request r) {
  auto listeners = switchListeners(r);
  const bool live = co_await listeners;
  if (!live) co_return false;
  // A start may have come in while the core was stopping; clearing the counters now would wipe the
  // figures of the new run.
  if (latest_ != r) co_return true;
  c_.core->resetTraffic();
  c_.runtime->clearTraffics();
  c_.runtime->totalTraffic.set(models::Traffic{0, 0});
  providers::add(c_.runtime->checkIpNum);
  co_return true;
}

void SetupAction::rollback(const Request& r) {
  if (latest_ != r) return;
  // Restoring the time comes first because setLocalRunning keeps a start time it finds. If a run
  // begun at 10:00 fails to stop at 10:05, its run time goes on from five minutes instead of from
  // zero.
  runStart_ = r->previousStart;
  setLocalRunning(!r->running);
}

Future<void> SetupAction::setCoreRunning(Request r) {
  return coreRunningScheduler_.run<void>([this, r]() -> QCoro::Task<void> {
    // The test runs when the request's turn comes, not when it was queued, so a quick on, off, on
    // sends the core the last wish without acting on overtaken ones.
    if (latest_ != r) co_return;
    // On an excluded network the start ends without asking the core and without an error. The
    // switch stays on and listening stays as it was.
    if (r->running &&
        state::suspended(c_.settings->excludeSSIDs.get(), c_.runtime->currentSSID.get())) {
      co_return;
    }
    // A new attempt forgets what earlier ones reported, so a listener that fails again is told to
    // the user again.
    portLost_ = false;
    notStartedShown_.clear();
    if (r->running) {
      std::optional<std::string> taken;
      std::optional<int> port;
      std::optional<std::pair<std::string, std::string>> partial;  // the answer and its entries
      bool answered = false;
      try {
        answered = co_await c_.core->startListener();
      } catch (const app::CoreMethodException& e) {
        if (auto entries = profileListenersNotStarted(e.message())) {
          // The application's own ports opened: the start stands without those listeners.
          partial.emplace(e.message(), std::move(*entries));
          answered = true;
        } else {
          c_.runtime->listening.set(false);
          port = portInUse(e.message());
          // The original exception goes on when the answer names no occupied port or when no text
          // is set for that case; otherwise the core's wording goes to the log and the user gets
          // the readable message.
          if (!port || !c_.global->portInUseText) throw;
          taken = e.message();
        }
      }
      if (partial) tellNotStarted("startListener", partial->first, partial->second);
      if (taken) {
        common::log("startListener ===> " + *taken, common::LogLevel::warning);
        throw MessageException(c_.global->portInUseText(*port));
      }
      // No answer in time: nothing is known to listen, so the start failed.
      if (!answered) {
        c_.runtime->listening.set(false);
        common::log("startListener ===> no answer", common::LogLevel::warning);
        throw MessageException(c_.global->coreNotRespondingText
                                   ? c_.global->coreNotRespondingText()
                                   : std::string("The core did not answer the start"));
      }
      c_.runtime->listening.set(true);
    } else {
      // Cleared before the core is asked, so nothing that depends on the listeners counts on them
      // while they close.
      c_.runtime->listening.set(false);
      co_await c_.core->stopListener();
    }
  });
}

// Uses the silent form, without the loading indicator, and logs failures because nobody awaits the
// result. A stop cancels the pending call by the same key.
void SetupAction::applyProfileDebounce() {
  auto alive = alive_;
  c_.debouncer->call("applyProfile", [this, alive] {
    if (*alive) logIfFailed(applyProfile({}, true), "applyProfile");
  });
}

Future<bool> SetupAction::applyProfile(std::function<Future<void>()> preloadInvoke, bool silence) {
  return spawn(doApplyProfile(std::move(preloadInvoke), silence));
}

QCoro::Task<bool> SetupAction::doApplyProfile(std::function<Future<void>()> preload, bool silence) {
  // A needed core restart is handed back as a result instead of being done inside the scheduled
  // task. The restart applies the profile through this same scheduler, so it is awaited only after
  // the task has left it.
  auto scheduled = setupScheduler_.run<SetupTaskResult>(
      [this, preload, silence] { return applyProper(preload, silence); });
  auto outcome = co_await scheduled;
  if (outcome == SetupTaskResult::handoffToCoreRestart) {
    std::exception_ptr failure;
    bool restarted = false;
    try {
      auto restart = a_.core().restartCore();
      restarted = co_await restart;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // requestAdmin asks again only from the state none; without this reset, a failed restart
      // would leave TUN marked as authorised for a core that never came up.
      c_.runtime->authorizedTunEnable.set(providers::TunAuthorizationState::none);
      std::rethrow_exception(failure);
    }
    co_return restarted;
  }
  co_return outcome != SetupTaskResult::failed;
}

// Applies when an id is selected but no stored profile has it: the first in the list becomes the
// selected one. With no id, a valid id or an empty list the settings stay untouched and setup goes
// on without a replacement.
std::optional<models::Profile> SetupAction::recoverMissingProfile() {
  const auto id = c_.settings->currentProfileId.get();
  const auto& stored = c_.profiles->list();
  if (!id || models::getProfile(stored, id) || stored.empty()) return std::nullopt;
  common::log("profile " + std::to_string(*id) + " is missing, falling back to " +
                  std::to_string(stored.front().id),
              common::LogLevel::warning);
  c_.settings->currentProfileId.set(stored.front().id);
  return stored.front();
}

// Collects what the overwrite type of the profile calls for: added rules for standard, own rules
// and groups for custom, the script text for script. A query that fails leaves its field empty,
// and the build goes on without that part.
SetupState SetupAction::loadSetupState(std::optional<int64_t> profileId) {
  SetupState s;
  s.profileId = profileId;
  s.overrideDns = c_.settings->overrideDns.get();
  const models::Profile* p = models::getProfile(c_.profiles->list(), profileId);
  if (p) {
    s.overwriteType = p->overwriteType;
    if (p->lastUpdateDate) {
      s.profileLastUpdateDate = floor<milliseconds>(p->lastUpdateDate->time_since_epoch()).count();
    }
    if (p->overwriteType == models::OverwriteType::standard) s.matchTarget = p->matchTarget;
  }
  // Overwrite type, date and match target come from memory and are already filled in here; the
  // rest needs the database.
  if (!profileId || !p || !c_.database) return s;
  auto& db = *c_.database;
  switch (p->overwriteType) {
    case models::OverwriteType::standard:
      if (auto r = db.rulesDao().queryAddedRules(*profileId)) s.addedRules = *r;
      break;
    case models::OverwriteType::custom:
      if (auto r = db.rulesDao().queryCustom(*profileId)) s.rules = *r;
      if (auto g = db.proxyGroupsDao().query(*profileId)) s.proxyGroups = *g;
      break;
    case models::OverwriteType::script:
      // A script that is not set, not found or not readable leaves s.script empty, and getProfile
      // then skips the evaluation.
      if (p->scriptId) {
        if (auto sc = db.scriptsDao().get(*p->scriptId); sc && *sc) {
          if (auto text = models::content(**sc, c_.paths.homeDir); text && *text) s.script = **text;
        }
      }
      break;
  }
  return s;
}

// Builds the final text in steps: the core reads the stored profile file, the script may rewrite
// that, and makeRealProfile merges in the application's settings. Without a profile the result is
// an empty string. Failures leave as exceptions, which applyProper handles through safeRun.
QCoro::Task<std::string> SetupAction::getProfile(models::PatchBrannocConfig effective,
                                                 SetupState st) {
  if (!st.profileId) co_return std::string();
  const auto& network = c_.settings->networkSetting.get();
  const std::string path = c_.paths.getProfilePath(std::to_string(*st.profileId));
  auto raw = co_await c_.core->getConfig(path);
  models::PatchBrannocConfig real = effective;
  real.tun = models::getRealTun(effective.tun, network.routeMode);
  // The script works on the raw profile, before the application's values are merged, so its output
  // is subject to them as well.
  if (st.script && !st.script->empty() && c_.evaluator) {
    auto evaluated = co_await app::handleEvaluate(*c_.evaluator, *st.script, std::move(raw));
    raw = std::move(evaluated);
  }
  manager::MakeRealProfileState m;
  m.profilesPath = c_.paths.profilesPath();
  m.profileId = *st.profileId;
  m.rawConfig = std::move(raw);
  m.realPatchConfig = real;
  m.overrideDns = st.overrideDns;
  m.appendSystemDns = network.appendSystemDns;
  m.proxyGroups = st.proxyGroups;
  m.rules = st.rules;
  m.addedRules = st.addedRules;
  m.defaultUA = c_.global->packageUa.get();
  m.authentication = models::credentials(network.authentication);
  m.matchTarget = st.matchTarget;
  const auto geo = manager::geoDataIn(c_.paths.homeDir);
  m.haveGeoSite = geo.geoSite;
  m.haveGeoIp = geo.geoIp;
  // The build can take long for a large profile: it runs off the event loop on its own copy.
  auto built = onWorker<std::string>([m = std::move(m)]() mutable {
    auto yaml = manager::makeRealProfile(std::move(m));
    // The throw happens on the worker thread; onWorker catches it and raises it again at the
    // co_await below.
    if (!yaml) throw std::runtime_error(yaml.error().Text());
    return *yaml;
  });
  auto yaml = co_await built;
  co_return yaml;
}

// Runs one setup from start to end: choose the profile, refresh its file, settle TUN rights, build
// the text, write it, let the core load it and re-read groups and providers. A result of failed is
// also returned when this object is destroyed on the way.
QCoro::Task<SetupTaskResult> SetupAction::applyProper(std::function<Future<void>()> preload,
                                                      bool silence) {
  auto alive = alive_;
  std::optional<models::Profile> profile;
  if (const auto* p = a_.currentProfile()) {
    profile = *p;
  } else {
    profile = recoverMissingProfile();
  }
  if (profile && c_.files) {
    app::ConfigCheck check = [core = c_.core](std::string path) {
      return core->validateConfig(std::move(path));
    };
    auto refreshed = spawn(c_.files->checkAndUpdateAndCopy(*profile, check));
    auto got = co_await safeRun(*c_.global, refreshed);
    if (!*alive) co_return SetupTaskResult::failed;
    // The outer optional is empty if the refresh failed, the inner one if there is no new version.
    // In both cases setup goes on with the profile it has, so a failed refresh does not block the
    // proxy.
    if (got && *got) {
      profile = **got;
      c_.profiles->put(*profile);
    }
  }
  common::log("setup ===> " + (profile ? app::ProfileFiles::realLabel(*profile) : "null"));

  const auto& patch = c_.settings->patchBrannocConfig.get();
  auto admin = requestAdmin(patch.tun.enable);
  const bool proceed = co_await admin;
  if (!*alive) co_return SetupTaskResult::failed;
  if (!proceed) co_return SetupTaskResult::handoffToCoreRestart;

  // Read again because the user may have changed the settings while the authorisation was awaited.
  models::PatchBrannocConfig effective = c_.settings->patchBrannocConfig.get();
  // TUN needs both the stored switch and the permission. Switched on but unauthorized gives false
  // for the core, while the stored setting stays true.
  effective.tun.enable = effective.tun.enable && c_.runtime->authorizedTunEnable.get() ==
                                                     providers::TunAuthorizationState::authorized;
  const SetupState setupState = loadSetupState(profile ? std::optional(profile->id) : std::nullopt);
  auto build = spawn(getProfile(effective, setupState));
  SafeRunOptions buildOptions;
  buildOptions.title = "build profile";
  auto built = co_await safeRun(*c_.global, build, buildOptions);
  if (!*alive) co_return SetupTaskResult::failed;
  // A failed build goes on with an empty text, but the final result is still failed because built
  // holds no value.
  const std::string yaml = built.value_or("");

  bool failed = false;
  std::exception_ptr kept;
  // The coroutine reads its captures from this lambda object, and failed and kept are locals taken
  // by reference. The lambda therefore has to remain a named variable until loadingRun below has
  // finished.
  auto apply = [this, alive, yaml, profile, preload, &failed, &kept]() -> QCoro::Task<void> {
    try {
      auto st = common::writeFileAtomic(c_.paths.configFilePath(), yaml);
      if (!st) throw std::runtime_error(st.error().Text());
      if (profile) (void)c_.paths.ensureProviderDirs(profile->id);
      app::SetupParams params;
      // The saved choices go along with the setup, so the core starts with the user's proxies
      // selected in their groups.
      for (const auto& [g, p] : a_.selectedMap()) params.selectedMap[g] = p;
      params.testUrl = c_.settings->appSetting.get().testUrl;
      auto answer = co_await c_.core->setupConfig(params, preload);
      // Order matters: a partial listener failure is also a non-empty answer and would be thrown
      // as an error if the next branch saw it first.
      if (auto entries = profileListenersNotStarted(answer)) {
        // The profile is applied and the application's own ports are open: the rest goes on.
        tellNotStarted("setup", answer, *entries);
      } else if (!answer.empty()) {
        const auto geo = missingGeoDataFile(answer);
        if (!geo || !c_.global->geoDataMissingText) throw MessageException(answer);
        common::log("setup ===> " + answer, common::LogLevel::warning);
        throw MessageException(c_.global->geoDataMissingText(*geo));
      } else if (!preload) {
        // Nothing failed to open, so a later failure is told again; with a start alongside, the
        // core may not have been asked for its listeners yet and that start tells.
        notStartedShown_.clear();
      }
    } catch (...) {
      failed = true;
      // Kept only when a start runs alongside, so that startRequest sees the exception and can
      // switch off again. Without a preload the caller learns of the failure through the result
      // value.
      if (preload) kept = std::current_exception();
      throw;
    }
    if (!*alive) co_return;
    providers::add(c_.runtime->checkIpNum);
    // A new profile brings other groups and providers, so both are read from the core again after
    // the setup has succeeded; the throw above skips this part on failure.
    auto groups = a_.proxies().updateGroups();
    co_await groups;
    auto list = co_await c_.core->getExternalProviders();
    c_.runtime->providers.set(std::move(list));
  };
  auto applying = spawn(apply());
  providers::Loading* loading =
      silence ? nullptr : &c_.runtime->loading(providers::LoadingTag::proxies);
  co_await loadingRun(*c_.global, applying, loading);
  if (kept) std::rethrow_exception(kept);
  co_return (failed || !built) ? SetupTaskResult::failed : SetupTaskResult::completed;
}

Future<bool> SetupAction::requestAdmin(bool tunWanted) { return spawn(doRequestAdmin(tunWanted)); }

// False means that the core must be restarted before its new rights count, which happens just for
// the code success. The other outcomes let the caller go on, with authorizedTunEnable telling
// whether TUN may be sent as enabled.
QCoro::Task<bool> SetupAction::doRequestAdmin(bool tunWanted) {
  auto& tun = c_.runtime->authorizedTunEnable;
  // Asks only from the state none, so a refusal stands and the user is not prompted at each setup,
  // until something sets the state back to none.
  if (!tunWanted || tun.get() != providers::TunAuthorizationState::none) co_return true;
  // Set before the wait, so a second call during the prompt finds the state changed and does not
  // ask again.
  tun.set(providers::TunAuthorizationState::unauthorized);
  if (!c_.authorizeCore) co_return true;
  auto asked = c_.authorizeCore();
  const auto code = co_await asked;
  switch (code) {
    case providers::AuthorizeCode::none:
      tun.set(providers::TunAuthorizationState::authorized);
      co_return true;
    case providers::AuthorizeCode::success:
      tun.set(providers::TunAuthorizationState::authorized);
      co_return false;
    case providers::AuthorizeCode::error:
      // TUN stays off in what the core is sent, the switch stays stored: said once, here.
      if (c_.global->notify && c_.global->tunNeedsHelperText) {
        c_.global->notify(c_.global->tunNeedsHelperText(), models::MessageLevel::warning);
      }
      co_return true;
  }
  co_return true;
}

void SetupAction::updateConfigDebounce() {
  auto alive = alive_;
  c_.debouncer->call("updateConfig", [this, alive] {
    if (*alive) updateConfig();
  });
}

Future<void> SetupAction::updateConfig() {
  auto run = spawn(doUpdateConfig());
  // The future and the state are passed as parameters and not captured: the lambda is a temporary
  // that ends with this statement, while parameters live in the coroutine's own frame.
  return spawn([](GlobalState& g, Future<void> f) -> QCoro::Task<void> { co_await safeRun(g, f); }(
                                                      *c_.global, run));
}

// Sends changed settings to the running core without a full setup. If TUN rights were just
// granted, the core is restarted instead; the restart applies the complete configuration, so the
// update itself is not sent.
QCoro::Task<void> SetupAction::doUpdateConfig() {
  auto params =
      state::updateParams(c_.settings->patchBrannocConfig.get(), c_.settings->networkSetting.get());
  const bool tunWanted = params["tun"].as_object()["enable"].as_bool();
  auto admin = requestAdmin(tunWanted);
  const bool proceed = co_await admin;
  if (!proceed) {
    try {
      auto restart = a_.core().restartCore();
      co_await restart;
    } catch (...) {
      c_.runtime->authorizedTunEnable.set(providers::TunAuthorizationState::none);
      throw;
    }
    co_return;
  }
  // The wish read above is replaced by wish and permission together, because requestAdmin may have
  // been refused.
  params["tun"].as_object()["enable"] =
      tunWanted &&
      c_.runtime->authorizedTunEnable.get() == providers::TunAuthorizationState::authorized;
  auto answer = co_await c_.core->updateConfig(params);
  providers::add(c_.runtime->checkIpNum);
  const auto entries = profileListenersNotStarted(answer);
  if (answer.empty() || entries) {
    // The port an earlier update could not open is open now: the listeners count again.
    if (portLost_) c_.runtime->listening.set(true);
    portLost_ = false;
    if (entries) {
      tellNotStarted("updateConfig", answer, *entries);
    } else {
      notStartedShown_.clear();
    }
    co_return;
  }
  const auto port = portInUse(answer);
  if (!port || !c_.global->portInUseText) throw MessageException(answer);
  // The new port belongs to another program: the listeners are not taken as open, so no system
  // proxy points there, until an update or a start opens them.
  common::log("updateConfig ===> " + answer, common::LogLevel::warning);
  // portLost_ records that this failure took the listeners away. A later good update then puts
  // listening back to true, but with the proxy already off the flag stays false and a good update
  // does not mark it as listening.
  if (c_.runtime->listening.get()) {
    portLost_ = true;
    c_.runtime->listening.set(false);
  }
  throw MessageException(c_.global->portInUseText(*port));
}

// Logs the full answer on each call but notifies once per distinct list of entries, so repeated
// setups with the same blocked listener do not repeat the message. Clearing notStartedShown_ makes
// the next failure count as new.
void SetupAction::tellNotStarted(const std::string& what, const std::string& answer,
                                 const std::string& entries) {
  common::log(what + " ===> " + answer, common::LogLevel::warning);
  if (entries == notStartedShown_) return;
  notStartedShown_ = entries;
  if (!c_.global->notify) return;
  c_.global->notify(
      c_.global->listenersNotStartedText ? c_.global->listenersNotStartedText(entries) : answer,
      models::MessageLevel::warning);
}

Future<void> SetupAction::initStatus() { return spawn(doInitStatus()); }

// The first setup after launch: it starts the proxy if a run time is already known or autoRun is
// set, and otherwise just applies the profile. It does nothing if an initializing start has
// already come first.
QCoro::Task<void> SetupAction::doInitStatus() {
  if (!c_.global->needsInitStatus) {
    common::log("init status cancel");
    co_return;
  }
  common::log("init status");
  const bool running = runStart_ && *runStart_ < c_.clock->now();
  if (running || c_.settings->appSetting.get().autoRun) {
    auto start = setRunning(true, true);
    co_await start;
  } else {
    auto apply = applyProfile();
    co_await safeRun(*c_.global, apply);
  }
}

Future<bool> SetupAction::fullSetup() { return spawn(doFullSetup()); }

QCoro::Task<bool> SetupAction::doFullSetup() {
  if (!c_.runtime->init.get()) co_return true;
  // Tests are cancelled before their results are cleared; otherwise a late answer for the old
  // setup could fill the emptied table again.
  a_.proxies().cancelDelayTests();
  c_.runtime->delayDataSource.set({});
  auto apply = applyProfile();
  auto& rt = *c_.runtime;
  // A fresh list with the same capacity empties the entries and keeps the limit.
  rt.logs.set(providers::FixedList<models::Log>(rt.logs.get().maxLength()));
  rt.requests.set(providers::FixedList<models::TrackerInfo>(rt.requests.get().maxLength()));
  try {
    auto ok = co_await apply;
    co_return ok;
  } catch (...) {
    common::log("fullSetup ===> " + app::errorText(std::current_exception()) + ", in the setup",
                common::LogLevel::warning);
  }
  co_return false;
}

void SetupAction::tryCheckIp(bool hasIpInfo, bool loading) {
  // An address already known or a lookup under way needs no further one.
  if (!hasIpInfo && !loading) providers::add(c_.runtime->checkIpNum);
}

void SetupAction::changeMode(models::Mode mode) {
  c_.settings->patchBrannocConfig.update([mode](const models::PatchBrannocConfig& p) {
    auto next = p;
    next.mode = mode;
    return next;
  });
  if (mode == models::Mode::global) a_.proxies().updateCurrentGroupName(kGlobal);
}

// Changes what the application shows without asking the core. Cancelling the timer first keeps a
// repeated start from running two tick chains side by side.
void SetupAction::setLocalRunning(bool running) {
  runningTimer_.cancel();
  if (running) {
    // A start time that exists is kept, so a start during a run, or the rollback of a failed stop,
    // does not reset the displayed run time.
    if (!runStart_) runStart_ = c_.clock->now();
    refreshRunning();
    scheduleTick();
    return;
  }
  runStart_.reset();
  // A debounced apply was meant for the run that ends here.
  c_.debouncer->cancel("applyProfile");
  refreshRunning();
}

// Switches off locally, without the listener call that a regular stop makes, as there is no core
// left to answer it. Listening is cleared even when no run is on.
void SetupAction::coreLost() {
  c_.runtime->listening.set(false);
  portLost_ = false;
  if (!runStart_) return;
  common::log("the core is gone: the proxy is off", common::LogLevel::warning);
  // A newer request: whatever start or stop waits for its turn finds it and does nothing.
  latest_ = std::make_shared<RunRequest>(RunRequest{false, false, runStart_});
  setLocalRunning(false);
  c_.runtime->clearTraffics();
  c_.runtime->totalTraffic.set(models::Traffic{0, 0});
}

// The timer fires once and is set again from its own callback, so cancelling runningTimer_ ends
// the chain.
void SetupAction::scheduleTick() {
  auto alive = alive_;
  runningTimer_ = app::startTimer(*c_.clock, seconds(1), [this, alive] {
    if (!*alive) return;
    refreshRunning();
    scheduleTick();
  });
}

// An empty runTime is what marks the proxy as off for isStart. Both times are cut to whole
// milliseconds before the subtraction. Traffic is polled along with it, so the one-second tick
// drives both.
void SetupAction::refreshRunning() {
  if (runStart_) {
    c_.runtime->runTime.set(app::wholeMillis(c_.clock->now()) - app::wholeMillis(*runStart_));
  } else {
    c_.runtime->runTime.set(std::nullopt);
  }
  updateTraffic();
}

Future<void> SetupAction::updateTraffic() { return spawn(doUpdateTraffic()); }

QCoro::Task<void> SetupAction::doUpdateTraffic() {
  // A core slower than the one-second tick would otherwise collect a growing queue of requests;
  // ticks during a poll are skipped.
  if (pollBusy_) co_return;
  pollBusy_ = true;
  auto alive = alive_;
  const bool onlyProxy = c_.settings->appSetting.get().onlyStatisticsProxy;
  // Both requests are sent before either is awaited, so they overlap. A failure of one is logged
  // and the other's value is still used.
  auto now = spawn(c_.core->getTraffic(onlyProxy));
  auto total = spawn(c_.core->getTotalTraffic(onlyProxy));
  std::optional<models::Traffic> sample;
  std::optional<models::Traffic> sum;
  for (auto* pair : {&now, &total}) {
    try {
      auto t = co_await *pair;
      (pair == &now ? sample : sum) = t;
    } catch (...) {
      const auto failure = std::current_exception();
      common::log("updateTraffic error: " + app::errorText(failure),
                  app::coreFailureLogLevel(failure));
    }
  }
  if (!*alive) co_return;
  if (sample) c_.runtime->traffics.set(c_.runtime->traffics.get().append(*sample));
  if (sum) c_.runtime->totalTraffic.set(*sum);
  pollBusy_ = false;
}

// ---- Common ----

void CommonAction::toggleRunning() {
  auto& c = a_.context();
  const bool wanted = !a_.isStart();
  // Permission is needed for switching on only, so a user whose permission has ended can still
  // switch off. If no check is set, switching on is refused.
  if (wanted && !(c.authorized && c.authorized())) return;
  if (startingCore_) return;  // the press before is starting a core
  if (wanted && c.runtime->coreStatus.get() == providers::CoreStatus::disconnected) {
    spawn(startOnNewCore());
    return;
  }
  // Before init a plain start would do nothing, so such a press becomes an initializing start.
  auto run = a_.setup().setRunning(wanted, wanted && !c.runtime->init.get());
  spawn(safeRun(*c.global, run));
}

QCoro::Task<void> CommonAction::startOnNewCore() {
  auto& c = a_.context();
  startingCore_ = true;
  common::log("no core runs: a new one is started for the proxy");
  auto started = a_.core().startCore();
  co_await safeRun(*c.global, started);
  // Cleared before the status is looked at, so after a failed start the next press is taken again.
  startingCore_ = false;
  // A core that could not start was told by the start itself.
  if (c.runtime->coreStatus.get() != providers::CoreStatus::connected) co_return;
  // The core is new: its listeners start together with the profile.
  auto run = a_.setup().setRunning(true, true);
  co_await safeRun(*c.global, run);
}

void CommonAction::updateMode() {
  a_.context().settings->patchBrannocConfig.update([](const models::PatchBrannocConfig& p) {
    auto next = p;
    switch (p.mode) {
      case models::Mode::rule:
        next.mode = models::Mode::global;
        break;
      case models::Mode::global:
        next.mode = models::Mode::direct;
        break;
      case models::Mode::direct:
        next.mode = models::Mode::rule;
        break;
    }
    return next;
  });
}

// ---- Core ----

Future<void> CoreAction::startCore() { return spawn(doStartCore()); }

// Has two ways to fail. Lack of permission throws before the status is touched; a failing core is
// reported to the user here and does not throw, so callers must read coreStatus to learn whether
// the core runs.
QCoro::Task<void> CoreAction::doStartCore() {
  auto& c = a_.context();
  bool ok = false;
  // Without a permission check in the context ok stays false and the start is refused.
  if (c.ensureAuthorized) {
    auto asked = c.ensureAuthorized();
    ok = co_await asked;
  }
  if (!ok) {
    // The loaded message tables' text; without tables (qtTrId answers the key) the English one.
    const QString text = qtTrId("authorizationRequired");
    throw MessageException(text == QLatin1String("authorizationRequired")
                               ? std::string("Purchase and activate a plan first")
                               : text.toStdString());
  }
  c.runtime->coreStatus.set(providers::CoreStatus::connecting);
  std::exception_ptr failure;
  try {
    auto started = c.core->start();
    auto result = co_await started;
    co_await applyLifecycle(result, false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    c.runtime->coreStatus.set(providers::CoreStatus::disconnected);
    common::log("core start failed: " + app::errorText(failure), common::LogLevel::warning);
    const std::string text = c.global->coreStartFailureText
                                 ? c.global->coreStartFailureText(failure)
                                 : app::errorMessage(failure);
    if (c.global->notify) c.global->notify(text, models::MessageLevel::error);
  }
}

// Finishes a start or restart. A superseded result returns false and leaves the status alone,
// because a newer call now owns it. A start reports connected after the core is initialised, a
// restart before it, as statusFirst tells.
QCoro::Task<bool> CoreAction::applyLifecycle(CoreLifecycleResult result, bool statusFirst) {
  if (result.outcome == app::CoreLifecycleOutcome::superseded) co_return false;
  auto& status = a_.context().runtime->coreStatus;
  if (statusFirst) status.set(providers::CoreStatus::connected);
  auto init = initCore();
  co_await init;
  if (!statusFirst) status.set(providers::CoreStatus::connected);
  co_return true;
}

Future<void> CoreAction::initCore() { return spawn(doInitCore()); }

QCoro::Task<void> CoreAction::doInitCore() {
  auto& c = a_.context();
  const bool initialized = co_await c.core->isInit();
  // A core that is already initialised keeps its configuration, so reading its groups is enough.
  if (initialized) {
    auto groups = a_.proxies().updateGroups();
    co_await groups;
    co_return;
  }
  const bool answer = co_await c.core->init(static_cast<int>(c.runtime->version.get()));
  common::log(std::string("init result: ") + (answer ? "true" : "false"));
}

// Calls during a running restart share its future and do not restart the core again; raising
// requests_ makes the worker apply the settings once more for them.
Future<bool> CoreAction::restartCore() {
  ++requests_;
  if (worker_) return *worker_;
  app::Completer<bool> done;
  // Stored before the worker is spawned, because the worker clears worker_ when it ends and may
  // get far before spawn returns. For the same reason the return below uses done and not worker_.
  worker_ = done.future();
  spawn(restartWorker(done));
  return done.future();
}

QCoro::Task<void> CoreAction::restartWorker(app::Completer<bool> done) {
  auto& c = a_.context();
  try {
    c.runtime->coreStatus.set(providers::CoreStatus::connecting);
    auto restarted = c.core->restart();
    auto result = co_await restarted;
    const bool applied = co_await applyLifecycle(result, true);
    if (!applied) {
      worker_.reset();
      done.complete(false);
      co_return;
    }
    int64_t served = 0;
    bool passResult = false;
    while (served < requests_) {
      // The count is noted before the pass, since a call during the pass may bring settings it did
      // not see. With requests_ at 1 the first pass notes 1; if it rises to 2 meanwhile, served is
      // 1 and a second pass follows.
      const int64_t noted = requests_;
      if (a_.isStart()) {
        auto pass = a_.setup().setRunning(true, true);
        passResult = co_await pass;
      } else {
        auto pass = a_.setup().applyProfile();
        passResult = co_await pass;
      }
      served = noted;
    }
    // Cleared before completing, so code that continues from the future and calls restartCore gets
    // a new restart and not the finished one.
    worker_.reset();
    done.complete(passResult);
  } catch (...) {
    c.runtime->coreStatus.set(providers::CoreStatus::disconnected);
    worker_.reset();
    done.fail(std::current_exception());
  }
}

Future<void> CoreAction::stopForAuthorization() { return spawn(doStopForAuthorization()); }

// The proxy is switched off while the core can still answer. safeRun takes a failure of that step,
// so the core is stopped all the same.
QCoro::Task<void> CoreAction::doStopForAuthorization() {
  auto& c = a_.context();
  auto off = a_.setup().setRunning(false);
  co_await safeRun(*c.global, off);
  auto stopped = c.core->stop();
  co_await stopped;
  c.runtime->coreStatus.set(providers::CoreStatus::disconnected);
}

// ---- Proxies ----

ProxiesAction::ProxiesAction(Actions& a) : a_(a) {
  // Without a connected core the open tests cannot get an answer, so their pending marks are
  // removed at once.
  statusWatch_ = a_.context().runtime->coreStatus.watch([this](providers::CoreStatus s) {
    if (s != providers::CoreStatus::connected) cancelDelayTests();
  });
}

ProxiesAction::~ProxiesAction() {
  *alive_ = false;
  a_.context().runtime->coreStatus.unwatch(statusWatch_);
}

std::string ProxiesAction::presentSelection(const std::string& group) const {
  return state::proxyName(a_.selectedMap(), group).value_or("");
}

void ProxiesAction::changeProxyDebounce(const std::string& group, const std::string& proxy) {
  // Keeps the selection from before a quick series of clicks. With A active and clicks on B and C,
  // the entry stays A, the core is asked for C only, and a failure goes back to A and not to B,
  // which the core never used.
  if (!rollback_.count(group)) rollback_[group] = presentSelection(group);
  a_.profiles().updateCurrentSelectedMap(group, proxy);
  auto alive = alive_;
  // The group is part of the key, so a choice in one group does not cancel a pending choice in
  // another.
  a_.context().debouncer->call("changeProxy\x1f" + group, [this, alive, group, proxy] {
    if (!*alive) return;
    auto change = changeProxy(group, proxy);
    change.onComplete([this, alive] {
      if (*alive) updateGroupsDebounce();
    });
  });
}

Future<void> ProxiesAction::changeProxy(std::string group, std::string proxy) {
  return spawn(doChangeProxy(std::move(group), std::move(proxy)));
}

// Shows the choice first, then asks the core, and puts the former selection back if the core
// refuses. Taking the remembered entry out of rollback_ lets the next series of clicks record its
// own starting point.
QCoro::Task<void> ProxiesAction::doChangeProxy(std::string group, std::string proxy) {
  auto& c = a_.context();
  std::string previous;
  if (auto it = rollback_.find(group); it != rollback_.end()) {
    previous = it->second;
    rollback_.erase(it);
  } else {
    // A direct call has no remembered entry; the present selection must be read before the next
    // statement overwrites it.
    previous = presentSelection(group);
  }
  a_.profiles().updateCurrentSelectedMap(group, proxy);
  auto alive = alive_;
  std::exception_ptr failure;
  try {
    co_await c.core->changeProxy(group, proxy);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (failure) {
    common::log("changeProxy(" + group + " -> " + proxy + ") failed: " + app::errorText(failure),
                app::coreFailureLogLevel(failure));
    a_.profiles().updateCurrentSelectedMap(group, previous);
    if (c.global->notify) {
      c.global->notify(c.global->changeProxyFailedText
                           ? c.global->changeProxyFailedText()
                           : "Failed to switch proxy; the previous selection has been restored",
                       models::MessageLevel::error);
    }
    co_return;
  }
  // The core has already switched, so trouble with the old connections is logged and the new
  // selection stands.
  try {
    if (c.settings->appSetting.get().closeConnections) {
      co_await c.core->closeConnections();
    } else {
      co_await c.core->resetConnections();
    }
  } catch (...) {
    const auto f = std::current_exception();
    common::log(
        "changeProxy(" + group + " -> " + proxy + ") connection reset failed: " + app::errorText(f),
        app::coreFailureLogLevel(f));
  }
  if (!*alive) co_return;
  providers::add(c.runtime->checkIpNum);
}

void ProxiesAction::updateGroupsDebounce() {
  auto alive = alive_;
  a_.context().debouncer->call("updateGroups", [this, alive] {
    if (*alive) updateGroups();
  });
}

Future<void> ProxiesAction::updateGroups() { return spawn(doUpdateGroups()); }

// Turns an error into an empty list, so the retry loop of its caller treats a failed read and a
// core with no groups yet in the same way.
QCoro::Task<std::vector<models::Group>> ProxiesAction::readGroups() {
  auto& c = a_.context();
  try {
    auto groups = co_await c.core->getProxiesGroups(
        c.settings->appSetting.get().testUrl, c.runtime->delayDataSource.get(), a_.selectedMap(),
        c.settings->proxiesStyleSetting.get().sortType);
    co_return groups;
  } catch (...) {
    const auto f = std::current_exception();
    common::log("updateGroups error: " + app::errorText(f), app::coreFailureLogLevel(f));
  }
  co_return std::vector<models::Group>{};
}

QCoro::Task<void> ProxiesAction::doUpdateGroups() {
  auto& c = a_.context();
  auto alive = alive_;
  common::log("updateGroups");
  try {
    std::vector<models::Group> groups;
    // Makes up to three reads with 200 ms between them, so at most 400 ms of waiting. The third
    // result is taken even if empty, and the shown groups are then cleared.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      groups = co_await readGroups();
      if (!*alive) co_return;
      if (!groups.empty() || attempt == 3) break;
      co_await app::sleepFor(*c.clock, milliseconds(200));
      if (!*alive) co_return;
    }
    c.runtime->groups.set(std::move(groups));
  } catch (...) {
    const auto f = std::current_exception();
    common::log("updateGroups failed: " + app::errorText(f), app::coreFailureLogLevel(f));
  }
}

void ProxiesAction::updateCurrentGroupName(const std::string& name) {
  const models::Profile* p = a_.currentProfile();
  // An unchanged name returns early, which saves a database write and a change notice.
  if (!p || p->currentGroupName == name) return;
  auto copy = *p;
  copy.currentGroupName = name;
  a_.context().profiles->put(copy);
}

void ProxiesAction::updateCurrentUnfoldSet(models::OrderedSet<std::string> set) {
  const models::Profile* p = a_.currentProfile();
  if (!p) return;
  auto copy = *p;
  copy.unfoldSet = std::move(set);
  a_.context().profiles->put(copy);
}

Future<void> ProxiesAction::delayTest(std::vector<models::Proxy> proxies,
                                      std::optional<std::string> testUrl) {
  auto alive = alive_;
  return spawn([](ProxiesAction* self, std::shared_ptr<bool> alive, std::vector<models::Proxy> ps,
                  std::optional<std::string> url) -> QCoro::Task<void> {
    co_await self->batch(std::move(ps), std::move(url));
    // Raised once after the whole batch, not per result, so the list is not reordered while tests
    // still come in.
    if (*alive) providers::add(self->a_.context().runtime->sortNum);
  }(this, alive, std::move(proxies), std::move(testUrl)));
}

Future<void> ProxiesAction::proxyDelayTest(models::Proxy proxy,
                                           std::optional<std::string> testUrl) {
  return spawn(batch({std::move(proxy)}, std::move(testUrl)));
}

// Resolves each given name to the proxy really behind it, tests each distinct pair of URL and
// proxy once, and waits for the last test. The Job ties the batch to cancelDelayTests, and its
// keys are the pending marks that this batch still holds.
QCoro::Task<void> ProxiesAction::batch(std::vector<models::Proxy> proxies,
                                       std::optional<std::string> testUrl) {
  auto& c = a_.context();
  auto alive = alive_;
  const std::string defaultUrl = state::realTestUrl(testUrl, c.settings->appSetting.get().testUrl);
  const auto groups = c.runtime->groups.get();
  const auto selected = a_.selectedMap();
  std::vector<Target> targets;
  std::set<std::string> seen;
  for (const auto& p : proxies) {
    auto resolved = state::getRealSelectedProxyState(state::SelectedProxyState{p.name, false, {}},
                                                     groups, selected);
    if (resolved.proxyName.empty()) continue;
    const std::string url = state::firstValid(resolved.testUrl, defaultUrl);
    std::string key = state::delayTestKey(url, resolved.proxyName);
    // Two groups that both lead to proxy A with the same URL give the same key, so A is tested
    // once.
    if (!seen.insert(key).second) continue;
    targets.push_back(Target{resolved.proxyName, url, std::move(key)});
  }
  // Needed for the count below: it completes when the last test brings it to zero, so an empty
  // batch would wait forever.
  if (targets.empty()) co_return;
  auto job = std::make_shared<Job>();
  std::vector<std::string> keys;
  for (const auto& t : targets) {
    job->keys.insert(t.key);
    keys.push_back(t.key);
  }
  jobs_.push_back(job);
  c.runtime->pendingDelayTests.acquire(keys);

  struct Batch {
    size_t left;
    app::Completer<void> done;
  };
  auto all = std::make_shared<Batch>(Batch{targets.size(), {}});
  for (const auto& t : targets) {
    pool_.run([this, job, t, all](common::TaskPool::Done finished) {
      auto test = spawn(oneTest(job, t));
      test.onComplete([finished, all] {
        // Gives the pool slot back before the count is lowered, so a waiting test can start even
        // while this batch is ending.
        finished();
        if (--all->left == 0) all->done.complete();
      });
    });
  }
  co_await all->done.future();
  if (!*alive) co_return;
  std::erase(jobs_, job);
  // Tests that returned early because the job was cancelled did not release their keys; what is
  // left is released here. After cancelDelayTests the set is already empty.
  std::vector<std::string> left(job->keys.begin(), job->keys.end());
  job->keys.clear();
  c.runtime->pendingDelayTests.release(left);
}

QCoro::Task<void> ProxiesAction::oneTest(std::shared_ptr<Job> job, Target target) {
  if (job->cancelled) co_return;
  auto alive = alive_;
  auto& c = a_.context();
  std::exception_ptr failure;
  try {
    auto delay = co_await c.core->getDelay(target.url, target.name);
    if (!*alive) co_return;
    // An answer that comes after cancellation belongs to a state that may have been cleared and is
    // dropped.
    if (delay && !job->cancelled) setDelay(*delay);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (failure) {
    try {
      // Rethrown to learn its type: if the core is unavailable, the rest of the job is cancelled
      // instead of letting each test fail in turn.
      std::rethrow_exception(failure);
    } catch (const app::CoreMethodException& e) {
      if (e.isCoreUnavailable()) job->cancelled = true;
    } catch (...) {
    }
    common::log("Delay test failed for " + target.name + ": " + app::errorText(failure),
                app::coreFailureLogLevel(failure));
  }
  // The erase succeeds only while this batch still holds the mark, so a key that cancelDelayTests
  // has already cleared is not released a second time.
  if (job->keys.erase(target.key)) c.runtime->pendingDelayTests.release({target.key});
}

// Requests already sent are not stopped; the flag makes their results be ignored, and tests still
// waiting in the pool return at once.
void ProxiesAction::cancelDelayTests() {
  for (auto& job : jobs_) {
    job->cancelled = true;
    job->keys.clear();
  }
  a_.context().runtime->pendingDelayTests.clear();
}

void ProxiesAction::setDelay(const app::Delay& delay) {
  a_.context().runtime->setDelay(delay.url, delay.name, delay.value);
}

Future<std::string> ProxiesAction::updateProvider(providers::ExternalProvider provider) {
  return spawn(doUpdateProvider(std::move(provider), std::nullopt));
}

Future<std::string> ProxiesAction::sideLoadExternalProvider(providers::ExternalProvider provider,
                                                            std::string content) {
  return spawn(doUpdateProvider(std::move(provider), std::move(content)));
}

// With content the provider is loaded from that text, without it the core fetches it. An empty
// answer counts as success and the provider is read again; any other text goes back to the caller
// unchanged.
QCoro::Task<std::string> ProxiesAction::doUpdateProvider(providers::ExternalProvider provider,
                                                         std::optional<std::string> content) {
  auto& c = a_.context();
  auto& keys = c.runtime->updatingKeys;
  const std::string key = provider.updatingKey();
  const int64_t token = keys.start(key);
  std::exception_ptr failure;
  std::string answer;
  try {
    if (content) {
      answer = co_await c.core->sideLoadExternalProvider(*content, provider.name);
    } else {
      answer = co_await c.core->updateExternalProvider(provider.name);
    }
    if (answer.empty()) {
      auto fresh = co_await c.core->getExternalProvider(provider.name);
      c.runtime->setProvider(fresh);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Done before the rethrow, so a failed update does not leave the provider marked as updating.
  keys.stop(key, token);
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

// ---- Profiles ----

void ProfilesAction::updateCurrentSelectedMap(const std::string& group, const std::string& proxy) {
  const models::Profile* p = a_.currentProfile();
  if (!p) return;
  // The debounced path sets the selection at the click and again at the call; this test keeps the
  // second from writing the same profile again.
  if (const auto* now = p->selectedMap.find(group); now && *now == proxy) return;
  auto copy = *p;
  copy.selectedMap.set(group, proxy);
  a_.context().profiles->put(copy);
}

Future<void> ProfilesAction::installAuthorizedProfile(std::string text) {
  return spawn(doInstall(std::move(text)));
}

QCoro::Task<void> ProfilesAction::doInstall(std::string text) {
  auto& c = a_.context();
  std::optional<models::Profile> profile;
  // Looks for an earlier installed profile, known by its fixed label and empty URL, so a repeated
  // installation replaces its content and does not add another profile.
  for (const auto& p : c.profiles->list()) {
    if (p.label == "Pondel" && p.url.empty()) {
      profile = p;
      break;
    }
  }
  if (!profile) {
    auto made = models::Profile::normal(*c.ids);
    if (!made) throw std::runtime_error(made.error().Text());
    profile = *made;
  }
  app::ConfigCheck check = [core = c.core](std::string path) {
    return core->validateConfig(std::move(path));
  };
  auto saved =
      co_await c.files->saveFile(*profile, QByteArray::fromStdString(text), std::move(check));
  // The profile enters the list before its id is selected; the other way round, the id would name
  // no stored profile and a setup could fall back to another one.
  c.profiles->put(saved);
  c.settings->currentProfileId.set(saved.id);
  auto apply = a_.setup().applyProfile();
  co_await apply;
}

// ---- Exit ----

Future<void> SystemExitCoordinator::exit(std::function<Future<void>()> cleanup) {
  // A repeated call joins the exit under way and its own cleanup is not run.
  if (exit_) return *exit_;
  exit_ = spawn(run(std::move(cleanup)));
  return *exit_;
}

// Shared by the time limit and the regular path, so exitApplication is called once, whichever
// comes first.
Future<void> SystemExitCoordinator::exitOnce() {
  if (!exitOnce_) exitOnce_ = steps_.exitApplication();
  return *exitOnce_;
}

QCoro::Task<void> SystemExitCoordinator::run(std::function<Future<void>()> cleanup) {
  // If a step hangs, the process still exits after kLimit without waiting for the remaining steps.
  auto timer = app::startTimer(clock_, kLimit, [this] { exitOnce(); });
  std::exception_ptr first;
  // The steps run in this order, one after another, and unset ones are skipped. A failure does not
  // stop the later steps; the first one is kept and rethrown at the very end, after the exit call.
  for (auto* step : {&cleanup, &steps_.closeWindow, &steps_.closeCore}) {
    try {
      if (*step) {
        auto f = (*step)();
        co_await f;
      }
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  timer.cancel();
  try {
    auto f = exitOnce();
    co_await f;
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace velora::actions
