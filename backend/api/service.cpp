/*
 * Runs the HTTP backend from an empty process to its exit status. run_service builds the object
 * graph as local variables, hands their addresses on through dependency structs and ends in an
 * HttpServer that blocks in serve(). Later objects point at earlier ones, and their destruction in
 * reverse order keeps those pointers valid to the end. SIGINT and SIGTERM are blocked first and
 * taken by a watcher thread, which cancels one token shared by the model clients and then stops
 * the server. With --print-routes the same graph is built over a scratch folder, its routes are
 * printed and no port is bound.
 */
#include "backend/api/service.h"

#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "backend/analysis/loop/analysis_cycle.h"
#include "backend/analysis/loop/request_retry.h"
#include "backend/analysis/readers/file_reader.h"
#include "backend/analysis/tools/tool_dispatch.h"
#include "backend/analysis/readers/media_types.h"
#include "backend/analysis/readers/video_probe.h"
#include "backend/analysis/vision/image_describer.h"
#include "backend/analysis/vision/vision_image_registry.h"
#include "backend/ai/model_clients.h"
#include "backend/api/app.h"
#include "backend/api/connection_tests.h"
#include "backend/api/desktop_shell.h"
#include "backend/api/http_server.h"
#include "backend/api/icon_image_check.h"
#include "backend/api/instance_lock.h"
#include "backend/api/runtime_file.h"
#include "backend/app/execution/execution_app_service.h"
#include "backend/app/execution/history_app_service.h"
#include "backend/app/execution/journal_history_lookup.h"
#include "backend/app/planning/planner_turn.h"
#include "backend/app/planning/planning_conversation_service.h"
#include "backend/app/planning/planning_ports.h"
#include "backend/app/planning/planning_wiring.h"
#include "backend/app/planning/rule_draft_service.h"
#include "backend/app/planning/scan_content_reader.h"
#include "backend/app/scan/scan_scope.h"
#include "backend/app/scan/scan_workflow_service.h"
#include "backend/app/sessions/organizer_session_service.h"
#include "backend/app/sessions/session_operations.h"
#include "backend/execution/execution_journals.h"
#include "backend/execution/history_store.h"
#include "backend/execution/path_safety.h"
#include "backend/execution/precheck.h"
#include "backend/rollback/rollback_engine.h"
#include "backend/icon_workbench/service/workbench_service.h"
#include "backend/organize/conversation/debug_prompt_history.h"
#include "backend/organize/conversation/model_round.h"
#include "backend/organize/conversation/organizer_conversation.h"
#include "backend/organize/rules/rule_draft_generator.h"
#include "backend/organize/strategy_templates.h"
#include "backend/shared/atomic_write.h"
#include "backend/shared/config.h"
#include "backend/shared/core/address.h"
#include "backend/shared/core/text.h"
#include "backend/shared/debug_events.h"
#include "backend/shared/errors.h"
#include "backend/shared/file_system.h"
#include "backend/shared/logging.h"
#include "backend/shared/protected_folders.h"
#include "backend/shared/settings/config_manager.h"
#include "backend/shared/settings/settings_service.h"

namespace quorvane::api {

namespace fs = std::filesystem;

// An empty setting and a wrong one part ways here: " 8765 " gives 8765, blank text gives nullopt,
// which lets run_service look for a free port, and "0" or text that parse_port_number rejects
// throws, which ends the start.
std::optional<int> parse_port_setting(const std::string& raw) {
  std::string text = trim(raw);
  if (text.empty()) return std::nullopt;
  auto port = parse_port_number(text);
  // Port 0 would let the system pick one that nobody is told about.
  if (!port || *port == 0)
    throw std::invalid_argument("QUORVANE_API_PORT is not a whole number between 1 and 65535: " + text);
  return *port;
}

// An unset variable counts as on, because the default given here is the very text compared
// against; "TRUE" is on as well, while "1" or "yes" is off.
bool reload_enabled(const Environment& env) { return to_lower_ascii(env.get_or(ENV_API_RELOAD, "true")) == "true"; }

namespace {

// Waits for SIGINT/SIGTERM (blocked in every thread), calls `on_signal` once
// (it ends the model requests in flight, so that no worker keeps the stop
// waiting for a slow model) and stops the server; repeats the stop until
// serving has ended, since a stop that arrives before the server loop runs
// would otherwise be lost.
class StopOnSignal {
 public:
  StopOnSignal(HttpServer& server, std::function<void()> on_signal)
      : server_(server), on_signal_(std::move(on_signal)) {
    thread_ = std::thread([this] { run(); });
  }
  // Sets done_ itself, so the thread also ends when serving_ended was not reached. The join then
  // lasts as long as the wait in progress, about a tenth of a second, unless on_signal or stop()
  // takes longer.
  ~StopOnSignal() {
    done_ = true;
    thread_.join();
  }
  void serving_ended() { done_ = true; }

 private:
  // Two phases in one loop: until a signal comes, each turn waits for one; after it, each turn
  // asks the server to stop again. A second signal changes nothing, since it is no longer waited
  // for and stays blocked.
  void run() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // 100 ms. The wait has to end by itself now and then, or the loop would not see done_ when the
    // server ends without a signal.
    timespec tick{0, 100 * 1000 * 1000};
    bool signalled = false;
    while (!done_) {
      if (!signalled) {
        // sigtimedwait returns the signal's number, or -1 on a timeout or an interruption; a
        // number above zero is what counts, so either failure simply goes round again.
        signalled = sigtimedwait(&set, nullptr, &tick) > 0;
        if (signalled && on_signal_) on_signal_();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (signalled) server_.stop();
    }
  }

  HttpServer& server_;
  std::function<void()> on_signal_;
  // Written by the serving thread and read by the watcher, hence atomic.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::vector<fs::path> data_folders_with_temp_files(const ProjectPaths& paths) {
  return {paths.config_path.parent_path(),
          paths.sessions_dir,
          paths.sessions_dir / "locks",
          paths.sessions_dir / "target_profiles",
          paths.history_dir,
          paths.execution_log_dir,
          paths.runtime_dir,
          paths.icon_workbench_dir};
}

int fail_start(const std::string& message) {
  std::fprintf(stderr, "quorvane_api: %s\n", message.c_str());
  return 1;
}

// The root --print-routes builds the service over: a fresh folder in the
// temp folder, removed with everything in it.
class ScratchRoot {
 public:
  // mkdtemp replaces the six X in place with characters that make the name unique and creates the
  // folder, so the buffer has to be a writable string and path_ is taken from it afterwards.
  ScratchRoot() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-routes-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
  }
  ~ScratchRoot() {
    // Removal is best effort: the overload with an error code reports a failure there instead of
    // throwing out of a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, or while the other one still uses it.
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One object per route in the order app.routes() gives, ending in a newline; an application
// without routes prints [].
std::string route_table_json(const Application& app) {
  nlohmann::json table = nlohmann::json::array();
  for (const auto& route : app.routes()) table.push_back({{"method", route.method}, {"path", route.pattern}});
  return table.dump() + "\n";
}

}  // namespace

ServiceOptions parse_service_arguments(int argc, const char* const* argv) {
  ServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--print-routes")
      options.print_routes = true;
    else
      throw std::invalid_argument("unknown argument " + arg + " (known: --print-routes)");
  }
  return options;
}

// A start-up step that fails returns through fail_start with status 1, and the steps after it do
// not run. From the first dependency struct on, objects hold raw pointers and references to locals
// declared above them, so moving a declaration into a narrower block, or below the object that
// uses it, would break the graph.
int run_service(Environment& env, const ServiceOptions& options) {
  // Signals go to the watcher thread only; threads made later inherit this.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A blocked signal stays pending until the watcher's sigtimedwait takes it, so a stop requested
  // during start-up is acted on once serving begins instead of killing the process halfway.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the client has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // The object shares its name with the namespace alias. A name in front of :: is looked up among
  // namespaces and types only, so fs::path below still means the standard path, while fs alone
  // means this object.
  RealFileSystem fs;
  SystemClock clock;
  ProjectPaths paths;
  // Printing the routes serves nothing and leaves the project root alone.
  const bool serving = !options.print_routes;
  // Declared ahead of the services built over its folder, so the folder is removed after those
  // objects are destroyed.
  std::optional<ScratchRoot> scratch;
  try {
    fs::path source_root = resolve_source_root();
    if (serving) {
      paths = ProjectPaths::under(source_root, resolve_project_root(env, source_root));
      // The .env file is loaded before the host, port, token and reload settings are read from
      // env, so that it can supply them.
      load_env_file(paths.env_path, env, fs);
    } else {
      scratch.emplace();
      paths = ProjectPaths::under(source_root, scratch->path());
    }
    create_data_folders(paths, fs);
  } catch (const std::exception& e) {
    return fail_start(std::string("configuration could not be loaded: ") + e.what());
  }

  const std::string host = env.get_or(ENV_API_HOST, "127.0.0.1");
  fs::path runtime_log;
  try {
    runtime_log = setup_backend_logging(LogSetup{paths.backend_log_dir, 7, LogLevel::Info, true, nullptr});
  } catch (const std::exception& e) {
    return fail_start(std::string("runtime log could not be set up: ") + e.what());
  }
  Logger log("quorvane.api.main");

  // A second service on this root would take over the runtime file of the
  // first, which still serves, and race it on every data file. The lock
  // decides at once, before the runtime file is read; the health check of
  // the runtime file stays for a service that holds no lock.
  std::optional<InstanceLock> instance;
  if (serving) {
    try {
      // Constructed into a variable of the outer scope: the lock object has to live until
      // run_service returns, not just to the end of this block.
      instance.emplace(paths.backend_lock_path);
    } catch (const std::exception& e) {
      log.error("backend.instance_lock_failed path={} error={}", paths.backend_lock_path.string(), e.what());
      return fail_start(std::string("the instance lock could not be taken: ") + e.what());
    }
    if (!instance->held()) {
      const std::string other = instance->holder().empty() ? std::string("another process") : instance->holder();
      log.error("backend.refused reason=active_instance lock_file={} other={}", paths.backend_lock_path.string(),
                other);
      return fail_start("this project root is already served by an active backend instance (" + other + ", " +
                        paths.backend_lock_path.string() + "); not starting a second one");
    }
  }
  if (auto other = serving ? live_backend_instance(fs, paths.backend_runtime_path) : std::nullopt) {
    log.error("backend.refused reason=active_instance runtime_file={} other={}", paths.backend_runtime_path.string(),
              *other);
    return fail_start("this project root is already served by an active backend instance (" + *other + ", " +
                      paths.backend_runtime_path.string() + "); not starting a second one");
  }
  // Temporary files of writes a crash cut short; nothing of ours writes yet.
  if (serving) {
    // Waits until both instance checks have passed, because another running service could have a
    // temporary file in these folders that it is still writing. A folder that fails is logged and
    // the rest are still searched.
    int removed = 0;
    for (const fs::path& dir : data_folders_with_temp_files(paths)) {
      try {
        removed += remove_stale_temp_files(fs, dir);
      } catch (const std::exception& e) {
        log.exception("backend.stale_temp_files_failed path=" + dir.string(), e);
      }
    }
    if (removed > 0) log.info("backend.stale_temp_files_removed count={}", removed);
  }

  std::optional<int> fixed_port;
  try {
    fixed_port = parse_port_setting(env.get_or(ENV_API_PORT, ""));
  } catch (const std::exception& e) {
    log.error("backend.invalid_port error={}", e.what());
    return fail_start(e.what());
  }
  // Both conditions are needed for a refusal: a loopback host starts without a token, another host
  // only with one.
  if (!is_loopback_host(host) && configured_api_token(env).empty()) {
    std::string message = "refusing to listen on " + host +
                          " without QUORVANE_API_TOKEN: the service would expose files and "
                          "settings to the network; set a token or use a loopback host";
    log.error("backend.refused host={} reason=no_token", host);
    return fail_start(message);
  }

  // Settings load once the start is known to go ahead and the log is set
  // up, so that a secret that cannot be unprotected is reported there.
  std::unique_ptr<SecretProtector> protector;
  // Is given a reference to the protector, so it is declared after it and destroyed before it.
  std::unique_ptr<ConfigManager> config_manager;
  try {
    protector = std::make_unique<SecretProtector>(SecretProtector::default_key_dir(env));
    config_manager = std::make_unique<ConfigManager>(paths, fs, env, *protector);
  } catch (const ServiceError& e) {
    log.error("backend.settings_failed code={} detail={}", e.code(), e.detail());
    return fail_start("settings could not be loaded: " + e.code() + ": " + e.detail());
  } catch (const std::exception& e) {
    log.exception("backend.settings_failed path=" + paths.config_path.string(), e);
    return fail_start(std::string("settings could not be loaded: ") + e.what());
  }
  Configuration config(env, config_manager.get());
  // No configured key reaches a log line or a debug record from here on.
  const SecretSource& secrets = config_manager->service();
  LogSecretsScope log_secrets(&secrets);

  DebugEventLog debug_events(
      paths.debug_log_path, clock, [&config] { return config.debug_mode_enabled(); }, &secrets);
  // Set when a stop signal comes: every model request in flight ends (the
  // planner's, the scans', the icon workbench's), and the work waiting on one
  // is recorded as interrupted.
  const auto stopping = std::make_shared<ai::CancelToken>();
  AppServices services;
  services.env = &env;
  services.fs = &fs;
  services.clock = &clock;
  services.paths = &paths;
  services.config = &config;
  services.debug_events = &debug_events;
  services.config_manager = config_manager.get();
  TimedVisionImageRegistry vision_images(clock, fs);
  services.vision_images = &vision_images;
  ConnectionTestDeps test_deps;
  // Looks the family up at the time of the call instead of copying the configuration now, so
  // settings changed while serving can be picked up.
  test_deps.runtime = [&config_manager](const std::string& family) {
    return config_manager->service().get_runtime_family_config(family);
  };
  test_deps.client_defaults.proxy = ai::system_proxy(env);
  // The same token as in the model clients, the scans and the icon workbench: one cancel() from
  // the signal watcher reaches them all.
  test_deps.client_defaults.cancel = stopping;
  test_deps.vision_images = &vision_images;
  test_deps.env = &env;
  test_deps.fs = &fs;
  test_deps.backend_runtime_path = paths.backend_runtime_path;
  test_deps.debug_events = &debug_events;
  SettingsConnectionTester connection_tests(std::move(test_deps));
  services.connection_tests = &connection_tests;
  SessionStore session_store(paths.sessions_dir, fs, clock);
  if (serving) {
    // The service starts all the same; requests that need the folder name it.
    try {
      (void)fs.list_directory(paths.sessions_dir);
    } catch (const std::exception& e) {
      log.error("sessions.folder_unreadable path={} error={}", paths.sessions_dir.string(), e.what());
    }
    try {
      // Runs before the hub and the request threads exist, so nothing else in this process touches
      // the session store meanwhile.
      if (int settled = session_store.settle_after_restart(); settled > 0)
        log.warning("sessions.index_settled count={} reason=save_cut_short", settled);
    } catch (const std::exception& e) {
      log.exception("sessions.settle_failed", e);
    }
  }
  HistoryStore history_store(fs, clock, paths.latest_by_directory_path, paths.execution_log_dir);
  ActiveExecutions active_executions;
  ExecutionJournals journals(history_store, active_executions);
  HubWiring wiring;
  wiring.execution_history = std::make_unique<JournalHistoryLookup>(journals);
  auto scan_scope = std::make_unique<app::ScanScope>(fs);
  // Taken before the move on the next line: moving the unique_ptr hands over ownership while the
  // object stays at its address, so the scan service can use this reference for as long as the new
  // owner keeps the object.
  const app::ScanScope& scope = *scan_scope;
  wiring.scope_reader = std::move(scan_scope);
  // A factory and not an object, because the recovery needs the hub, which does not exist until
  // wiring has been moved into it.
  wiring.orphan_recovery = [&session_store, &clock](LifecycleHost& hub) {
    return std::make_unique<SessionLifecycleService>(hub, session_store, clock);
  };
  // The planning state: built by the hub over itself; the hub keeps it and
  // hands each service its port of it (hub.planning()).
  wiring.planning = planning_state_factory(organize::StrategyCatalog::embedded(), clock);
  // One protected-folder table for the sources and destinations of
  // sessions (and, with it, execution).
  const ProtectedFolders protected_folders(env, paths.project_root, fs);
  PathSafety path_safety(protected_folders, fs);
  HubOptions hub_options;
  hub_options.project_root = paths.project_root;
  hub_options.protected_folders = &protected_folders;
  hub_options.text_stream_max_seconds = [&config] { return static_cast<int>(config.text_stream_max_seconds()); };
  hub_options.debug_events = &debug_events;
  // wiring and hub_options are moved from here; whatever the hub needs must be set on them above
  // this line.
  OrganizerSessionService hub(session_store, fs, clock, std::move(wiring), std::move(hub_options));
  app::PlanningPorts& planning = hub.planning();
  SessionOperations sessions(hub, path_safety);
  services.target_profiles = &sessions.target_profiles();
  services.sessions = &sessions;
  Precheck precheck(fs, path_safety);
  ExecutionEngine execution_engine(fs, clock, journals, path_safety);
  RollbackEngine rollback_engine(fs, journals);
  // One planning gate per session, shared by the chat, the hand edits, the
  // automatic plan after a scan and the precheck.
  PlanningGates planning_gates;
  // ExecutionAppService copies this struct, so a pointer assigned after the service is constructed
  // would not reach it.
  app::ExecutionDeps execution_deps;
  execution_deps.host = &hub;
  execution_deps.planning = &planning;
  execution_deps.resolver = &hub.target_resolver();
  execution_deps.store = &session_store;
  execution_deps.markers = &hub.markers();
  execution_deps.guards = &hub.execution_guards();
  execution_deps.fs = &fs;
  execution_deps.precheck = &precheck;
  execution_deps.engine = &execution_engine;
  execution_deps.rollback = &rollback_engine;
  execution_deps.journals = &journals;
  execution_deps.gates = &planning_gates;
  app::ExecutionAppService execution(execution_deps);
  services.execution = &execution;
  app::HistoryAppService history(hub, journals);
  services.history = &history;

  // The organiser: model rounds through the settings' text model, item
  // inspections through the scan's file reader.
  ai::ModelClientFactory model_clients(
      [&config_manager](const std::string& family) {
        return config_manager->service().get_runtime_family_config(family);
      },
      config, env, stopping);
  analysis::MediaTypeTable media_types(analysis::SYSTEM_MIME_TYPES_PATH);
  analysis::VideoProbe video_probe(env);
  analysis::VisionDescriberDeps vision_deps;
  vision_deps.clients = &model_clients;
  vision_deps.env = &env;
  vision_deps.media_types = &media_types;
  vision_deps.images = &vision_images;
  vision_deps.fs = &fs;
  vision_deps.backend_runtime_path = paths.backend_runtime_path;
  vision_deps.debug_events = &debug_events;
  analysis::VisionImageDescriber image_describer(vision_deps);
  analysis::FileReader file_reader({&media_types, &image_describer, &video_probe});
  ScanContentReader item_reader(file_reader);
  organize::DebugPromptHistory prompt_history(fs, paths.runtime_dir / "debug_prompt.json", clock, &debug_events);
  organize::OrganizerModelRound model_round({&model_clients, &config, &env, &clock, &prompt_history, &debug_events});
  organize::ModelOrganizerConversation organizer(organize::StrategyCatalog::embedded(), model_round, item_reader);
  PlannerTurn planner_turn(planning, organizer, hub, organize::StrategyCatalog::embedded(), stopping);
  // The orchestrator comes from sessions, which was constructed before the planner turn and the
  // execution service existed, so it is handed them afterwards. This has to happen before requests
  // are served.
  sessions.orchestrator().connect(&planner_turn, &execution, &planning_gates);
  app::ConversationDeps conversation_deps;
  conversation_deps.host = &hub;
  conversation_deps.planning = &planning;
  conversation_deps.planner = &planner_turn;
  conversation_deps.orchestrator = &sessions.orchestrator();
  conversation_deps.resolver = &hub.target_resolver();
  conversation_deps.execution = &execution;
  conversation_deps.gates = &planning_gates;
  conversation_deps.debug_mode = [&config] { return config.debug_mode_enabled(); };
  app::PlanningConversationService conversation(conversation_deps);
  services.planning = &conversation;
  // Scans: the analysis loop over the same file reader, in the scan
  // threads of the scan workflow (stopped before the hub goes away).
  analysis::AnalysisToolDispatcher analysis_tools(file_reader);
  analysis::RealRetryWait retry_wait;
  analysis::AnalysisCycle analysis_cycle({&model_clients, &config, &analysis_tools, &retry_wait, &debug_events});
  app::ScanDeps scan_deps;
  scan_deps.host = &hub;
  scan_deps.store = &session_store;
  scan_deps.planning = &planning;
  scan_deps.planner = &planner_turn;
  scan_deps.orchestrator = &sessions.orchestrator();
  scan_deps.targets = &hub.target_manager();
  scan_deps.markers = &hub.markers();
  scan_deps.scope = &scope;
  scan_deps.cycle = &analysis_cycle;
  scan_deps.stop = stopping;
  app::ScanWorkflowService scans(scan_deps);
  services.scans = &scans;
  // Abandoning a scanning session stops its scan first (the stop button).
  sessions.lifecycle().stop_scans_with(&scans);
  organize::ModelRuleAdvisor rule_advisor(model_clients);
  app::RuleDraftService rule_drafts(hub, journals, hub.target_profiles(), rule_advisor);
  services.rule_drafts = &rule_drafts;
  GioDesktopShell desktop_shell(env);
  services.desktop_shell = &desktop_shell;
  icon::IconWorkbenchDeps icon_deps;
  icon_deps.root = paths.icon_workbench_dir;
  icon_deps.fs = &fs;
  icon_deps.clock = &clock;
  icon_deps.settings = &config_manager->service();
  icon_deps.cwd = fs::current_path();
  icon_deps.proxy = ai::system_proxy(env);
  icon_deps.stop = stopping;
  ReaderModuleImageCheck icon_images;
  icon_deps.images = &icon_images;
  icon::IconWorkbenchService icon_workbench(icon_deps);
  services.icon_workbench = &icon_workbench;
  // By now services has to be filled. With print_routes this is as far as the run goes, since
  // mounting the routes needs the services but no socket.
  std::unique_ptr<Application> app = create_app(services);
  if (options.print_routes) {
    std::fputs(route_table_json(*app).c_str(), stdout);
    // Output is buffered, so a failed write may show only when it is flushed; the exit status then
    // tells the caller that the route table is incomplete.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  HttpServer server(*app, ConnectionLimits{},
                    RequestHooks{.begin = options.before_request, .end = options.after_request});

  const int preferred = fixed_port.value_or(DEFAULT_PORT);
  // Stays at the preferred port when one is fixed; only the search below can change it. With 8765
  // in use and 8766 free the search gives 8766, and the fallback warning names both.
  int port = preferred;
  try {
    if (fixed_port) {
      if (!server.bind(host, *fixed_port))
        throw std::runtime_error("cannot bind " + host + ":" + std::to_string(*fixed_port));
    } else {
      port = server.bind_first_available(host, DEFAULT_PORT, PORT_FALLBACK_ATTEMPTS);
    }
  } catch (const std::exception& e) {
    log.error("backend.bind_failed host={} port={} error={}", host, preferred, e.what());
    log.info("backend.stopping host={} port={}", host, preferred);
    return fail_start(e.what());
  }
  if (port != preferred)
    log.warning("backend.port_fallback preferred={} actual={} reason=port_in_use", preferred, port);

  const bool reload = reload_enabled(env);
  // Has to follow the bind, which settles the port used in the default; a configured base URL
  // replaces that default as a whole.
  const std::string base_url = env.get_or(ENV_API_BASE_URL, "http://" + host + ":" + std::to_string(port));
  // The same owner value writes the runtime file and clears it at the end, which lets the clearing
  // tell this process's file from one written later by another.
  const RuntimeOwner owner{static_cast<long long>(::getpid()), env.get(ENV_INSTANCE_ID)};
  try {
    // Written once the port is bound, since readers learn the port from it, and before serving
    // starts; a start that cannot publish its port is given up.
    write_backend_runtime(fs, paths.backend_runtime_path, base_url, host, port, owner, clock);
  } catch (const std::exception& e) {
    log.exception("backend.runtime_file_failed path=" + paths.backend_runtime_path.string(), e);
    return fail_start(std::string("runtime file could not be written: ") + e.what());
  }
  log.info("backend.starting host={} port={} reload={} runtime_log={}", host, port, reload ? "True" : "False",
           runtime_log.string());
  if (reload) {
    log.info("backend.reload_enabled cwd={}", fs::current_path().string());
    log.warning("backend.reload_unsupported reason=no_source_watcher serving=once");
  }

  // The start read only the heads of the stored sessions; those in progress
  // are parsed now, while the first requests are answered.
  std::jthread warm_up;
  // The jthread's destructor requests a stop and joins. It is destroyed before session_store,
  // which it uses by reference, also when an exception leaves the function.
  if (serving)
    warm_up = std::jthread([&session_store](std::stop_token stop) { session_store.warm_after_restart(stop); });
  // Stays false when serve() throws, which makes the exit status 1 after the shutdown steps below.
  bool ok = false;
  {
    // Lives in a block of its own, so the watcher thread is joined before the runtime file is
    // cleared and before the objects it refers to are destroyed. The cancel happens ahead of the
    // first stop().
    StopOnSignal watcher(server, [&stopping] { stopping->cancel(); });
    try {
      ok = server.serve();
    } catch (const std::exception& e) {
      log.exception("backend.serve_failed", e);
    }
    watcher.serving_ended();
  }
  log.info("backend.stopping host={} port={}", host, port);
  try {
    clear_backend_runtime(fs, paths.backend_runtime_path, owner);
  } catch (const std::exception& e) {
    log.exception("backend.runtime_file_clear_failed", e);
  }
  return ok ? 0 : 1;
}

}  // namespace quorvane::api
