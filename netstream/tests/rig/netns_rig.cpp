/*
 * Builds small test networks on one machine: a hub network namespace holding a bridge, and one
 * namespace per node joined to it by a veth pair. A rig sets up the hub first and then the nodes,
 * nearly all of it by running the `ip`, `nft` and `tc` tools, and puts the text of a failed step
 * in `error_`. Work enters a node through a thread or forked child that switches namespace, or
 * through `ip netns exec`. A process-wide slot table lets exit and signal handlers remove
 * namespaces whose rig was not destroyed, and a sweep at the first rig clears those of dead
 * processes.
 */
#include "rig/netns_rig.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace netrig {
namespace {

constexpr const char* kNetnsDir = "/run/netns";
// Names read prefix, pid, "x", rig id, role, such as "vrig4242x0n1". The stale sweep parses this
// form, so the constructor and the sweep must change together.
constexpr const char* kPrefix = "vrig";

// Namespaces this process made and has not removed yet, kept in a form a
// signal handler can walk without allocating or locking.
constexpr int kSlots = 256;
struct Slot {
    // Claim flag: whoever swaps it from true to false takes the slot out of the table, so two
    // cleanups never both act on one entry.
    std::atomic<bool> used{false};
    std::atomic<pid_t> owner{0}; // a forked child inherits the table but owns none of it
    char path[128];
};
Slot slots[kSlots];

std::atomic<int> next_rig_id{0};
std::once_flag setup_once;
struct sigaction old_actions[NSIG];
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT};

// Unmounting the bind mount and removing its file is all "ip netns del"
// does; the kernel frees the namespace, and the veth ends in it, once no
// thread is inside any more. Both calls are async-signal-safe.
void remove_namespace_path(const char* path)
{
    // The unmount comes first because a file that is still a mount point cannot be unlinked.
    // MNT_DETACH lets it succeed while something still uses the mount.
    umount2(path, MNT_DETACH);
    unlink(path);
}

void remove_all_registered()
{
    pid_t me = getpid();
    for (Slot& s : slots) {
        if (s.owner != me)
            continue;
        bool expected = true;
        if (s.used.compare_exchange_strong(expected, false))
            remove_namespace_path(s.path);
    }
}

void on_signal(int sig)
{
    remove_all_registered();
    // With the earlier action back in place, the raised signal stays pending until this handler
    // returns, then takes its former effect, such as ending the process.
    sigaction(sig, &old_actions[sig], nullptr);
    raise(sig);
}

void register_namespace(const std::string& name)
{
    pid_t me = getpid();
    for (Slot& s : slots) {
        // Reset for each slot, since a failed exchange overwrites it with the value found.
        bool expected = false;
        if (!s.used.compare_exchange_strong(expected, true))
            continue;
        // Filled after the claim: a signal in between finds a stale owner
        // and leaves the slot alone; the next rig's stale sweep covers it.
        s.owner = 0;
        std::snprintf(s.path, sizeof s.path, "%s/%s", kNetnsDir, name.c_str());
        s.owner = me;
        return;
    }
}

// Frees the slot before touching the path, so a signal or exit during the removal does not repeat
// it. A name that is not in the table is still unmounted and unlinked.
void remove_namespace(const std::string& name)
{
    char path[128];
    std::snprintf(path, sizeof path, "%s/%s", kNetnsDir, name.c_str());
    for (Slot& s : slots) {
        if (s.used.load() && std::strcmp(s.path, path) == 0) {
            bool expected = true;
            if (s.used.compare_exchange_strong(expected, false))
                break;
        }
    }
    remove_namespace_path(path);
}

void setup_process()
{
    remove_stale_namespaces();
    // Covers an exit() while a rig is still alive on some stack, where its destructor would not
    // run.
    std::atexit(remove_all_registered);
    for (int sig : kSignals) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, &old_actions[sig]);
    }
}

// posix_spawn does not search PATH, so a bare name such as "nft" must become a full path here. One
// found in none of the directories comes back unchanged.
std::string resolve(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    // Tools of iproute2 and nftables live in sbin, which a test's PATH may lack.
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = dir + program;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return program;
}

// Moves only the calling thread. The descriptor can be closed at once, because the thread itself
// then keeps the namespace alive. Returns 0 on success and -1 on failure.
int enter_namespace(const std::string& ns)
{
    std::string path = std::string(kNetnsDir) + "/" + ns;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    return rc;
}

} // namespace

bool is_root()
{
    return geteuid() == 0;
}

// Runs a program to its end and returns true only for a normal exit with status 0. Standard output
// and error arrive mixed in `output`, also when the program fails; if it cannot be started,
// `output` holds the reason.
bool run_command(const std::vector<std::string>& argv, std::string* output)
{
    if (argv.empty())
        return false;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args = argv;
    args[0] = resolve(argv[0]);
    std::vector<char*> cargs;
    // These pointers go into `args`, which must not change until the spawn is done.
    for (auto& a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before the read loop, or the loop would never see end of
    // file.
    close(pipe_fds[1]);
    std::string text;
    if (rc == 0) {
        char buf[512];
        ssize_t n;
        // Drained before waitpid: a child with more output than the pipe holds would block, and
        // waiting for it first would hang both. An interrupted read is retried.
        while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                text.append(buf, static_cast<size_t>(n));
    } else {
        text = std::string("cannot start ") + args[0] + ": " + std::strerror(rc);
    }
    close(pipe_fds[0]);
    int status = 0;
    bool ok = false;
    if (rc == 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (output)
        *output = text;
    return ok;
}

int remove_stale_namespaces(const char* directory)
{
    DIR* dir = opendir(directory);
    if (!dir)
        return 0;
    int removed = 0;
    size_t plen = std::strlen(kPrefix);
    while (dirent* e = readdir(dir)) {
        if (std::strncmp(e->d_name, kPrefix, plen) != 0)
            continue;
        // For "vrig4242x0h" strtol yields 4242 and stops at the "x". Names with no digits, another
        // separator or a pid of zero are left alone.
        char* end = nullptr;
        long pid = std::strtol(e->d_name + plen, &end, 10);
        if (end == e->d_name + plen || *end != 'x' || pid <= 0)
            continue;
        // Signal 0 only probes. Any answer but ESRCH, including a refusal for lack of permission,
        // means the process exists and its namespace stays.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        char path[300];
        std::snprintf(path, sizeof path, "%s/%s", directory, e->d_name);
        remove_namespace_path(path);
        ++removed;
    }
    closedir(dir);
    return removed;
}

uint32_t Rig::broadcast_be()
{
    return htonl(0x0A4D00FFu);
}

uint32_t Rig::address_be(int host)
{
    return htonl(0x0A4D0000u | (static_cast<uint32_t>(host) & 0xFFu));
}

Rig::Rig(int nodes)
{
    std::call_once(setup_once, setup_process);
    id_ = next_rig_id.fetch_add(1);
    // The pid separates test processes running at once, the id separates rigs within one process.
    prefix_ = std::string(kPrefix) + std::to_string(getpid()) + "x" + std::to_string(id_);
    hub_ = prefix_ + "h";
    if (!is_root()) {
        error_ = "not root";
        return;
    }
    if (!step({"ip", "netns", "add", hub_}))
        return;
    // Registered only once the add has succeeded, and before further steps, so a failure or signal
    // from here on still leads to removal.
    register_namespace(hub_);
    if (!step({"ip", "-n", hub_, "link", "set", "lo", "up"}) ||
        !step({"ip", "-n", hub_, "link", "add", "br0", "type", "bridge"}) ||
        !step({"ip", "-n", hub_, "link", "set", "br0", "up"}))
        return;
    for (int i = 0; i < nodes; ++i)
        if (add_node() < 0)
            return;
}

Rig::~Rig()
{
    for (const Node& n : nodes_)
        remove_namespace(n.ns);
    // `hub_` is named even when the constructor stops for lack of root, and then there is nothing
    // to remove.
    if (!hub_.empty() && is_root())
        remove_namespace(hub_);
}

std::string Rig::name_for(const char* role, int i) const
{
    return prefix_ + role + std::to_string(i);
}

bool Rig::step(const std::vector<std::string>& argv)
{
    std::string out;
    if (run_command(argv, &out))
        return true;
    std::string line;
    for (const auto& a : argv)
        line += (line.empty() ? "" : " ") + a;
    error_ = line + ": " + out;
    return false;
}

int Rig::add_node()
{
    if (!ok())
        return -1;
    int i = static_cast<int>(nodes_.size());
    if (i >= 250) {
        error_ = "too many nodes";
        return -1;
    }
    Node n;
    n.index = i;
    n.ns = name_for("n", i);
    n.ifname = "veth0";
    n.address = "10.77.0." + std::to_string(i + 1);
    n.address_be = address_be(i + 1);
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:77:00:00:00:%02x", i + 1);
    n.hwaddr = mac;
    std::string port = "n" + std::to_string(i);
    if (!step({"ip", "netns", "add", n.ns}))
        return -1;
    register_namespace(n.ns);
    // Stored before the remaining steps so the destructor removes a half-made node too. The two
    // flag vectors grow with it, as all three share one index.
    nodes_.push_back(n);
    has_loss_.push_back(false);
    has_rate_.push_back(false);
    // The veth is made in the hub with its peer placed straight into the
    // node, so no interface ever appears in the machine's own namespace.
    if (!step({"ip", "-n", n.ns, "link", "set", "lo", "up"}) ||
        !step({"ip", "-n", hub_, "link", "add", port, "type", "veth", "peer", "name", n.ifname, "address", n.hwaddr,
               "netns", n.ns}) ||
        !step({"ip", "-n", hub_, "link", "set", port, "master", "br0", "up"}) ||
        !step({"ip", "-n", n.ns, "addr", "add", n.address + "/24", "brd", "+", "dev", n.ifname}) ||
        !step({"ip", "-n", n.ns, "link", "set", n.ifname, "up"}))
        return -1;
    // Neighbours known from the start: a first burst to a node whose address
    // is not resolved yet would lose what does not fit the kernel's small
    // queue of datagrams waiting for ARP.
    for (const Node& other : nodes_) {
        // Entries are written in both directions, so adding node 2 also updates nodes 0 and 1 and
        // every pair knows each other.
        if (other.index == i)
            continue;
        if (!step({"ip", "-n", n.ns, "neigh", "replace", other.address, "lladdr", other.hwaddr, "dev", n.ifname, "nud",
                   "permanent"}) ||
            !step({"ip", "-n", other.ns, "neigh", "replace", n.address, "lladdr", n.hwaddr, "dev", other.ifname, "nud",
                   "permanent"}))
            return -1;
    }
    // Both ends pass traffic before the node counts as made.
    if (!wait_link_passes(n.ns, n.ifname, false, &error_) || !wait_link_passes(hub_, port, true, &error_))
        return -1;
    return i;
}

// Polls up to 1000 times, 10 ms apart. An interface can be up while its noop qdisc still discards
// everything, and a bridge port must also be forwarding, so each is checked.
bool wait_link_passes(const std::string& ns, const std::string& dev, bool bridge_port, std::string* error)
{
    std::string out;
    for (int k = 0; k < 1000; ++k) {
        if (run_command({"ip", "-n", ns, "-d", "-o", "link", "show", "dev", dev}, &out) &&
            out.find("state UP") != std::string::npos && out.find("qdisc noop") == std::string::npos &&
            (!bridge_port || out.find("bridge_slave state forwarding") != std::string::npos))
            return true;
        usleep(10000);
    }
    if (error)
        *error = "ip -n " + ns + " link show dev " + dev + ": not forwarding after 10 s: " + out;
    return false;
}

// Runs `fn` on a fresh thread inside the node and waits for it, so the caller never changes
// namespace. A socket opened there stays in the node's namespace and can be used from any thread
// afterwards. False means `fn` did not run.
bool Rig::run_in(int i, const std::function<void()>& fn) const
{
    if (i < 0 || i >= size())
        return false;
    NetnsThread t(node(i).ns, fn);
    t.join();
    return t.entered();
}

// Returns the low eight bits of what `fn` returns, so 256 reads as 0. Status 255 is kept for
// failing to enter, hence an `fn` returning 255 or -1 is reported as -1, like a child killed by a
// signal.
int Rig::run_child(int i, const std::function<int()>& fn) const
{
    if (i < 0 || i >= size())
        return -1;
    std::string ns = node(i).ns;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (enter_namespace(ns) != 0)
            _exit(255);
        int rc = fn();
        // _exit skips the exit handlers and buffered output inherited from the parent.
        _exit(rc & 0xFF);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

bool Rig::exec_in(int i, const std::vector<std::string>& argv, std::string* output) const
{
    if (i < 0 || i >= size() || argv.empty())
        return false;
    std::vector<std::string> full = {"ip", "netns", "exec", node(i).ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_command(full, output);
}

// Drops UDP that node `i` sends, not what it receives, so loss in both directions needs a call for
// each node.
bool Rig::set_loss(int i, int percent)
{
    if (i < 0 || i >= size() || percent < 0 || percent > 100)
        return false;
    std::string out;
    auto idx = static_cast<size_t>(i);
    if (!has_loss_[idx]) {
        if (!exec_in(i, {"nft", "add", "table", "inet", "imp"}, &out) ||
            !exec_in(i, {"nft", "add", "chain", "inet", "imp", "out", "{ type filter hook output priority 0; }"}, &out)) {
            error_ = "nft: " + out;
            return false;
        }
        // Later calls flush the chain instead of recreating it. Without that, rules would stack:
        // two of 10 percent would drop about 19.
        has_loss_[idx] = true;
    } else if (!exec_in(i, {"nft", "flush", "chain", "inet", "imp", "out"}, &out)) {
        error_ = "nft: " + out;
        return false;
    }
    if (percent == 0)
        return true;
    std::vector<std::string> rule = {"nft", "add", "rule", "inet", "imp", "out", "meta", "l4proto", "udp"};
    // The random number runs from 0 to 99, so "< 5" matches 5 in 100. At 100 percent the rule
    // needs no condition and drops all UDP.
    if (percent < 100) {
        for (const char* word : {"numgen", "random", "mod", "100", "<"})
            rule.push_back(word);
        rule.push_back(std::to_string(percent));
    }
    rule.push_back("drop");
    if (!exec_in(i, rule, &out)) {
        error_ = "nft: " + out;
        return false;
    }
    return true;
}

// Shapes what the node sends. `replace` lets a later call change the rate. At "50mbit" the 50 ms
// latency allows about 312 kB of queue beyond the burst, and what exceeds that is dropped.
bool Rig::set_rate(int i, const std::string& rate)
{
    if (i < 0 || i >= size() || rate.empty())
        return false;
    if (!step({"tc", "-n", node(i).ns, "qdisc", "replace", "dev", node(i).ifname, "root", "tbf", "rate", rate,
               "burst", "64kb", "latency", "50ms"}))
        return false;
    has_rate_[static_cast<size_t>(i)] = true;
    return true;
}

bool Rig::clear_impairments(int i)
{
    if (i < 0 || i >= size())
        return false;
    auto idx = static_cast<size_t>(i);
    bool ok = true;
    if (has_loss_[idx]) {
        // The command stands before `&& ok` so that it runs whatever came earlier; the same order
        // below lets the rate be cleared after a failed loss removal.
        ok = exec_in(i, {"nft", "delete", "table", "inet", "imp"}) && ok;
        has_loss_[idx] = false;
    }
    if (has_rate_[idx]) {
        ok = step({"tc", "-n", node(i).ns, "qdisc", "del", "dev", node(i).ifname, "root"}) && ok;
        has_rate_[idx] = false;
    }
    return ok;
}

InNetns::InNetns(const std::string& ns)
{
    // Names this thread's namespace, not the process's. If it cannot be opened the thread stays
    // where it is, as there would be no way back.
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0)
        return;
    ok_ = enter_namespace(ns) == 0;
}

// Must run on the thread that constructed the object, since setns moves only its caller.
InNetns::~InNetns()
{
    if (home_ >= 0) {
        if (ok_)
            setns(home_, CLONE_NEWNET);
        close(home_);
    }
}

// The thread uses `this`, so the destructor joins it. `entered_` is settled once `join` returns,
// and stays false if the namespace could not be entered and `fn` was skipped.
NetnsThread::NetnsThread(const std::string& ns, std::function<void()> fn)
    : thread_([this, ns, fn = std::move(fn)] {
          // This thread is never moved back: it ends inside the namespace.
          if (enter_namespace(ns) != 0)
              return;
          entered_.store(true);
          fn();
      })
{
}

NetnsThread::~NetnsThread()
{
    join();
}

void NetnsThread::join()
{
    // Makes a second join harmless: `run_in` joins explicitly and the destructor then joins again.
    if (thread_.joinable())
        thread_.join();
}

} // namespace netrig
