#pragma once
// The one application object: the server list, the selection and mode, the connection state,
// the latency table and the page bridge. Everything here lives on the main loop's thread except
// `pings` (under `pingsLock`). Background work captures the controller weakly, never strongly,
// and comes back through main(), so the controller is only ever released on the main loop.
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/device_login.h"
#include "controller/start_work.h"
#include "controller/ui_host.h"
#include "platform/main_loop.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "platform/serial_queue.h"
#include "selection/autopick.h"
#include "selection/latency.h"
#include "storage/json.h"
#include "subscription/profile.h"
#include "subscription/sub_info.h"
#include "updates/updates.h"

class Settings;
class UserSocket;
struct SplitWork;

// The controller's keys in the user defaults.
namespace DefaultsKey {
inline constexpr char mode[] = "kavelo.mode";
inline constexpr char email[] = "kavelo.email";
inline constexpr char previewSeen[] = "previewSeen";
inline constexpr char newsSeen[] = "newsSeen";
}  // namespace DefaultsKey

class Controller : public std::enable_shared_from_this<Controller> {
  public:
    using Pings = ::Pings;
    using Clock = MainLoop::Clock;

    static constexpr double pingIntervalSec = 60;

    // Loads the settings, restores the saved state and installs the timers on `loop`.
    static std::shared_ptr<Controller> create(std::shared_ptr<MainLoop> loop,
                                              std::shared_ptr<Opener> opener);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Stored state.
    std::weak_ptr<UIHost> ui;
    int socksPort = 10808;
    int httpPort = 10809;
    std::shared_ptr<Process> proc;  // the running connection core
    std::vector<ProfilePtr> profiles;
    std::string selected = "auto";
    Pings pings;  // only under pingsLock
    mutable std::mutex pingsLock;
    ProfilePtr activeProfile;
    std::optional<SubInfo> subInfo;
    std::string mode = "proxy";
    std::string activeMode = "proxy";
    SerialQueue netQ{"kavelo.net"};
    int64_t startGen = 0;
    std::optional<std::string> tunIf;
    int tunIfChanged = 0;
    const std::shared_ptr<Settings> settings;
    bool connected = false;
    bool busy = false;
    bool exiting = false;
    bool pingRunning = false;
    bool pingOneRunning = false;
    bool uiReady = false;
    bool restartPending = false;
    std::optional<Json> payInfo;
    std::optional<std::string> payError;
    std::optional<std::string> payCreating;
    std::optional<Json> payWaiting;
    bool payDone = false;
    bool payLoading = false;
    bool payPolling = false;
    Clock::time_point payUntil;
    MainLoop::TimerPtr payTimer;
    std::optional<Updates::Info> update;
    bool updating = false;
    int updateChecks = 0;  // checks whose answer has not come back to the loop yet
    std::string notifiedVersion;
    int healthFails = 0;
    Clock::time_point lastSubRefresh;
    Clock::time_point lastAutoSwitch;  // starts in the distant past
    std::vector<Clock::time_point> crashes;
    Clock::time_point connAt;
    std::optional<std::string> startLink;
    std::vector<MainLoop::TimerPtr> timers;
    int64_t importID = 0;
    std::optional<std::string> importingURL;
    // The stored server list, selection and traffic figures are being loaded off the loop
    // (loadSaved). Something that sets `profiles` first clears it, and the late load is dropped.
    // Meanwhile page commands wait (see onMessage).
    bool restoring = false;
    std::shared_ptr<DeviceLogin> loginRequest;
    // How a device login waits; tests put a virtual clock here.
    DeviceLogin::Timing loginTiming = DeviceLogin::Timing::real();

    // The signed-in account's e-mail, "" when signed out.
    std::string email() const;

    // Startup restore and the selection. loadSaved() returns at once; the state is in place
    // when `restoring` has gone false, after a block it posts to the loop has run.
    void loadSaved();
    std::string savedSub() const;
    // Persists the selection; a failed write is told to the user.
    void saveSel();
    // settings->save(), and a failed write told to the user.
    void saveSettings();
    // Hands what storage has to tell the user to the host, once the page is there.
    void tellStorageNotices();
    ProfilePtr byTag(const std::string& tag) const;
    ProfilePtr byName(const std::string& name) const;
    Pings pingsSnapshot() const;
    void fixSel();
    // Shutdown, synchronous on the calling thread.
    void cleanup();

    // Runs `block` later on the main loop; safe from any thread.
    void main(MainLoop::Block block);
    MainLoop& loop() const { return *loop_; }

    // Runs `block` once the stored state is in place and the commands that waited for it have
    // been handled: at once when nothing is being loaded.
    void whenLoaded(MainLoop::Block block);

    // Page bridge. While the stored state loads, every command but the window's own (min,
    // close, quit) waits, in order, and is handled as soon as the state is in place, so that
    // "ready" answers from the stored list and "select" or "connect" work on it.
    void onMessage(const Json& message);
    void push(const Json& event);
    void pushState();
    void pushInfo();
    void pushSettings();
    void pushServers();
    std::string curName() const;
    std::string curFlag() const;
    void toast(const std::string& message);
    // Hands a web address (http or https) to the desktop's browser; anything else is dropped.
    void openUrl(const std::string& url);
    void setTheme(const std::string& theme);
    void setRuDirect(bool on);

    // Latency of every server; with `health` also the check of the running connection.
    void pingCycle(bool health);
    // Probes the servers and returns when every probe has finished. Blocking; not on the main
    // loop's thread.
    void pingAllSync(const std::vector<ProfilePtr>& list, Latency::Method method);
    // Measures the server in use or about to be used and shows the figure as a toast.
    void pingOne();
    // Moves an automatic connection to a better server after a latency cycle.
    void decideAuto();
    // The quiet subscription refresh, at most once an hour.
    void hourlyRefresh();

    // Validates a subscription URL, downloads it off the loop and stores it; the latest import
    // wins. `silent` keeps every toast back.
    void doImport(const std::string& link, bool silent);
    // Gives up the running import: its download may go on, but its outcome is dropped.
    void cancelImport();
    // A link that opened the application from outside; kept in `startLink` until "ready".
    void handleLink(const std::string& link);
    // Asks the user whether a link may change the account; false without a host.
    bool confirmLink();
    // Completes a sign-in (or, with `claim`, an account claim) and imports its subscription.
    // With `verified` the service's answer is already at hand and nothing is sent.
    void authVerify(const std::string& email, const std::string& code, bool claim,
                    std::optional<Json> verified);
    // The payment screen's offer.
    void payOpen();
    // Creates a payment and follows it every 4 s for at most 30 min.
    void payCreate(const std::string& plan, int64_t devices);
    void payPoll();
    void pushPay();

    // The account: sign-in by e-mail code, the device login, sign-out and the device list.
    void authStart(const std::string& email);
    void deviceStart(const std::string& code);
    void deviceCancel();
    void logout();
    void loadDevices();
    void deleteDevice(const std::string& hwid);
    void pushAccount();
    std::string supportChatUrl() const;

    // Updates: the check (manual ones answer with a toast), the "update" event, the install.
    void checkUpdate(bool manual);
    void pushUpdate(std::optional<int> pct);
    void installUpdate();
    // Where a downloaded update is kept; tests put their own directory here.
    std::filesystem::path downloadDir = Updates::downloadDir();

    // Connection lifecycle: connect, switch and disconnect, crash restarts and the tunnel watch.
    void connect();
    // Starts a core with `profile` (none: the server the selection names); `isSwitch` replaces
    // a running connection.
    void startCore(ProfilePtr profile, bool isSwitch);
    void disconnect();
    void setMode(const std::string& value);
    void onStarted(const std::shared_ptr<Process>& process, const ProfilePtr& profile,
                   std::optional<std::string> error, bool isSwitch);
    void onProcExited(const std::shared_ptr<Process>& process);
    // Run by the 3 s timer: a lost helper or a changed primary interface in tun mode.
    void tunnelWatch();
    // Brings a running TUN connection in line with the stored split mode and applications (no
    // reconnect); nothing outside TUN mode.
    void applySplit();
    // Starts a chosen application (a desktop-entry ID) in the split group.
    void splitRun(const std::string& desktopId);
    // Split tunnelling's state for the page: applied to the running TUN connection, and the
    // last failure to apply it ("" when none).
    bool splitActive = false;
    std::string splitError;
    // The mode of this run only (kavelo-cli connect --split); none: the stored one.
    std::optional<std::string> splitModeOverride;
    std::string splitMode() const;
    void pushSplit();
    // Serves split.sock in the data directory until cleanup(): kavelo-cli split-run asks there
    // to have its own process moved into the split group. Only for the one controller that
    // holds the data directory.
    void serveSplitSocket();

  private:
    Controller(std::shared_ptr<MainLoop> loop, std::shared_ptr<Opener> opener);
    void installTimers();
    void restore(std::vector<ProfilePtr> list);
    // Handles the commands that waited for the stored state, then runs the whenLoaded blocks.
    void releaseHeld();
    void handle(const Json& message);
    void onReady();
    void storeImport(int64_t id, const std::string& url, std::vector<ProfilePtr> list,
                     const std::string& text, const std::string& userinfo, bool silent);
    void onSelect(const std::string& tag);
    void fetchNews();
    void openLog();
    void pingCycleDone(const std::vector<ProfilePtr>& list, std::optional<bool> healthy, int port,
                       const std::shared_ptr<Process>& process);
    template <class F>
    void withUi(F f) {
        if (auto host = ui.lock()) f(*host);
    }

    std::shared_ptr<MainLoop> loop_;
    std::shared_ptr<Opener> opener_;
    std::shared_future<void> loadDone_;  // the load started by loadSaved() has ended
    std::deque<Json> held_;              // commands that came while `restoring`
    std::vector<MainLoop::Block> afterLoad_;

    // The outcome of a start, back on the main loop.
    void applyStart(const StartWork::Outcome& outcome);
    // Split tunnelling's inner parts (split.cpp).
    std::shared_ptr<SplitWork> splitWork_;
    std::shared_ptr<SplitWork> splitWork();
    // Before a TUN start: the helper's kept mode brought in line with the one chosen now.
    void splitBeforeStart();
    MainLoop::TimerPtr splitTimer_;
    int64_t splitGen_ = 0;
    std::unique_ptr<UserSocket> splitSocket_;
    void splitApplied(int64_t generation, const std::string& mode, const std::string& error,
                      bool watch);
    void splitWatch();
    // The connection is gone or no longer TUN: nothing of split tunnelling is applied.
    void splitOff();
    void splitAsked(int fd, pid_t peer);
    // Leaves the machine as no connection does: queued behind any start, it takes the tunnel
    // down, switches the recorded system proxy off and stops `taken`.
    void releaseMachine(std::shared_ptr<Process> taken);
};
