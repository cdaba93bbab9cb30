// The network test rig: throw-away network namespaces joined by veth pairs to
// a bridge, so that tests can open sockets, send broadcasts and impair paths
// without ever touching the machine's own network namespace.
//
//   hub namespace "vrig<pid>x<k>h": lo, bridge br0, one port n<i> per node
//   node namespace "vrig<pid>x<k>n<i>": lo up, veth0 = 10.77.0.<i+1>/24 with
//   MAC 02:77:00:00:00:<i+1>, and permanent ARP entries for the other nodes
//
// Names carry the process id so that test programs can run in parallel; every
// namespace is removed by the rig's destructor, at exit, on SIGINT, SIGTERM,
// SIGHUP, SIGQUIT and SIGABRT, and (for processes that died harder) by the
// next rig that starts, which removes namespaces of dead process ids.
// Everything needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace netrig {

// True when this process may make network namespaces.
bool is_root();

// Skips the calling test, with the reason, unless the process runs as root.
#define NETRIG_REQUIRE_ROOT()                                                                          \
    do {                                                                                               \
        if (!netrig::is_root())                                                                        \
            GTEST_SKIP() << "needs root: this test makes network namespaces, veth pairs and a bridge"; \
    } while (0)

// One member namespace of a rig.
struct Node {
    std::string ns;          // namespace name (ip netns)
    std::string ifname;      // its veth end, "veth0"
    std::string address;     // "10.77.0.<index+1>"
    std::string hwaddr;      // veth0's MAC "02:77:00:00:00:<index+1>", known to every other node (permanent ARP)
    uint32_t address_be = 0; // the same in network order
    int index = 0;
};

// Runs argv (argv[0] looked up in PATH) and waits for it. True when it exited
// with 0; *output (when given) receives its stdout and stderr.
bool run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

// Waits (up to 10 s) until interface dev of namespace ns passes traffic: an
// interface set up passes nothing until the kernel's link watcher has run
// for it (its queue discipline until then drops every datagram, and a bridge
// forwards nothing to a port not yet forwarding), which a loaded machine can
// put off. bridge_port: dev is a bridge's port and must be forwarding too.
// False after 10 s; *error (when given) then says what the link showed.
bool wait_link_passes(const std::string& ns, const std::string& dev, bool bridge_port, std::string* error = nullptr);

class Rig {
public:
    // Makes the hub with its bridge and `nodes` member namespaces.
    explicit Rig(int nodes = 2);
    // Removes every namespace the rig made (their interfaces go with them).
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // False when any step of making the rig failed; error() says which.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Adds a member namespace; its index, or -1 (error() says why).
    int add_node();
    const Node& node(int i) const { return nodes_.at(static_cast<size_t>(i)); }
    int size() const { return static_cast<int>(nodes_.size()); }
    const std::string& hub() const { return hub_; }

    // The subnet's broadcast address 10.77.0.255 in network order.
    static uint32_t broadcast_be();
    // 10.77.0.<host> in network order.
    static uint32_t address_be(int host);

    // Runs fn on a new thread that has entered node i's namespace (so every
    // socket it opens, and every thread it starts, lives there); returns when
    // fn returns. False when the namespace could not be entered.
    bool run_in(int i, const std::function<void()>& fn) const;

    // Runs fn in a forked child inside node i's namespace; its result is the
    // child's exit code. -1 when the child could not be made or entered the
    // namespace, or did not exit normally. The child must not use gtest
    // assertions: report through the exit code.
    int run_child(int i, const std::function<int()>& fn) const;

    // Runs a command inside node i's namespace (ip netns exec).
    bool exec_in(int i, const std::vector<std::string>& argv, std::string* output = nullptr) const;

    // Drops percent % of the UDP datagrams node i sends (nftables output
    // rule, random). 100 drops all of them: sends then fail with EPERM.
    bool set_loss(int i, int percent);
    // Limits node i's outgoing rate ("50mbit") with a token bucket.
    bool set_rate(int i, const std::string& rate);
    // Removes node i's loss rule and rate limit.
    bool clear_impairments(int i);

private:
    std::string name_for(const char* role, int i) const;
    bool step(const std::vector<std::string>& argv);

    int id_ = 0;
    std::string prefix_;
    std::string hub_;
    std::vector<Node> nodes_;
    std::string error_;
    std::vector<bool> has_loss_;
    std::vector<bool> has_rate_;
};

// Moves the calling thread into a namespace for the scope of the object and
// back into the namespace it came from at the end.
class InNetns {
public:
    explicit InNetns(const std::string& ns);
    ~InNetns();
    InNetns(const InNetns&) = delete;
    InNetns& operator=(const InNetns&) = delete;
    bool ok() const { return ok_; }

private:
    int home_ = -1;
    bool ok_ = false;
};

// A thread that runs inside a namespace; joined by join() or the destructor.
class NetnsThread {
public:
    NetnsThread(const std::string& ns, std::function<void()> fn);
    ~NetnsThread();
    NetnsThread(const NetnsThread&) = delete;
    NetnsThread& operator=(const NetnsThread&) = delete;
    void join();
    // After join(): false when the thread could not enter the namespace (fn
    // did not run).
    bool entered() const { return entered_.load(); }

private:
    std::atomic<bool> entered_{false};
    std::thread thread_;
};

// Removes namespaces of this rig's naming whose process is gone, from
// directory (where "ip netns" keeps them unless a test names another).
// Called by every new rig; returns how many it removed.
int remove_stale_namespaces(const char* directory = "/run/netns");

} // namespace netrig
